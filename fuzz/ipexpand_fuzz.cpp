// Address expansion and ranges on any text: expand_ip always gives an
// address, ip2binary_string gives 32 or 128 bits or refuses, and a range's
// first address is never above its last and both share the prefix.
#include <string>

#include "FuzzSupport.hpp"
#include "net/IPExpand.hpp"
#include "util/ValidateIP.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace E = Orvane::IP::Expand;
    const std::string_view text = text_of(data, size);
    for (int version : {4, 6}) {
        const std::string out = E::expand_ip(text, version);
        require(Orvane::Validate::IP::is_valid_ip(out) || out == E::FALLBACK_IPV4, "expand_ip gives an address");
    }
    std::string bits;
    if (accepted([&] { bits = E::ip2binary_string(text); }))
        require(bits.empty() ? text.empty() : bits.size() == 32 || bits.size() == 128, "32 or 128 bits");
    for (char c : bits) require(c == '0' || c == '1', "bits are 0 or 1");
    std::pair<std::string, std::string> range;
    if (accepted([&] { range = E::first_last_ip_in_range(text); })) {
        require(range.first.size() == 128 && range.second.size() == 128, "a range is 128 bits wide");
        require(range.first <= range.second, "the first address is not above the last");
        size_t prefix = 0;
        while (prefix < 128 && range.first[prefix] == range.second[prefix]) ++prefix;
        for (size_t i = prefix; i < 128; ++i)
            require(range.first[i] == '0' && range.second[i] == '1', "after the prefix: all 0 then all 1");
    }
    return 0;
}
