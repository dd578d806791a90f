#include "net/DnsRdata.hpp"

#include <fmt/format.h>

#include <array>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"

namespace Orvane::DNS {

std::vector<std::string> texts(const Records& records) {
    std::vector<std::string> out;
    out.reserve(records.size());
    for (const auto& r : records)
        if (const auto* s = std::get_if<std::string>(&r)) out.push_back(*s);
    return out;
}

namespace Rdata {
namespace {

[[noreturn]] void malformed(std::string_view what, size_t length) {
    throw_exception("Parse", "The [_1] record data of [_2] bytes is malformed.",
                    {std::string(what), std::to_string(length)});
}

std::uint32_t be32(std::string_view b, size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

// The labels of one wire-form name starting at `pos`; `pos` moves past the
// empty label that ends it. nullopt when a label runs past the end or is a
// compression pointer (record data carries no compression).
std::optional<std::vector<std::string_view>> read_labels(std::string_view wire, size_t& pos) {
    std::vector<std::string_view> labels;
    size_t total = 0;
    for (;;) {
        if (pos >= wire.size()) return std::nullopt;
        const auto len = static_cast<unsigned char>(wire[pos]);
        ++pos;
        if (len == 0) return labels;
        if (len > 63 || wire.size() - pos < len) return std::nullopt;
        total += len + 1u;
        if (total > 255) return std::nullopt;
        labels.push_back(wire.substr(pos, len));
        pos += len;
    }
}

std::string join_labels(const std::vector<std::string_view>& labels) {
    std::string out;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i) out += '.';
        out.append(labels[i]);
    }
    return out;
}

std::string without_final_dot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

Record decode_a(std::string_view d) {
    if (d.size() != 4) malformed("A", d.size());
    auto o = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(d[i])); };
    return fmt::format("{}.{}.{}.{}", o(0), o(1), o(2), o(3));
}

Record decode_aaaa(std::string_view d) {
    if (d.size() != 16) malformed("AAAA", d.size());
    std::string out;
    out.reserve(39);
    for (size_t i = 0; i < 16; i += 2) {
        if (i) out += ':';
        out += fmt::format("{:02x}{:02x}", static_cast<unsigned char>(d[i]), static_cast<unsigned char>(d[i + 1]));
    }
    return out;
}

Record decode_mx(std::string_view d) {
    if (d.size() < 3) malformed("MX", d.size());
    int pref = (static_cast<unsigned char>(d[0]) << 8) | static_cast<unsigned char>(d[1]);
    size_t pos = 2;
    auto labels = read_labels(d, pos);
    if (!labels || pos != d.size()) malformed("MX", d.size());
    return MxRecord{pref, join_labels(*labels)};
}

Record decode_soa(std::string_view d) {
    // Two names, then five 32-bit numbers.
    if (d.size() < 2 + 20) malformed("SOA", d.size());
    std::string_view names = d.substr(0, d.size() - 20);
    size_t pos = 0;
    auto mname = read_labels(names, pos);
    if (!mname) malformed("SOA", d.size());
    auto rname = read_labels(names, pos);
    if (!rname || pos != names.size()) malformed("SOA", d.size());
    size_t n = d.size() - 20;
    return SoaRecord{join_labels(*mname), join_labels(*rname), be32(d, n),      be32(d, n + 4),
                     be32(d, n + 8),      be32(d, n + 12),     be32(d, n + 16)};
}

Record decode_txt(std::string_view d) {
    std::string out;
    for (auto& s : decode_character_strings(d)) out += s;
    return out;
}

// The caller's errno survives the decoding routine, even when it refuses.
Record decode_caa(std::string_view d) {
    ErrnoGuard keep;
    return DnsUtils::CAA::decode_rdata(d);
}

using Decoder = Record (*)(std::string_view);

struct Entry {
    std::string_view type;
    Decoder decode;
};

Record decode_dname(std::string_view d) { return without_final_dot(decode_name(d)); }

constexpr std::array<Entry, 9> kDecoders = {{{"A", decode_a},
                                             {"AAAA", decode_aaaa},
                                             {"MX", decode_mx},
                                             {"CNAME", decode_dname},
                                             {"NS", decode_dname},
                                             {"PTR", decode_dname},
                                             {"TXT", decode_txt},
                                             {"SOA", decode_soa},
                                             {"CAA", decode_caa}}};

Decoder find(std::string_view qtype) {
    for (const auto& e : kDecoders)
        if (e.type == qtype) return e.decode;
    return nullptr;
}

}  // namespace

bool has_decoder(std::string_view qtype) { return find(qtype) != nullptr; }

std::optional<Records> decode(std::string_view qtype, const std::vector<std::string>& data) {
    Decoder decoder = find(qtype);
    if (!decoder) return std::nullopt;
    Records out;
    out.reserve(data.size());
    for (const auto& d : data) out.push_back(decoder(d));
    return out;
}

std::string decode_name(std::string_view wire) {
    size_t pos = 0;
    auto labels = read_labels(wire, pos);
    if (!labels || pos != wire.size()) malformed("name", wire.size());
    return labels->empty() ? "." : join_labels(*labels) + ".";
}

std::vector<std::string> decode_character_strings(std::string_view wire) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < wire.size()) {
        const auto len = static_cast<unsigned char>(wire[pos]);
        ++pos;
        if (wire.size() - pos < len) malformed("TXT", wire.size());
        out.emplace_back(wire.substr(pos, len));
        pos += len;
    }
    return out;
}

}  // namespace Rdata
}  // namespace Orvane::DNS
