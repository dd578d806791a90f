// Contents:
//   Diagnostics   the library's debug output of a batch, in a temporary file
//   Batch         start, wait, time out and collect one batch of queries
//   Resolver      the public lookups built on batches
//   Checks        the response check and the warnings
//   Context       the singleton, the resolve mode and the workarounds
#include "net/DnsUnbound.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <set>

#include "config/ConfigFiles.hpp"
#include "config/LoadOvConf.hpp"
#include "core/Finally.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "files/Autodie.hpp"
#include "files/TempFH.hpp"
#include "net/DnsClient.hpp"

namespace Orvane::DNS {

namespace {

using Clock = std::chrono::steady_clock;

// The record type whose answer tells whether a name exists.
constexpr const char* kRegisteredProbeType = "SOA";
constexpr const char* kTimeoutReason = "no answer arrived within the time-out";

// The eleven response codes of the DNS standard, by number.
constexpr std::array<const char*, 11> kRcodes = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                                 "YXDOMAIN", "YXRRSET",  "NXRRSET", "NOTAUTH",  "NOTZONE"};

// A code outside the table is given as its number: 3 becomes NXDOMAIN, 23 becomes "23".
std::string rcode_name(int rcode) {
    if (rcode >= 0 && static_cast<size_t>(rcode) < kRcodes.size()) return kRcodes[static_cast<size_t>(rcode)];
    return std::to_string(rcode);
}

// The whole text must be one number. from_chars skips no blanks and takes no plus sign, so "12"
// gives 12, while " 12", "12x" and a value too large for an int give the fallback.
int to_int(const std::optional<std::string>& text, int fallback) {
    if (!text || text->empty()) return fallback;
    int n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    return ec == std::errc() && end == text->data() + text->size() ? n : fallback;
}

// The main configuration's in-flight limit; 0 when the file or key is
// absent, empty or not a number, and when this process may not see the file
// (a process that dropped root).
size_t configured_pool_size() {
    if (::access(ConfigFiles::orvane_config_file().c_str(), F_OK) != 0) return 0;
    std::shared_ptr<const Json> conf;
    try {
        conf = Config::LoadOvConf::loadovconf_not_copy();
    } catch (const Exception&) {
        // An unreadable configuration is treated like a missing one, so that a resolver can still
        // be constructed without it.
        return 0;
    }
    if (!conf || !conf->is_object()) return 0;
    auto it = conf->find("dns_recursive_query_pool_size");
    if (it == conf->end()) return 0;
    // The limit may be stored as a number or as text: 20 and "20" both give 20. A text such as "20
    // " fails in to_int() and counts as 0, which Batch turns into no limit.
    int n = it->is_number_integer() ? it->get<int>() : it->is_string() ? to_int(it->get<std::string>(), 0) : 0;
    return n > 0 ? static_cast<size_t>(n) : 0;
}

Records raw_texts(const Answer& answer) {
    Records out;
    out.reserve(answer.data.size());
    for (const auto& d : answer.data) out.emplace_back(d);
    return out;
}

// Decoded data wins even when it is an empty list. The raw texts serve the types without a
// decoder, and a query with no result gives an empty list.
Records usable_list(const Query& q) {
    if (q.decoded_data) return *q.decoded_data;
    return q.result ? raw_texts(*q.result) : Records{};
}

// Builds the error without throwing it, so that one failed query can be recorded in its Query
// while the rest of the batch goes on. Keys in `extra` are merged last and replace equal keys of
// the base metadata.
Exception::Ptr query_error(std::string_view type, const Query& q, const std::string& text, Json extra = {}) {
    Json meta = {{"name", q.name}, {"qtype", q.qtype}};
    if (extra.is_object()) meta.update(extra);
    return Exception::create_raw(type, fmt::format("The DNS query for “{}” ({}) failed: {}", q.name, q.qtype, text),
                                 std::move(meta));
}

}  // namespace

// ==== Diagnostics ====

void Unbound::open_diagnostics() {
    if (diag_) {
        // A copy made before a fork: what the parent buffered is the
        // parent's to write, not ours.
        ::__fpurge(diag_.get());
        diag_.reset();
    }
    // Until the stream exists the descriptor belongs to `fd`, so the throw below does not leak it.
    // It is released only after fdopen() has succeeded, as from then on fclose() closes it.
    UniqueFd fd = TempFH::create();
    FILE* f = ::fdopen(fd.get(), "w+");
    if (!f) throw_exception("IO::FileOpenError", Json{{"path", "(diagnostics)"}, {"error", errno}});
    (void)fd.release();  // the stream owns it now
    diag_.reset(f);
}

