// The name servers of a domain with their addresses, through the recursive
// resolver.
//
//   auto ns = Orvane::DNS::GetNameservers::get_nameservers(resolver, "example.com", true, true);
//   // {"ns1.example.net": {"192.0.2.53"}, ...}
#pragma once

#include <map>
#include <string>
#include <vector>

#include "net/DnsUnbound.hpp"

namespace Orvane::DNS::GetNameservers {

// Name-server name -> its IPv4 addresses (empty lists without get_ips).
// The names are those of the domain's zone (Unbound::get_nameservers_for_domain);
// when there are none and consider_soa is set, the primary name server of
// the first candidate zone's SOA record stands in. Failures are logged by
// the resolver and give an empty map.
std::map<std::string, std::vector<std::string>> get_nameservers(Unbound& resolver, const std::string& domain,
                                                                bool consider_soa, bool get_ips);

}  // namespace Orvane::DNS::GetNameservers
