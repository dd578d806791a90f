// DNS record data: for every type with a decoder, any data decodes or is
// refused with the parse error, never read past its end. The first byte
// picks the type; the rest is a list of elements, each a length byte and
// that many bytes (the last one takes what is left).
#include <array>
#include <vector>

#include "FuzzSupport.hpp"
#include "net/DnsRdata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace Rdata = Orvane::DNS::Rdata;
    static constexpr std::array<std::string_view, 10> types = {
        "A", "AAAA", "MX", "CNAME", "NS", "PTR", "TXT", "SOA", "CAA", "SRV"};
    if (size == 0) return 0;
    const std::string_view type = types[data[0] % types.size()];
    std::string_view rest = text_of(data + 1, size - 1);

    (void)accepted([&] {
        const std::string name = Rdata::decode_name(rest);
        require(!name.empty() && name.back() == '.', "a name ends with a dot");
    });
    (void)accepted([&] {
        std::size_t total = 0;
        for (const auto& s : Rdata::decode_character_strings(rest)) total += 1 + s.size();
        require(total <= rest.size(), "character-strings lie within the data");
    });

    std::vector<std::string> elements;
    while (!rest.empty()) {
        const std::size_t len = static_cast<unsigned char>(rest[0]);
        rest.remove_prefix(1);
        elements.emplace_back(rest.substr(0, len));
        rest.remove_prefix(std::min(len, rest.size()));
    }
    (void)accepted([&] {
        const auto records = Rdata::decode(type, elements);
        require(records.has_value() == Rdata::has_decoder(type), "decode follows has_decoder");
        if (records) require(records->size() == elements.size(), "one record per element");
    });
    return 0;
}
