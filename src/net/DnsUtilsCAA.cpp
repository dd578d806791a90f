#include "net/DnsUtilsCAA.hpp"

#include "core/Exception.hpp"

namespace Orvane::DnsUtils::CAA {

Record decode_rdata(std::string_view rdata) {
    if (rdata.size() < 2)
        throw_exception("Parse", "The CAA record data is [_1] bytes long, too short for its flags and tag length.",
                        {std::to_string(rdata.size())});
    const auto tag_length = static_cast<unsigned char>(rdata[1]);
    if (tag_length == 0) throw_exception("Parse", "The CAA record data has an empty tag.");
    if (rdata.size() < 2u + tag_length)
        throw_exception("Parse", "The CAA record data is [_1] bytes long, too short for its [_2]-byte tag.",
                        {std::to_string(rdata.size()), std::to_string(tag_length)});
    return Record{static_cast<unsigned char>(rdata[0]), std::string(rdata.substr(2, tag_length)),
                  std::string(rdata.substr(2u + tag_length))};
}

}  // namespace Orvane::DnsUtils::CAA