namespace {

// Empties the diagnostics file before a batch; failures only warn.
void reset_diagnostics(FILE* f) {
    ::flockfile(f);
    Finally unlock([f] { ::funlockfile(f); });
    // The seek comes before the truncation: it writes out whatever the stream still buffers, which
    // the truncation then discards, and it puts the offset at 0. With the offset left at the old
    // end, the next write would leave a gap of null bytes at the start of the file.
    if (::fseeko(f, 0, SEEK_SET) != 0)
        Debug::log_warn(fmt::format("The DNS diagnostics file could not be rewound: {}", std::strerror(errno)));
    if (::ftruncate(::fileno(f), 0) != 0)
        Debug::log_warn(fmt::format("The DNS diagnostics file could not be truncated: {}", std::strerror(errno)));
}

// The text the library wrote so far. Its stream is buffered, and the
// resolver thread may be writing to it: the stream is locked and flushed
// first, so that its offset counts every byte and the read sees them all.
std::string collect_diagnostics(FILE* f) {
    ::flockfile(f);
    Finally unlock([f] { ::funlockfile(f); });
    ::fflush(f);
    off_t length = ::ftello(f);
    std::string text;
    // Covers both an empty file and the -1 of a failed ftello(), which must not reach resize() as
    // a huge unsigned size.
    if (length <= 0) return text;
    text.resize(static_cast<size_t>(length));
    size_t got = 0;
    while (got < text.size()) {
        // pread() takes its own offset and leaves the descriptor's position alone, so the stream
        // goes on appending at the end after this read. One call may return fewer bytes than asked
        // for, hence the loop.
        ssize_t n = ::pread(::fileno(f), text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Debug::log_warn(fmt::format("Reading {} bytes of DNS diagnostics failed: {}", static_cast<long long>(length),
                                        std::strerror(errno)));
            break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // Cuts off the null bytes that resize() put in for whatever an error or an early end of file
    // left unread.
    text.resize(got);
    return text;
}

}  // namespace

// ==== Batch ====

// One batch: every query is started (at most `limit` in flight), answered,
// failed or timed out, then decoded. Callbacks run only inside the
// library's process step, called from run() in this thread.
class Unbound::Batch {
public:
    Batch(UnboundLibrary& lib, FILE* diag, size_t limit, std::chrono::milliseconds timeout,
          const std::vector<std::pair<std::string, std::string>>& pairs)
        : lib_(lib), diag_(diag), timeout_(timeout), alive_(std::make_shared<bool>(true)) {
        items_.reserve(pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            Item item;
            item.q.name = pairs[i].first;
            item.q.qtype = pairs[i].second;
            items_.push_back(std::move(item));
            // Queries wait as indexes into items_, in request order, so results can be handed back
            // in that order whatever order the answers arrive in.
            waiting_.push_back(i);
        }
        left_ = items_.size();
        // A limit of 0 means all at once. The result is at least 1 whenever there are items, which
        // the wait loop relies on to make progress.
        limit_ = limit == 0 ? items_.size() : limit;
    }

    // A batch left by an exception cancels what is still in flight, so
    // that no callback can reach it afterwards.
    ~Batch() {
        *alive_ = false;
        // After a completed run() every item is done and nothing is cancelled here. The flag is
        // cleared first, so a callback arriving during the cancellations already sees the batch as
        // gone.
        for (auto& item : items_)
            if (item.handle && !item.done) (void)lib_.cancel(*item.handle);
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    std::vector<Query> run() {
        start_more();
        wait();
        // Collected once, after the last query is settled, and shared by all records. It replaces
        // the shorter text that time_out() stored in a record, while the Timeout exception keeps
        // the text as it was at that moment.
        auto debug = std::make_shared<const std::string>(collect_diagnostics(diag_));
        std::vector<Query> out;
        out.reserve(items_.size());
        for (auto& item : items_) {
            Query& q = item.q;
            q.debug = debug;
            // Queries that failed or timed out have no result and skip decoding.
            if (q.result && Rdata::has_decoder(q.qtype)) {
                try {
                    q.decoded_data = Rdata::decode(q.qtype, q.result->data);
                } catch (const Exception& e) {
                    // A decoding failure keeps the raw result beside the error and leaves
                    // decoded_data unset. Code that reads a record therefore has to look at
                    // `error` as well as at `result`.
                    q.error = e.clone();
                }
            }
            out.push_back(std::move(q));
        }
        return out;
    }

private:
    // An item without a handle is still waiting or was settled before the library accepted it. One
    // with a handle that is not done is in flight and counted in in_flight_.
    struct Item {
        Query q;
        std::optional<int> handle;
        bool done = false;
    };

    void start_more() {
        // A query that fails at once in start() is settled without raising in_flight_, so the loop
        // moves straight on to the next one. With five queries and a limit of 2, queries 0 and 1
        // start here, and each finished one lets in the next.
        while (in_flight_ < limit_ && !waiting_.empty()) {
            size_t i = waiting_.front();
            waiting_.pop_front();
            start(i);
        }
    }

    void start(size_t i) {
        Item& item = items_[i];
        auto rrtype = rrtype_number(item.q.qtype);
        if (!rrtype) {
            settle(item, query_error("InvalidParameter", item.q, "the record type is not known"));
            return;
        }
        // The callback holds a weak reference, so the batch stays the sole owner of the flag. Once
        // the batch is destroyed lock() yields null, and `this` is not touched.
        std::weak_ptr<bool> alive = alive_;
        auto callback = [this, i, alive](int err, std::optional<Answer> answer) {
            auto still = alive.lock();
            if (!still || !*still) return;
            finish(i, err, std::move(answer));
        };
        int id = 0;
        int err = lib_.resolve_async(item.q.name, *rrtype, std::move(callback), &id);
        if (err != 0) {
            settle(item, query_error("NetworkError", item.q, lib_.error_text(err), {{"error", err}}));
            return;
        }
        item.handle = id;
        ++in_flight_;
    }

    void finish(size_t i, int err, std::optional<Answer> answer) {
        Item& item = items_[i];
        // A query cancelled by time_out() may still have its callback delivered while the batch is
        // alive. Without this check it would lower in_flight_ and left_ a second time, and both
        // are unsigned.
        if (item.done) return;
        --in_flight_;
        if (err != 0)
            settle(item, query_error("NetworkError", item.q, lib_.error_text(err), {{"error", err}}));
        else if (!answer)
            settle(item, query_error("NetworkError", item.q, "the library delivered no answer"));
        else {
            item.q.result = std::move(answer);
            settle(item, nullptr);
        }
        // One new query for each finished one.
        start_more();
    }

    // To be called once per item, since left_ decides when wait() ends. Callers lower in_flight_
    // themselves, because a query that fails in start() was not counted there.
    void settle(Item& item, Exception::Ptr error) {
        item.q.error = std::move(error);
        item.done = true;
        --left_;
    }

    // Cancels the queries in flight; leaves the ones never started waiting.
    void time_out() {
        auto debug = std::make_shared<const std::string>(collect_diagnostics(diag_));
        for (auto& item : items_) {
            if (item.done || !item.handle) continue;
            (void)lib_.cancel(*item.handle);
            --in_flight_;
            auto e = Exception::create_raw("Timeout",
                                      fmt::format("The DNS query for “{}” ({}) timed out.", item.q.name, item.q.qtype),
                                      {{"name", item.q.name},
                                       {"qtype", item.q.qtype},
                                       {"timeout_ms", timeout_.count()},
                                       {"debug", *debug}});
            item.q.debug = debug;
            settle(item, e);
        }
        // Comes after the loop, so that the queries started now are not cancelled together with
        // the silent ones. They get a full time-out of their own, as wait() then sets a new
        // deadline.
        start_more();
    }

    // Every query not yet finished fails with `text`; none is left hanging.
    void fail_remaining(const std::string& text, Json extra = {}) {
        for (auto& item : items_) {
            if (item.done) continue;
            if (item.handle) {
                (void)lib_.cancel(*item.handle);
                --in_flight_;
            }
            settle(item, query_error("NetworkError", item.q, text, extra));
        }
        // The loop has settled the waiting queries too, so their indexes must go. Otherwise a
        // later start_more() would start queries that are already done.
        waiting_.clear();
    }

    void wait() {
        // The deadline limits silence, not the length of the batch: it moves forward each time
        // answers are processed.
        auto deadline = Clock::now() + timeout_;
        while (left_ > 0) {
            // With nothing in flight no answer can wake poll(), so more queries are started
            // instead. Each call either puts one in flight or settles some that fail at once, so
            // the loop cannot turn here forever.
            if (in_flight_ == 0) {
                start_more();
                continue;
            }
            int fd = lib_.fd();
            if (fd < 0) {
                fail_remaining("the resolver library has no descriptor to wait on");
                return;
            }
            auto now = Clock::now();
            // Rounded up, because rounding down would turn the last fraction of a millisecond into
            // a wait of 0 and make the loop spin. A deadline already passed gives 0, not a
            // negative value, which poll() would take as an endless wait.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, Clock::duration::zero()));
            struct pollfd p = {fd, POLLIN, 0};
            // The cap keeps the value within poll()'s int argument. A longer time-out is waited
            // out in several rounds, since waking before the deadline just loops again.
            int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms.count(), 1 << 30)));
            if (ready < 0) {
                // The remaining time is worked out again from the same deadline, so signals do not
                // lengthen the time-out.
                if (errno == EINTR) continue;
                int err = errno;
                fail_remaining(fmt::format("waiting for the answers failed: {}", std::strerror(err)), {{"error", err}});
                return;
            }
            if (ready == 0) {
                if (Clock::now() < deadline) continue;
                time_out();
                // Each group of silent queries costs one full time-out. With a limit of 2, five
                // queries and 30 seconds, an unreachable network ends queries 0 and 1 at 30 s, 2
                // and 3 at 60 s, and 4 at 90 s.
                deadline = Clock::now() + timeout_;
                continue;
            }
            if (lib_.poll()) {
                // Runs the callbacks in this thread, and through them finish(), which may settle
                // items and start new ones before this call returns.
                if (int err = lib_.process(); err != 0) {
                    fail_remaining(fmt::format("the resolver library could not process the answers: {}",
                                               lib_.error_text(err)),
                                   {{"error", err}});
                    return;
                }
                // One round of processing gives every query still in flight a fresh time-out, not
                // just the ones answered.
                deadline = Clock::now() + timeout_;
            } else if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                fail_remaining("the resolver library's descriptor failed");
                return;
            }
        }
    }

    UnboundLibrary& lib_;
    FILE* diag_;
    std::chrono::milliseconds timeout_;
    // Filled in the constructor and not resized afterwards, so the Item references held in start()
    // and finish() stay valid while other queries are started.
    std::vector<Item> items_;
    std::deque<size_t> waiting_;
    size_t limit_ = 0;
    size_t in_flight_ = 0;
    // Counts the items not yet settled, both in flight and waiting. The batch is over when it
    // reaches 0.
    size_t left_ = 0;
    // Callbacks check it: a callback of a cancelled query that the library
    // still delivers finds the batch gone and does nothing.
    std::shared_ptr<bool> alive_;
};

