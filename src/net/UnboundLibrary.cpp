/*
 * Wraps one libunbound context and carries its C callbacks over to std::function callbacks.
 * resolve_async gives the library a raw pointer to a Pending record that pending_ owns; process
 * later makes the library call deliver, which copies the result, removes the record and runs the
 * callback. Exceptions in deliver are parked in callback_error_ and thrown again by process, so
 * they don't cross the library's C code. The pid taken at construction decides whether the
 * destructor may delete the context.
 */
#include "net/UnboundLibrary.hpp"

#include <unbound.h>
#include <unistd.h>

#include <charconv>
#include <map>

#include "core/Exception.hpp"

namespace Orvane::DNS {

UnboundLibrary::UnboundLibrary() : owner_pid_(::getpid()) {}

std::shared_ptr<UnboundLibrary> UnboundLibrary::create_threaded() {
    ub_ctx* ctx = ::ub_ctx_create();
    if (!ctx) throw PlainError("The DNS resolver library could not create a context.");
    // The wrapper owns the context from here on, so the throw below also frees it.
    auto lib = std::make_shared<LibUnboundContext>(ctx);
    if (int err = ::ub_ctx_async(ctx, 1); err != 0)
        throw PlainError("The DNS resolver library refused threaded mode: " + lib->error_text(err));
    return lib;
}

// ---- LibUnboundContext ----

struct LibUnboundContext::Pending {
    // Not owning: deliver is static and finds its way back to the context through this pointer.
    LibUnboundContext* owner;
    int id = 0;
    Callback callback;
};

LibUnboundContext::LibUnboundContext(ub_ctx* ctx) : ctx_(ctx) {}

// Members are destroyed after this body, so the Pending records outlive the deletion of the
// context that points to them.
LibUnboundContext::~LibUnboundContext() {
    // In a forked child the context's resolver thread does not exist:
    // deleting would wait for it, so the child leaves the memory alone.
    if (ctx_ && ::getpid() == owner_pid()) ::ub_ctx_delete(ctx_);
}

int LibUnboundContext::set_option(const std::string& option, const std::string& value) {
    // The library names options as in its configuration file, with a colon.
    std::string name = option.ends_with(':') ? option : option + ":";
    return ::ub_ctx_set_option(ctx_, name.c_str(), value.c_str());
}

std::optional<std::string> LibUnboundContext::get_option(const std::string& option) {
    char* str = nullptr;
    // The library allocates the string and leaves freeing it to the caller, hence the copy and
    // free below.
    if (::ub_ctx_get_option(ctx_, option.c_str(), &str) != 0 || !str) return std::nullopt;
    std::string value(str);
    ::free(str);
    return value;
}

int LibUnboundContext::resolvconf(const std::string& path) { return ::ub_ctx_resolvconf(ctx_, path.c_str()); }
int LibUnboundContext::debuglevel(int level) { return ::ub_ctx_debuglevel(ctx_, level); }
int LibUnboundContext::debugout(FILE* out) { return ::ub_ctx_debugout(ctx_, out); }

void LibUnboundContext::deliver(void* mydata, int err, ub_result* result) {
    auto* pending = static_cast<Pending*>(mydata);
    std::optional<Answer> answer;
    try {
        if (result) {
            Answer a;
            if (result->qname) a.qname = result->qname;
            a.qtype = result->qtype;
            a.qclass = result->qclass;
            // Record data is binary and may hold NULs, so each length comes from len; a null
            // pointer ends the list.
            for (int i = 0; result->data && result->data[i]; ++i)
                a.data.emplace_back(result->data[i], static_cast<size_t>(result->len[i]));
            if (result->canonname) a.canonname = result->canonname;
            a.rcode = result->rcode;
            a.havedata = result->havedata != 0;
            a.nxdomain = result->nxdomain != 0;
            a.secure = result->secure != 0;
            a.bogus = result->bogus != 0;
            if (result->why_bogus) a.why_bogus = result->why_bogus;
            answer = std::move(a);
        }
    } catch (...) {
        // Only the first exception of a process step is kept; later ones are dropped.
        if (!pending->owner->callback_error_) pending->owner->callback_error_ = std::current_exception();
    }
    ::ub_resolve_free(result);
    LibUnboundContext* self = pending->owner;
    auto node = self->pending_.extract(pending->id);
    if (node.empty()) return;
    // The callback is moved out and its record freed before it runs, so it can start or cancel
    // queries without disturbing a record still in use.
    Callback callback = std::move(node.mapped()->callback);
    node = {};
    try {
        if (callback) callback(err, std::move(answer));
    } catch (...) {
        if (!self->callback_error_) self->callback_error_ = std::current_exception();
    }
}

int LibUnboundContext::resolve_async(const std::string& name, int rrtype, Callback callback, int* async_id) {
    auto pending = std::make_unique<Pending>(Pending{this, 0, std::move(callback)});
    int id = 0;
    // The 1 after the record type is the Internet class. The library gets only a raw pointer, so
    // the record must stay at one address; moving the unique_ptr into the map keeps it there.
    int err = ::ub_resolve_async(ctx_, name.c_str(), rrtype, 1, pending.get(), &LibUnboundContext::deliver, &id);
    // A query that did not start frees its record here, and its callback never runs.
    if (err != 0) return err;
    // deliver looks the record up by this id, so it must be set before process runs.
    pending->id = id;
    pending_[id] = std::move(pending);
    if (async_id) *async_id = id;
    return 0;
}

int LibUnboundContext::cancel(int async_id) {
    int err = ::ub_cancel(ctx_, async_id);
    // After a failed cancel the record stays, since the library may still hold its pointer.
    if (err == 0) pending_.erase(async_id);
    return err;
}

int LibUnboundContext::fd() { return ::ub_fd(ctx_); }
bool LibUnboundContext::poll() { return ::ub_poll(ctx_) != 0; }

int LibUnboundContext::process() {
    int err = ::ub_process(ctx_);
    // The exchange empties the slot, so the next call does not throw the same exception again. A
    // parked exception takes precedence over the library's error code.
    if (callback_error_) std::rethrow_exception(std::exchange(callback_error_, nullptr));
    return err;
}

std::string LibUnboundContext::error_text(int err) const { return ::ub_strerror(err); }

// ---- Record types ----

std::optional<int> rrtype_number(const std::string& mnemonic) {
    static const std::map<std::string, int> types = {
        {"A", 1},       {"NS", 2},    {"CNAME", 5},   {"SOA", 6},    {"PTR", 12},  {"HINFO", 13}, {"MX", 15},
        {"TXT", 16},    {"AAAA", 28}, {"SRV", 33},    {"NAPTR", 35}, {"DS", 43},   {"RRSIG", 46}, {"NSEC", 47},
        {"DNSKEY", 48}, {"NSEC3", 50}, {"TLSA", 52},  {"SVCB", 64},  {"HTTPS", 65}, {"SPF", 99},  {"ANY", 255},
        {"CAA", 257}};
    // The lookup is case-sensitive: "MX" gives 15, "mx" gives nullopt.
    if (auto it = types.find(mnemonic); it != types.end()) return it->second;
    if (mnemonic.size() > 4 && mnemonic.starts_with("TYPE")) {
        int n = 0;
        auto [end, ec] = std::from_chars(mnemonic.data() + 4, mnemonic.data() + mnemonic.size(), n);
        // The whole rest must be a number from 1 to 65535: "TYPE65" gives 65, while "TYPE0",
        // "TYPE65536" and "TYPE1x" give nullopt.
        if (ec == std::errc() && end == mnemonic.data() + mnemonic.size() && n > 0 && n < 65536) return n;
    }
    return std::nullopt;
}

}  // namespace Orvane::DNS
