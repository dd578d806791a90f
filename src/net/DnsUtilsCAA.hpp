// The record data of a certification-authority-authorisation (CAA) record:
// one flags byte, a tag length byte, the tag, then the value to the end.
//
//   auto caa = Orvane::DnsUtils::CAA::decode_rdata(rdata);   // {0, "issue", "ca.example"}
#pragma once

#include <string>
#include <string_view>

namespace Orvane::DnsUtils::CAA {

struct Record {
    int flags = 0;  // bit 128: the issuer-critical flag
    std::string tag;
    std::string value;
    bool critical() const { return (flags & 128) != 0; }
    bool operator==(const Record&) const = default;
};

// Throws Orvane::Exception::Parse when the data is shorter than its own
// lengths say, or the tag is empty.
Record decode_rdata(std::string_view rdata);

}  // namespace Orvane::DnsUtils::CAA
