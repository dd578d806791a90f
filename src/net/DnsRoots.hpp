// Addresses, text records and name servers of domains through the shared
// recursive resolver, a check that a domain resolves only to this server,
// and an address lookup that asks the system's resolver first.
//
//   Orvane::DnsRoots dns;
//   auto v4 = dns.get_ipv4_addresses_for_domain("example.com");      // failures logged, empty list
//   dns.ensure_domain_resides_only_locally("example.com");           // throws unless all addresses are ours
//   auto first = Orvane::DnsRoots::resolveIpAddressBAMP("example.com");
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/DnsUnbound.hpp"

namespace Orvane {

class DnsRoots {
public:
    // Why a domain does not resolve only to this server (the `code` of the
    // exception's metadata).
    static constexpr const char* NOT_REGISTERED = "not_registered";
    static constexpr const char* NO_ADDRESS = "no_address";
    static constexpr const char* REMOTE_ADDRESS = "remote_address";

    struct Addresses {
        std::vector<std::string> v4;
        std::vector<std::string> v6;
    };
    struct FirstAddresses {
        std::string ipv4;  // "" when there is none
        std::string ipv6;
    };
    struct Nameservers {
        bool found = false;
        std::vector<std::string> first_ips;  // each name server's first address
        std::map<std::string, std::vector<std::string>> map;
        std::string domain;
    };

    // Over the process-wide resolver, made on first use and shared by every
    // lookup object until the process ends.
    DnsRoots();
    DNS::Unbound& get_resolver() { return *resolver_; }

    // Decoded A, AAAA or TXT records; a failure is logged and gives an
    // empty list.
    std::vector<std::string> get_ipv4_addresses_for_domain(const std::string& domain);
    std::vector<std::string> get_ipv6_addresses_for_domain(const std::string& domain);
    std::vector<std::string> get_txtdata_for_domain(const std::string& domain);

    // One batch of A queries: per domain, in order, its addresses or
    // nullopt for a query that failed.
    std::vector<std::optional<std::vector<std::string>>> get_ipv4_addresses_for_domains(
        const std::vector<std::string>& domains);
    // One batch of an A and an AAAA query per domain; a failed query gives
    // an empty list.
    std::map<std::string, Addresses> get_ip_addresses_for_domains(const std::vector<std::string>& domains);

    std::vector<Data::Result<bool>> domains_are_registered(const std::vector<std::string>& domains);

    // Name-server name -> its first IPv4 address (nullopt when it has none).
    std::map<std::string, std::optional<std::string>> get_nameservers_for_domain(const std::string& domain);

    // True when every IPv4 and IPv6 address of the domain is on this server
    // (and it has one). Otherwise throws an Orvane::Exception whose metadata
    // `code` says why (NOT_REGISTERED, NO_ADDRESS, REMOTE_ADDRESS with the
    // sorted `addresses` of other servers), or a PlainError ending with the
    // text of a registration check that failed.
    bool ensure_domain_resides_only_locally(const std::string& domain);

    // ---- Module functions ----

    // The first IPv4 addresses of the domain's name servers.
    static std::vector<std::string> resolvenameservers(const std::string& domain);
    static FirstAddresses resolve_addresses_for_domain(const std::string& domain);
    static Nameservers fetchnameservers(const std::string& domain, bool consider_soa, bool get_ips = true);
    // All IPv6 (AAAA) or IPv4 (A) addresses through the recursive resolver.
    static std::vector<std::string> resolve_ip_addresses(const std::string& domain, bool ipv6 = false);
    static std::optional<std::string> resolve_ip_address_first(const std::string& domain, bool ipv6 = false);
    // The system resolver's first IPv4 address, else the recursive
    // resolver's.
    static std::optional<std::string> resolveIpAddressBAMP(const std::string& domain);

    // The process-wide resolver.
    static std::shared_ptr<DNS::Unbound> shared_resolver();

private:
    std::shared_ptr<DNS::Unbound> resolver_;
};

}  // namespace Orvane
