/*
 * Judges the syntax of IPv4 and IPv6 text and rewrites valid addresses into one agreed spelling.
 * The checks build on each other: the range check first tries the CIDR and prefix check, which
 * passes the part before the slash to the plain address checks. The Expand functions validate
 * first and parse afterwards, because ipv6_groups indexes and decodes without checks of its own.
 * Its eight 16-bit groups are the common form from which both IPv6 spellings are printed. No state
 * is kept between calls.
 */
#include "util/ValidateIP.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "core/Text.hpp"

namespace Orvane::Validate::IP {
namespace {

using Orvane::Text::KeepEmpty;

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decimal value of an all-digit text, saturated so that long runs of digits
// cannot overflow (anything above 1000 is "too big" for every caller here).
unsigned small_number(std::string_view digits) {
    unsigned v = 0;
    for (char c : digits) {
        v = v * 10 + unsigned(c - '0');
        // At most 100000 goes into the next round, so v stays at or below 1000009 however many
        // digits follow.
        if (v > 100000) return 100000;
    }
    return v;
}

// One octet of a dotted address at `position` (1..4).
bool octet_ok(std::string_view octet, int position) {
    if (!all_digits(octet)) return false;
    // A lone "0" passes while "00" and "010" fail, so an octet has one spelling only.
    // normalize_ipv4 relies on this.
    if (octet.size() > 1 && octet[0] == '0') return false;
    unsigned v = small_number(octet);
    if (v > 255) return false;
    if (position == 1 && v == 0) return false;
    return true;
}

// A mask after "/": present, all digits, 0 < mask <= limit. The text is
// split into at most three parts; what follows a second "/" is ignored.
bool address_and_mask(std::string_view text, std::string_view& address, unsigned limit) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    // A view into text, set as soon as a slash is found, even if the mask then fails. Callers may
    // use it only after a true result.
    address = text.substr(0, slash);
    std::string_view mask = text.substr(slash + 1);
    if (size_t second = mask.find('/'); second != std::string_view::npos) mask = mask.substr(0, second);
    if (!all_digits(mask)) return false;
    // Leading zeros are accepted here, unlike in an octet: "/08" gives 8.
    unsigned m = small_number(mask);
    return m > 0 && m <= limit;
}

// The short end of a range such as 10.0.0.5-20.
bool is_ipv4_fragment(std::string_view text) {
    auto fields = Text::split(text, '.', KeepEmpty::Yes);
    if (fields.empty() || fields.size() > 4) return false;
    // Four fields make a whole address, so the ban on a first octet of 0 applies. A shorter text
    // is a tail, where "0" or "0.20" passes.
    if (fields.size() == 4) return v4::is_valid_ipv4(text);
    for (const auto& f : fields) {
        if (!all_digits(f)) return false;
        if (f.size() > 1 && f[0] == '0') return false;
        if (small_number(f) > 255) return false;
    }
    return true;
}

// Takes checked hex digits only, as the last branch treats whatever is left as A to F. With at
// most four digits the value fits 16 bits; "1f" gives 1 * 16 + 15 = 31.
unsigned hex_value(std::string_view group) {
    unsigned v = 0;
    for (char c : group) {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
        else v |= unsigned(c - 'A' + 10);
    }
    return v;
}

// The eight 16-bit groups of a valid IPv6 address.
std::array<uint16_t, 8> ipv6_groups(std::string_view text) {
    auto fields = Text::split(text, ':', KeepEmpty::Yes);
    // A "::" at either end yields two empty fields there. Turning the outer one into "0" leaves a
    // single empty field for the compression: "::1" becomes "0", "", "1".
    if (fields.front().empty()) fields.front() = "0";
    if (fields.back().empty()) fields.back() = "0";
    std::vector<uint16_t> tail;  // the groups of a dotted IPv4 tail
    if (fields.back().find('.') != std::string::npos) {
        auto octets = Text::split(fields.back(), '.', KeepEmpty::Yes);
        tail = {uint16_t(small_number(octets[0]) * 256 + small_number(octets[1])),
                uint16_t(small_number(octets[2]) * 256 + small_number(octets[3]))};
        fields.pop_back();
    }
    std::array<uint16_t, 8> groups{};
    size_t out = 0;
    const size_t total = fields.size() + tail.size();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].empty()) {
            // The compression: zero groups until the groups still to come fill eight.
            size_t still_to_come = total - i - 1;
            while (out + still_to_come < 8) groups[out++] = 0;
            continue;
        }
        if (out < 8) groups[out++] = uint16_t(hex_value(fields[i]));
    }
    for (uint16_t g : tail)
        if (out < 8) groups[out++] = g;
    return groups;
}

void append_hex(std::string& out, unsigned value, bool pad) {
    static constexpr char digits[] = "0123456789abcdef";
    char buf[4];
    for (int i = 3; i >= 0; --i) {
        buf[i] = digits[value & 0xf];
        value >>= 4;
    }
    int start = 0;
    // 0xdb8 is written as "0db8" with pad and "db8" without. Stopping at 3 keeps the last digit,
    // so 0 gives "0".
    if (!pad)
        while (start < 3 && buf[start] == '0') ++start;
    out.append(buf + start, size_t(4 - start));
}

}  // namespace