// ==== Resolver ====

Unbound::Unbound() : Unbound(Options{}) {}

Unbound::Unbound(Options options)
    : timeout_(options.timeout.value_or(std::chrono::seconds(QUERY_INACTIVITY_TIMEOUT))), pid_(::getpid()) {
    open_diagnostics();
    // An explicit 0 counts as given: it means no limit, and the configuration is not read.
    pool_size_ = options.pool_size ? *options.pool_size : configured_pool_size();
    if (options.unbound) {
        unbound_ = std::move(options.unbound);
        own_context_ = false;
    } else {
        unbound_ = Singleton::get();
    }
}

Unbound::~Unbound() = default;

void Unbound::adopt_in_this_process() {
    // The stored process id differs from the current one only after a fork, so this costs next to
    // nothing on the normal path.
    if (pid_ == ::getpid()) return;
    open_diagnostics();
    if (!own_context_)
        throw PlainError("The DNS resolver context given to this resolver belongs to another process.");
    unbound_ = Singleton::get();
    // Set last, so that if making the new context throws, the next use in this process tries the
    // whole step again.
    pid_ = ::getpid();
}

std::vector<Query> Unbound::recursive_queries(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Must come before the context and the diagnostics stream are used below, since it may replace
    // both.
    adopt_in_this_process();
    UnboundLibrary& lib = *unbound_;
    int saved_level = to_int(lib.get_option("verbosity"), 0);
    lib.debuglevel(DEBUGLEVEL);
    lib.debugout(diag_.get());
    // Declared before the batch and so run after the batch's destructor: queries left by an
    // exception are cancelled while the library still writes to the diagnostics file. The context
    // is shared, so its level must not stay raised for other users.
    Finally restore([&lib, saved_level] {
        lib.debuglevel(saved_level);
        lib.debugout(stderr);
    });
    reset_diagnostics(diag_.get());
    Batch batch(lib, diag_.get(), pool_size_, timeout_, pairs);
    return batch.run();
}

