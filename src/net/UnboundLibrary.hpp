// The few operations of the validating resolver library that the resolver
// uses, behind an interface of our own: the production form wraps one
// libunbound context, and tests put a fake in its place to produce what a
// real server cannot (a library error, a failing process step, broken
// record data).
//
//   auto ctx = Orvane::DNS::UnboundLibrary::create_threaded();
//   int id = 0;
//   ctx->resolve_async("example.com", 1, [](int err, std::optional<Answer> a) { ... }, &id);
//   poll on ctx->fd(); if (ctx->poll()) ctx->process();   // the callbacks run here
//
// A context remembers the process that made it. libunbound's threaded mode
// keeps a thread in that process; a forked child has no such thread, so the
// child must neither use nor delete its parent's context (deleting would
// wait for the missing thread). The production context therefore frees
// itself only in the process that made it.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct ub_ctx;
struct ub_result;

namespace Orvane::DNS {

// The library's answer to one query, copied out of its result record.
struct Answer {
    std::string qname;
    int qtype = 0;
    int qclass = 1;
    // The raw record data of the answer, one byte string per record.
    std::vector<std::string> data;
    std::optional<std::string> canonname;
    int rcode = 0;
    bool havedata = false;
    bool nxdomain = false;
    bool secure = false;
    bool bogus = false;
    std::optional<std::string> why_bogus;
};

class UnboundLibrary {
public:
    // err is 0 with an answer, else a library error code and no answer.
    using Callback = std::function<void(int err, std::optional<Answer> answer)>;

    virtual ~UnboundLibrary() = default;

    // Library error codes (0: success), as the library returns them.
    virtual int set_option(const std::string& option, const std::string& value) = 0;
    // nullopt when the library refuses the option name.
    virtual std::optional<std::string> get_option(const std::string& option) = 0;
    // Forward to the name servers of a resolv.conf-style file.
    virtual int resolvconf(const std::string& path) = 0;
    virtual int debuglevel(int level) = 0;
    // The stream the library writes its debug output to (stderr by default).
    virtual int debugout(FILE* out) = 0;

    // Starts a query; `callback` runs later inside process(), never inside
    // this call. The handle for cancel() goes to *async_id.
    virtual int resolve_async(const std::string& name, int rrtype, Callback callback, int* async_id) = 0;
    // After a successful cancel the query's callback never runs.
    virtual int cancel(int async_id) = 0;
    // Readable when answers are ready.
    virtual int fd() = 0;
    // True when answers are ready (never blocks).
    virtual bool poll() = 0;
    // Runs the callbacks of the ready answers.
    virtual int process() = 0;

    // The library's text for an error code.
    virtual std::string error_text(int err) const = 0;

    pid_t owner_pid() const { return owner_pid_; }

    // A fresh libunbound context in threaded asynchronous mode, without any
    // further set-up. Throws a PlainError when the library cannot make one.
    static std::shared_ptr<UnboundLibrary> create_threaded();

protected:
    UnboundLibrary();

private:
    pid_t owner_pid_;
};

// The production form: one libunbound context, deleted by its owner only.
class LibUnboundContext final : public UnboundLibrary {
public:
    // Takes ownership of `ctx`.
    explicit LibUnboundContext(ub_ctx* ctx);
    ~LibUnboundContext() override;
    LibUnboundContext(const LibUnboundContext&) = delete;
    LibUnboundContext& operator=(const LibUnboundContext&) = delete;

    int set_option(const std::string& option, const std::string& value) override;
    std::optional<std::string> get_option(const std::string& option) override;
    int resolvconf(const std::string& path) override;
    int debuglevel(int level) override;
    int debugout(FILE* out) override;
    int resolve_async(const std::string& name, int rrtype, Callback callback, int* async_id) override;
    int cancel(int async_id) override;
    int fd() override;
    bool poll() override;
    int process() override;
    std::string error_text(int err) const override;

    // For set-up the interface does not cover (stub zones, local zones).
    ub_ctx* native() const { return ctx_; }

private:
    struct Pending;
    static void deliver(void* mydata, int err, ::ub_result* result);

    ub_ctx* ctx_;
    // Callbacks of the queries in flight, by handle; a query leaves when
    // its callback runs or it is cancelled.
    std::unordered_map<int, std::unique_ptr<Pending>> pending_;
    // What a callback threw inside the library's process step; thrown
    // again once the library has returned (never through its C frames).
    std::exception_ptr callback_error_;
};

// Record type mnemonics and their numbers ("A" 1, "MX" 15, "CAA" 257, and
// "TYPEnnn" for any number); nullopt for an unknown mnemonic.
std::optional<int> rrtype_number(const std::string& mnemonic);

}  // namespace Orvane::DNS
