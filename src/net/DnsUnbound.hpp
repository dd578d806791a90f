// The system's recursive DNS client. It sends batches of queries (name and
// record type) through one shared, caching context of the validating
// resolver library, runs them concurrently with a bounded number in flight,
// waits on the context's descriptor with an inactivity time-out, decodes the
// answers of common record types (DnsRdata.hpp) and sorts failures into
// fatal errors and warnings.
//
//   Orvane::DNS::Unbound dns;
//   auto records = dns.recursive_queries({{"example.com", "A"}, {"example.com", "MX"}});
//   for (auto& q : records) if (q.error) ...; else if (q.decoded_data) ...;
//   std::vector<std::string> ns = dns.get_nameservers_for_domain("example.com");
//   auto mx = dns.recursive_query_or_die("example.com", "MX");   // throws on failure
//
// Settings:
//   timeout    seconds without any answer after which the queries in flight
//              fail with a Timeout error (30)
//   pool size  the most queries in flight; the main configuration's
//              dns_recursive_query_pool_size, 0 (all at once) when unset
//   context    the process-wide one of Unbound::Singleton, or one given
//
// One context per process: a forked child that uses a resolver gets a new
// context of its own, since the parent's resolver thread does not exist in
// the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Exception.hpp"
#include "net/DnsRdata.hpp"
#include "net/UnboundLibrary.hpp"
#include "util/DataResult.hpp"

namespace Orvane::DNS {

// One query of a batch, handed back in the order of the request.
struct Query {
    std::string name;
    std::string qtype;
    // The library's answer; absent when the query failed.
    std::optional<Answer> result;
    // What failed the query (a resolution error, a time-out); else null.
    Exception::Ptr error;
    // The library's debug output during the batch (shared by its queries).
    std::shared_ptr<const std::string> debug;
    // For the types with a decoder and a result: the decoded data.
    std::optional<Records> decoded_data;
};

// A problem that the response check finds in an answer.
struct Problem {
    bool fatal = false;
    // The fatal error (DNS::ErrorResponse); null for a warning.
    Exception::Ptr exception;
    // The warning's text; empty for a fatal problem.
    std::string message;
    // The exception's string form, or the message as it is.
    std::string text() const;
};

class Unbound {
public:
    class Singleton;
    struct ResolveMode;
    struct Workarounds;

    static constexpr int QUERY_INACTIVITY_TIMEOUT = 30;
    static constexpr int DEBUGLEVEL = 2;

    struct Options {
        // Inactivity time-out; QUERY_INACTIVITY_TIMEOUT seconds when unset.
        std::optional<std::chrono::milliseconds> timeout;
        // The context to use instead of the process-wide one.
        std::shared_ptr<UnboundLibrary> unbound;
        // The in-flight limit instead of the configured one (0: no limit).
        std::optional<size_t> pool_size;
    };

    // Never fails for a missing configuration key. Throws when no
    // diagnostics file can be made or no context created.
    Unbound();
    explicit Unbound(Options options);
    ~Unbound();
    Unbound(const Unbound&) = delete;
    Unbound& operator=(const Unbound&) = delete;

    // One query record per (name, type) pair, in the same order. A failed
    // query never throws: its failure is in `error` or in its result's
    // response code.
    std::vector<Query> recursive_queries(const std::vector<std::pair<std::string, std::string>>& pairs);

    // One query: the decoded list for a type with a decoder, else the raw
    // data (as texts). Throws the query's error or the fatal error of the
    // response check; a name that does not exist gives an empty list.
    Records recursive_query_or_die(const std::string& name, const std::string& qtype);
    // The same, but a failure is logged as a warning and gives an empty list.
    Records recursive_query(const std::string& name, const std::string& qtype);

    // One query per domain: domain -> decoded list (raw data without a
    // decoder), nullopt for a failed query. Failures are logged.
    std::map<std::string, std::optional<Records>> get_records_by_domains(const std::string& qtype,
                                                                         const std::vector<std::string>& domains);