Records Unbound::recursive_query_or_die(const std::string& name, const std::string& qtype) {
    auto records = recursive_queries({{name, qtype}});
    // One pair in gives exactly one record out, so front() exists.
    die_if_query_failed(records.front());
    return usable_list(records.front());
}

Records Unbound::recursive_query(const std::string& name, const std::string& qtype) {
    try {
        return recursive_query_or_die(name, qtype);
    } catch (const std::exception& e) {
        // Besides a failed query, this also catches an error from setting up the batch, such as a
        // given context that belongs to another process. The caller sees an empty list in each
        // case.
        warn_query_failure(name, qtype, get_string(e));
        return {};
    }
}

std::vector<Query> Unbound::queries_with_warnings(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto records = recursive_queries(pairs);
    for (const auto& q : records) {
        if (q.error) {
            // A Timeout carries the whole debug output in its metadata, so the warning uses a
            // short fixed reason instead.
            warn_query_failure(q.name, q.qtype, q.error->is_a("Timeout") ? kTimeoutReason : q.error->to_string());
        } else if (q.result) {
            if (auto problem = analyze_dns_unbound_result_for_error(q.name, q.qtype, *q.result))
                warn_query_failure(q.name, q.qtype, problem->text());
        }
    }
    return records;
}

std::map<std::string, std::optional<Records>> Unbound::get_records_by_domains(
    const std::string& qtype, const std::vector<std::string>& domains) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& d : domains) pairs.emplace_back(d, qtype);
    std::map<std::string, std::optional<Records>> out;
    for (const auto& q : queries_with_warnings(pairs)) {
        // An answer that could not be decoded has both a result and an error, and is reported as
        // nullopt rather than as raw data.
        if (q.result && !q.error)
            out[q.name] = usable_list(q);
        else
            out[q.name] = std::nullopt;
    }
    return out;
}

