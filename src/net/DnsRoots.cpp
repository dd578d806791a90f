#include "net/DnsRoots.hpp"

#include <fmt/format.h>

#include "core/Exception.hpp"
#include "net/DnsGetNameservers.hpp"
#include "net/IPLocal.hpp"
#include "net/SocketIP.hpp"
#include "util/SortUtils.hpp"

namespace Orvane {

namespace {

std::string join(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

std::optional<std::string> first_of(const std::vector<std::string>& list) {
    if (list.empty()) return std::nullopt;
    return list.front();
}

// The decoded texts of a finished query, nullopt when it failed (the
// failure is logged).
std::optional<std::vector<std::string>> addresses_of(const DNS::Query& q) {
    try {
        DNS::Unbound::die_if_query_failed(q);
    } catch (const std::exception& e) {
        DNS::Unbound::warn_query_failure(q.name, q.qtype, get_string(e));
        return std::nullopt;
    }
    return q.decoded_data ? DNS::texts(*q.decoded_data) : std::vector<std::string>{};
}

}  // namespace

std::shared_ptr<DNS::Unbound> DnsRoots::shared_resolver() {
    static std::shared_ptr<DNS::Unbound> resolver = std::make_shared<DNS::Unbound>();
    return resolver;
}

DnsRoots::DnsRoots() : resolver_(shared_resolver()) {}

std::vector<std::string> DnsRoots::get_ipv4_addresses_for_domain(const std::string& domain) {
    return DNS::texts(resolver_->recursive_query(domain, "A"));
}

std::vector<std::string> DnsRoots::get_ipv6_addresses_for_domain(const std::string& domain) {
    return DNS::texts(resolver_->recursive_query(domain, "AAAA"));
}

std::vector<std::string> DnsRoots::get_txtdata_for_domain(const std::string& domain) {
    return DNS::texts(resolver_->recursive_query(domain, "TXT"));
}

std::vector<std::optional<std::vector<std::string>>> DnsRoots::get_ipv4_addresses_for_domains(
    const std::vector<std::string>& domains) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& d : domains) pairs.emplace_back(d, "A");
    std::vector<std::optional<std::vector<std::string>>> out;
    for (const auto& q : resolver_->recursive_queries(pairs)) out.push_back(addresses_of(q));
    return out;
}

std::map<std::string, DnsRoots::Addresses> DnsRoots::get_ip_addresses_for_domains(
    const std::vector<std::string>& domains) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& d : domains) {
        pairs.emplace_back(d, "A");
        pairs.emplace_back(d, "AAAA");
    }
    std::map<std::string, Addresses> out;
    for (const auto& q : resolver_->recursive_queries(pairs)) {
        auto list = addresses_of(q).value_or(std::vector<std::string>{});
        auto& entry = out[q.name];
        (q.qtype == "A" ? entry.v4 : entry.v6) = std::move(list);
    }
    return out;
}

std::vector<Data::Result<bool>> DnsRoots::domains_are_registered(const std::vector<std::string>& domains) {
    return resolver_->domains_are_registered(domains);
}

std::map<std::string, std::optional<std::string>> DnsRoots::get_nameservers_for_domain(const std::string& domain) {
    std::map<std::string, std::optional<std::string>> out;
    auto names = resolver_->get_nameservers_for_domain(domain);
    if (names.empty()) return out;
    auto addresses = get_ipv4_addresses_for_domains(names);
    for (size_t i = 0; i < names.size(); ++i)
        out[names[i]] = addresses[i] ? first_of(*addresses[i]) : std::nullopt;
    return out;
}

bool DnsRoots::ensure_domain_resides_only_locally(const std::string& domain) {
    // Both families count: an AAAA record that points elsewhere sends
    // visitors to another server just as an A record does.
    Addresses found = get_ip_addresses_for_domains({domain})[domain];
    std::vector<std::string> all = found.v4;
    all.insert(all.end(), found.v6.begin(), found.v6.end());

    if (all.empty()) {
        auto registered = resolver_->domains_are_registered({domain}).front();
        if (!registered.ok())
            throw PlainError("The registration of the domain “" + domain +
                             "” could not be checked: " + registered.error_text());
        if (registered.get())
            throw_exception("Orvane::Exception", "The domain “[_1]” does not resolve to any IP address.", {domain},
                            Json{{"domain", domain}, {"code", NO_ADDRESS}});
        throw_exception("Orvane::Exception", "The domain “[_1]” is not registered.", {domain},
                        Json{{"domain", domain}, {"code", NOT_REGISTERED}});
    }

    std::vector<std::string> remote;
    for (const auto& ip : all)
        if (!IP::LocalCheck::ip_is_on_local_server(ip)) remote.push_back(ip);
    if (remote.empty()) return true;
    remote = Sort::Utils::sort_ip_list(remote);
    throw_exception("Orvane::Exception", "The domain “[_1]” resolves to [_2] IP address(es) of other servers: [_3]",
                    {domain, std::to_string(remote.size()), join(remote)},
                    Json{{"domain", domain}, {"code", REMOTE_ADDRESS}, {"addresses", remote}});
}

std::vector<std::string> DnsRoots::resolvenameservers(const std::string& domain) {
    std::vector<std::string> out;
    for (const auto& [name, ip] : DnsRoots().get_nameservers_for_domain(domain))
        if (ip) out.push_back(*ip);
    return out;
}

DnsRoots::FirstAddresses DnsRoots::resolve_addresses_for_domain(const std::string& domain) {
    DnsRoots dns;
    auto both = dns.get_ip_addresses_for_domains({domain})[domain];
    return {first_of(both.v4).value_or(""), first_of(both.v6).value_or("")};
}

DnsRoots::Nameservers DnsRoots::fetchnameservers(const std::string& domain, bool consider_soa, bool get_ips) {
    auto map = DNS::GetNameservers::get_nameservers(*shared_resolver(), domain, consider_soa, get_ips);
    Nameservers out;
    out.domain = domain;
    if (map.empty()) return out;
    out.found = true;
    for (const auto& [name, list] : map)
        if (!list.empty()) out.first_ips.push_back(list.front());
    out.map = std::move(map);
    return out;
}

std::vector<std::string> DnsRoots::resolve_ip_addresses(const std::string& domain, bool ipv6) {
    DnsRoots dns;
    return ipv6 ? dns.get_ipv6_addresses_for_domain(domain) : dns.get_ipv4_addresses_for_domain(domain);
}

std::optional<std::string> DnsRoots::resolve_ip_address_first(const std::string& domain, bool ipv6) {
    return first_of(resolve_ip_addresses(domain, ipv6));
}

std::optional<std::string> DnsRoots::resolveIpAddressBAMP(const std::string& domain) {
    if (auto ip = SocketIP::resolveIpAddress_first(domain)) return ip;
    return resolve_ip_address_first(domain);
}

}  // namespace Orvane