namespace v4 {

bool is_valid_ipv4(std::string_view text) {
    if (text.empty() || text == "0") return false;
    auto octets = Text::split(text, '.', KeepEmpty::Yes);
    if (octets.size() != 4) return false;
    for (int i = 0; i < 4; ++i)
        if (!octet_ok(octets[size_t(i)], i + 1)) return false;
    return true;
}

bool is_valid_cidr4(std::string_view text) {
    std::string_view address;
    return !text.empty() && address_and_mask(text, address, 32) && is_valid_ipv4(address);
}

}  // namespace v4

bool is_valid_ipv6(std::string_view text) {
    if (text.empty() || text == "0") return false;
    // A single colon at either end is refused; only "::" may open or close the text.
    if (text[0] == ':' && (text.size() < 2 || text[1] != ':')) return false;
    if (text.back() == ':' && (text.size() < 2 || text[text.size() - 2] != ':')) return false;

    auto fields = Text::split(text, ':', KeepEmpty::Yes);
    // Dropping the outer empty field makes a "::" at an end count once: "::1" leaves "", "1", and
    // "::" leaves one empty field.
    if (!fields.empty() && fields.front().empty()) fields.erase(fields.begin());
    if (!fields.empty() && fields.back().empty()) fields.pop_back();

    size_t limit = 8;
    if (!fields.empty() && fields.back().find('.') != std::string::npos) {
        if (!v4::is_valid_ipv4(fields.back())) return false;
        fields.pop_back();
        limit = 6;
    }

    bool compressed = false;
    for (const auto& f : fields) {
        if (f.empty()) {
            if (compressed) return false;
            compressed = true;
            continue;
        }
        if (f.size() > 4) return false;
        for (char c : f)
            if (!is_hex(c)) return false;
    }
    // The empty field counts as one place, so a compression stands for at least one group:
    // "1::3:4:5:6:7:8" has eight fields and passes, while a ninth would fail.
    if (compressed) return fields.size() >= 1 && fields.size() <= limit;
    return fields.size() == limit;
}

bool is_valid_ipv6_prefix(std::string_view text) {
    std::string_view address;
    return address_and_mask(text, address, 128) && is_valid_ipv6(address);
}

bool is_valid_ip(std::string_view text) {
    return text.find(':') != std::string_view::npos ? is_valid_ipv6(text) : v4::is_valid_ipv4(text);
}

std::optional<int> ip_version(std::string_view text) {
    if (v4::is_valid_ipv4(text)) return 4;
    if (is_valid_ipv6(text)) return 6;
    return std::nullopt;
}

bool is_valid_ip_cidr_or_prefix(std::string_view text) {
    bool slash = text.find('/') != std::string_view::npos;
    if (text.find(':') != std::string_view::npos) return slash ? is_valid_ipv6_prefix(text) : is_valid_ipv6(text);
    return slash ? v4::is_valid_cidr4(text) : v4::is_valid_ipv4(text);
}

bool is_valid_ip_range_cidr_or_prefix(std::string_view text) {
    if (text.empty()) return false;
    if (is_valid_ip_cidr_or_prefix(text)) return true;
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view from = text.substr(0, dash), to = text.substr(dash + 1);
    if (from.empty() || to.empty()) return false;
    if (v4::is_valid_ipv4(from)) return is_ipv4_fragment(to);
    if (v4::is_valid_ipv4(to)) return is_ipv4_fragment(from);
    return is_valid_ipv6(from) && is_valid_ipv6(to);
}

namespace Expand {

std::optional<std::string> normalize_ipv4(std::string_view text) {
    if (!v4::is_valid_ipv4(text)) return std::nullopt;
    // Valid octets carry no leading zeros, so their plain decimal text is
    // the text itself.
    return std::string(text);
}

std::optional<std::string> expand_ipv6(std::string_view text) {
    if (!is_valid_ipv6(text)) return std::nullopt;
    auto groups = ipv6_groups(text);
    std::string out;
    out.reserve(39);
    for (size_t i = 0; i < 8; ++i) {
        if (i) out += ':';
        append_hex(out, groups[i], true);
    }
    return out;
}

std::optional<std::string> normalize_ipv6(std::string_view text) {
    if (!is_valid_ipv6(text)) return std::nullopt;
    auto groups = ipv6_groups(text);

    // The longest run of two or more zero groups; the first of equal runs.
    size_t best_start = 8, best_len = 0;
    for (size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Strictly longer, so the first of equal runs stays. In 1:0:0:2:0:0:0:0 the run at 1 has
        // length 2 and is replaced by the one at 4 with length 4. With no such run best_start
        // stays 8, which the printing loop never reaches.
        if (j - i >= 2 && j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }

    std::string out;
    out.reserve(39);
    for (size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own ++i adds the last step over the run.
            i += best_len - 1;
            continue;
        }
        // After "::" the separator is already in place; one more would give three colons.
        if (!out.empty() && out.back() != ':') out += ':';
        append_hex(out, groups[i], false);
    }
    return out;
}

std::optional<std::string> expand_ip(std::string_view text) {
    return text.find(':') != std::string_view::npos ? expand_ipv6(text) : normalize_ipv4(text);
}

std::optional<std::string> normalize_ip(std::string_view text) {
    return text.find(':') != std::string_view::npos ? normalize_ipv6(text) : normalize_ipv4(text);
}

}  // namespace Expand

}  // namespace Orvane::Validate::IP