std::map<std::string, std::vector<std::string>> Unbound::get_nameservers_for_domains(
    const std::vector<std::string>& domains) {
    std::map<std::string, std::vector<std::string>> candidates;
    std::set<std::string> distinct;
    for (const auto& d : domains) {
        auto c = Client::get_possible_registered(d);
        // The set removes candidates that several domains share. If the lists of a.example.com and
        // b.example.com both hold example.com, that name is queried once and its answer serves
        // both.
        distinct.insert(c.begin(), c.end());
        candidates[d] = std::move(c);
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& c : distinct) pairs.emplace_back(c, "NS");
    std::map<std::string, Query> by_name;
    // The key is copied before the record is moved from, because a pair builds its first member
    // first.
    for (auto& q : queries_with_warnings(pairs)) by_name.emplace(q.name, std::move(q));

    std::map<std::string, std::vector<std::string>> out;
    for (const auto& d : domains) {
        for (const auto& c : candidates[d]) {
            // at() finds every candidate: each one went into `distinct`, and the batch returns a
            // record for every pair under the name it was asked for.
            const Query& q = by_name.at(c);
            // A candidate whose query failed or could not be decoded is passed over like one
            // without name servers, and the next in the list is tried. The order of the candidates
            // thus decides the zone.
            if (!q.result || q.error || !q.decoded_data || q.decoded_data->empty()) continue;
            out[d] = texts(*q.decoded_data);
            domain_to_zone_[d] = c;
            break;
        }
    }
    return out;
}

std::vector<std::string> Unbound::get_nameservers_for_domain(const std::string& domain) {
    auto all = get_nameservers_for_domains({domain});
    auto it = all.find(domain);
    return it == all.end() ? std::vector<std::string>{} : it->second;
}

// Found zones are remembered until forget_cached_results(). A domain without one is not
// remembered, so each call for it sends the queries again.
std::optional<std::string> Unbound::get_zone_for_domain(const std::string& domain) {
    if (auto it = domain_to_zone_.find(domain); it != domain_to_zone_.end()) return it->second;
    (void)get_nameservers_for_domain(domain);
    if (auto it = domain_to_zone_.find(domain); it != domain_to_zone_.end()) return it->second;
    return std::nullopt;
}

