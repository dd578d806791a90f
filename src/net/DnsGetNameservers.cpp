#include "net/DnsGetNameservers.hpp"

#include "net/DnsClient.hpp"

namespace Orvane::DNS::GetNameservers {

std::map<std::string, std::vector<std::string>> get_nameservers(Unbound& resolver, const std::string& domain,
                                                                bool consider_soa, bool get_ips) {
    std::vector<std::string> names = resolver.get_nameservers_for_domain(domain);
    if (names.empty() && consider_soa) {
        for (const auto& zone : Client::get_possible_registered(domain)) {
            auto soa = resolver.recursive_query(zone, "SOA");
            if (soa.empty()) continue;
            if (const auto* record = std::get_if<SoaRecord>(&soa.front()); record && !record->mname.empty()) {
                names.push_back(record->mname);
                break;
            }
        }
    }
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& n : names) out[n];
    if (!get_ips || names.empty()) return out;
    for (auto& [name, list] : resolver.get_records_by_domains("A", names))
        if (list) out[name] = texts(*list);
    return out;
}

}  // namespace Orvane::DNS::GetNameservers
