// Plain values from the raw record data of DNS answers, for the nine record
// types that have a decoder (A, AAAA, MX, CNAME, NS, PTR, TXT, SOA, CAA).
// Every length is checked before the bytes it covers are read: data that is
// shorter or longer than its own structure says is refused, never read past.
//
//   Orvane::DNS::Rdata::decode("MX", {"\0\x0a\4mail\7example\0"})   -> {Mx{10, "mail.example"}}
//   Orvane::DNS::Rdata::decode_name("\3www\7example\0")              -> "www.example."
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/DnsUtilsCAA.hpp"

namespace Orvane::DNS {

struct MxRecord {
    int preference = 0;
    std::string exchange;  // without the final dot
    bool operator==(const MxRecord&) const = default;
};

struct SoaRecord {
    std::string mname;
    std::string rname;
    std::uint32_t serial = 0;
    std::uint32_t refresh = 0;
    std::uint32_t retry = 0;
    std::uint32_t expire = 0;
    std::uint32_t minimum = 0;
    bool operator==(const SoaRecord&) const = default;
};

// One decoded record: a text (addresses, names, text records, and the raw
// data of a type without a decoder), or a structured record.
using Record = std::variant<std::string, MxRecord, SoaRecord, DnsUtils::CAA::Record>;
using Records = std::vector<Record>;

// The texts of a list whose elements are all texts (A, AAAA, names, TXT).
std::vector<std::string> texts(const Records& records);

namespace Rdata {

// True for the nine types with a decoder.
bool has_decoder(std::string_view qtype);

// Decodes every element; nullopt for a type without a decoder. Throws
// Orvane::Exception::Parse naming the type for malformed data.
std::optional<Records> decode(std::string_view qtype, const std::vector<std::string>& data);

// A name in DNS wire form (length-prefixed labels ended by an empty label,
// no compression) as dotted text with a final dot; the root is ".". The
// name must fill `wire` exactly. Throws Parse otherwise.
std::string decode_name(std::string_view wire);

// The length-prefixed character-strings of a text record. Throws Parse when
// a length runs past the end.
std::vector<std::string> decode_character_strings(std::string_view wire);

}  // namespace Rdata

}  // namespace Orvane::DNS