std::vector<Data::Result<bool>> Unbound::domains_are_registered(const std::vector<std::string>& domains) {
    if (domains.empty()) throw PlainError("domains_are_registered needs at least one domain.");
    std::vector<std::vector<std::string>> candidates;
    std::set<std::string> distinct;
    for (const auto& d : domains) {
        candidates.push_back(Client::get_possible_registered(d));
        distinct.insert(candidates.back().begin(), candidates.back().end());
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& c : distinct) pairs.emplace_back(c, kRegisteredProbeType);
    std::map<std::string, Query> by_name;
    for (auto& q : recursive_queries(pairs)) by_name.emplace(q.name, std::move(q));

    std::vector<Data::Result<bool>> out;
    for (const auto& list : candidates) {
        // Each domain gets its own outcome, so a failed query spoils only the domains that reach
        // it. The candidates are checked in order: if the first exists the answer is true even
        // when the query for the second failed, but a failure met first ends the check with that
        // error.
        out.push_back(Data::Result<bool>::attempt([&] {
            for (const auto& c : list) {
                const Query& q = by_name.at(c);
                die_if_query_failed(q);
                // The call above has thrown if there is no result, so it can be dereferenced here.
                // A name that exists without a record of the probed type gives no data but no
                // NXDOMAIN either, and counts as registered.
                if (!q.result->nxdomain) return true;
            }
            return false;
        }));
    }
    return out;
}

std::vector<Data::Result<Query>> Unbound::get_caa_for_domains(const std::vector<std::string>& domains) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& d : domains) pairs.emplace_back(d, "CAA");
    std::vector<Data::Result<Query>> out;
    for (auto& q : recursive_queries(pairs)) {
        out.push_back(Data::Result<Query>::attempt([&] {
            die_if_query_failed(q);
            return q;
        }));
    }
    return out;
}

void Unbound::forget_cached_results() {
    // Read before the reset, as the value lives in the context that is about to be dropped.
    auto verbosity = unbound_ ? unbound_->get_option("verbosity") : std::nullopt;
    unbound_.reset();
    Singleton::clear();
    unbound_ = Singleton::get();
    own_context_ = true;
    pid_ = ::getpid();
    // The debug level is the verbosity option, and unlike the option it can
    // still be set once the library has finalised the context.
    if (verbosity) (void)unbound_->debuglevel(to_int(verbosity, 0));
    // The zones come from answers of the old context, and get_zone_for_domain() would go on
    // returning them without a new query.
    domain_to_zone_.clear();
}

// ==== Checks ====

void Unbound::warn_query_failure(const std::string& name, const std::string& qtype, const std::string& problem) {
    Debug::log_warn(fmt::format("The DNS query for “{}” ({}) failed: {}", name, qtype, problem));
}

std::string Problem::text() const { return exception ? exception->to_string() : message; }

std::optional<Problem> Unbound::analyze_dns_unbound_result_for_error(const std::string& name, const std::string& qtype,
                                                                    const Answer& result) {
    if (result.data.empty()) {
        // An empty answer is no problem when the name does not exist or the code is 0 (the name
        // exists but has no such record). Code 2 without data goes on to the fatal error, while
        // code 2 with data ends in the warning below and is shown as SERVFAIL.
        if (result.nxdomain || result.rcode <= 0) return std::nullopt;
        Json answer = {{"qname", name},          {"qtype", rrtype_number(qtype).value_or(result.qtype)},
                       {"rcode", result.rcode},  {"nxdomain", result.nxdomain},
                       {"havedata", result.havedata}};
        return Problem{true, Exception::create("DNS::ErrorResponse", Json{{"result", answer}}), {}};
    }
    if (result.rcode > 0)
        return Problem{false, nullptr,
                       fmt::format("The DNS query for “{}” ({}) returned data with the response code {}.", name, qtype,
                                   rcode_name(result.rcode))};
    return std::nullopt;
}

void Unbound::die_if_query_failed(const Query& record) {
    // The error goes first because a record that failed to decode also has a result, and the
    // response check alone would let it pass.
    if (record.error) record.error->rethrow();
    if (!record.result) throw PlainError("The DNS query for “" + record.name + "” has neither an answer nor an error.");
    auto problem = analyze_dns_unbound_result_for_error(record.name, record.qtype, *record.result);
    if (!problem) return;
    if (problem->fatal) problem->exception->rethrow();
    Debug::log_warn(problem->message);
}