    // domain -> its name servers, from the first candidate name (see
    // DNS::Client::get_possible_registered) that has name-server records;
    // that candidate is remembered as the domain's zone. A domain without
    // one is absent. Every distinct candidate is queried once, in one batch.
    std::map<std::string, std::vector<std::string>> get_nameservers_for_domains(
        const std::vector<std::string>& domains);
    std::vector<std::string> get_nameservers_for_domain(const std::string& domain);
    // The remembered zone, else looked up as above; nullopt when none.
    std::optional<std::string> get_zone_for_domain(const std::string& domain);

    // Per domain, in order: true when registered, false when every
    // candidate name gives NXDOMAIN, or the failure of a query. An empty
    // list is a programming error (thrown).
    std::vector<Data::Result<bool>> domains_are_registered(const std::vector<std::string>& domains);

    // One CAA query per domain; each outcome holds the query record or the
    // error that die_if_query_failed throws for it.
    std::vector<Data::Result<Query>> get_caa_for_domains(const std::vector<std::string>& domains);

    // The response check: nothing, or a fatal error (no data, not NXDOMAIN,
    // a non-zero code) or a warning (data with a non-zero code).
    static std::optional<Problem> analyze_dns_unbound_result_for_error(const std::string& name,
                                                                      const std::string& qtype,
                                                                      const Answer& result);
    // Throws the record's error or the fatal problem of its answer; logs a
    // non-fatal one as a warning.
    static void die_if_query_failed(const Query& record);

    // The one warning about a failed query: names the query and the problem.
    static void warn_query_failure(const std::string& name, const std::string& qtype, const std::string& problem);

    // Drops the shared context and its cached answers for a fresh one with
    // the same verbosity, and forgets the zones found.
    void forget_cached_results();

    std::chrono::milliseconds timeout() const { return timeout_; }
    size_t pool_size() const { return pool_size_; }
    const std::shared_ptr<UnboundLibrary>& context() const { return unbound_; }

private:
    class Batch;

    std::vector<Query> queries_with_warnings(const std::vector<std::pair<std::string, std::string>>& pairs);
    // A resolver made before a fork refreshes its context and diagnostics
    // file in the child.
    void adopt_in_this_process();
    void open_diagnostics();

    // The diagnostics file (a memfd), owned by its stream.
    std::unique_ptr<FILE, int (*)(FILE*)> diag_{nullptr, &std::fclose};
    size_t pool_size_ = 0;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<UnboundLibrary> unbound_;
    bool own_context_ = true;  // false when given: never swapped for another
    std::map<std::string, std::string> domain_to_zone_;
    pid_t pid_;
};

// The process's context: made on first use by the factory (the production
// one: threaded mode, the flagged workarounds and the configured resolve
// mode), shared by every resolver until cleared.
class Unbound::Singleton {
public:
    using Factory = std::function<std::shared_ptr<UnboundLibrary>()>;

    static std::shared_ptr<UnboundLibrary> get();
    // Forgets the context, so that the next get() makes a new one; resolvers
    // that hold the old one keep it alive until they let go.
    static void clear();

    // Replaces the factory (an empty one restores the production factory)
    // and clears the context. For tests, which point the context at their
    // own servers; nothing in production reads a setting to do this.
    static void set_factory(Factory factory);
    static std::shared_ptr<UnboundLibrary> create_production_context();
};

struct Unbound::ResolveMode {
    // The target words of the resolve-mode link.
    static constexpr const char* FORWARD = "forward";
    static constexpr const char* RECURSIVE = "recursive";
    // No link or "recursive": full recursion; "forward": the system's
    // resolvers; any other target throws naming the link and the target.
    static void set_up(UnboundLibrary& context);
};

struct Unbound::Workarounds {
    struct Config {
        // Library option -> flag-file name, and the value to set when the
        // flag file exists.
        static const std::map<std::string, std::string>& UNBOUND_KEYS_TO_FLAG_FILE_NAMES();
        static const std::map<std::string, std::string>& UNBOUND_CONFIG_VALUES();
        static std::string DNS_FLAGS_DIR();
        static constexpr int DNS_FLAGS_DIR_PERMS = 0755;
    };
    struct Read {
        // Sets each flagged option (in option-name order); returns 1.
        // Throws when a flag file cannot be checked or an option is refused.
        static int enable_workarounds_on_unbound_object(UnboundLibrary& context);
    };
};

}  // namespace Orvane::DNS