// ==== Context ====

namespace {
struct SingletonState {
    std::shared_ptr<UnboundLibrary> context;
    Unbound::Singleton::Factory factory;
};
// The state is built on the first call, so it is ready even when another static object's
// constructor asks for the context.
SingletonState& singleton_state() {
    static SingletonState state;
    return state;
}
}  // namespace

std::shared_ptr<UnboundLibrary> Unbound::Singleton::get() {
    auto& s = singleton_state();
    // The parent's context is no use in a forked child (its thread is
    // not here); the child makes its own.
    if (s.context && s.context->owner_pid() != ::getpid()) s.context.reset();
    // If the factory throws, the stored context stays empty and the next get() tries again.
    if (!s.context) s.context = s.factory ? s.factory() : create_production_context();
    return s.context;
}

void Unbound::Singleton::clear() { singleton_state().context.reset(); }

void Unbound::Singleton::set_factory(Factory factory) {
    auto& s = singleton_state();
    s.factory = std::move(factory);
    // A context made by the old factory would otherwise be returned until the next clear().
    s.context.reset();
}

// The options and the name servers are set before anyone gets the context, because the library
// accepts such settings only until its first query finalises the context. A refused setting
// throws, and the half-configured context is dropped.
std::shared_ptr<UnboundLibrary> Unbound::Singleton::create_production_context() {
    auto ctx = UnboundLibrary::create_threaded();
    Workarounds::Read::enable_workarounds_on_unbound_object(*ctx);
    ResolveMode::set_up(*ctx);
    return ctx;
}

void Unbound::ResolveMode::set_up(UnboundLibrary& context) {
    const std::string link = ConfigFiles::dns_resolve_mode_link();
    auto target = Autodie::readlink_if_exists(link);
    // The target is compared as a word and is not opened as a path, so the link may dangle.
    if (!target || *target == RECURSIVE) return;
    if (*target == FORWARD) {
        const std::string conf = ConfigFiles::system_resolv_conf();
        if (int err = context.resolvconf(conf); err != 0)
            throw_exception("Orvane::Exception", "The DNS resolver could not use the name servers of “[_1]”: [_2]",
                            {conf, context.error_text(err)});
        return;
    }
    throw_exception("InvalidParameter", "The DNS resolve mode link “[_1]” points to “[_2]”, which is not a known mode.",
                    {link, *target});
}

// Needs the same keys as UNBOUND_CONFIG_VALUES(): an option listed here without a value there
// makes at() throw as soon as its flag file exists.
const std::map<std::string, std::string>& Unbound::Workarounds::Config::UNBOUND_KEYS_TO_FLAG_FILE_NAMES() {
    static const std::map<std::string, std::string> table = {
        {"do-ip6", "disable_ipv6"}, {"do-udp", "disable_udp"}, {"edns-buffer-size", "small_edns_buffer"}};
    return table;
}

const std::map<std::string, std::string>& Unbound::Workarounds::Config::UNBOUND_CONFIG_VALUES() {
    static const std::map<std::string, std::string> table = {
        {"do-ip6", "no"}, {"do-udp", "no"}, {"edns-buffer-size", "512"}};
    return table;
}

std::string Unbound::Workarounds::Config::DNS_FLAGS_DIR() { return ConfigFiles::DNS_FLAGS_DIR(); }

int Unbound::Workarounds::Read::enable_workarounds_on_unbound_object(UnboundLibrary& context) {
    const std::string dir = Config::DNS_FLAGS_DIR();
    const auto& values = Config::UNBOUND_CONFIG_VALUES();
    for (const auto& [option, flag] : Config::UNBOUND_KEYS_TO_FLAG_FILE_NAMES()) {
        // The file's presence is the whole switch and its content is not read: if disable_ipv6
        // exists in the directory, do-ip6 is set to "no". Flags are looked at when a context is
        // made, so a change takes effect with the next new context.
        if (!Autodie::exists(dir + "/" + flag)) continue;
        const std::string& value = values.at(option);
        if (int err = context.set_option(option, value); err != 0)
            throw_exception("Orvane::Exception", "The DNS resolver refused the option “[_1]” with “[_2]”: [_3]",
                            {option, value, context.error_text(err)});
    }
    return 1;
}

}  // namespace Orvane::DNS
