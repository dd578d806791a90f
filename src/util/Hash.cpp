#include "util/Hash.hpp"

#include "core/Text.hpp"

namespace Orvane::Hash {

uint32_t fnv1a_32(std::string_view text) {
    uint32_t h = FNV1_32A_INIT;
    for (unsigned char c : text) {
        h ^= c;
        h *= FNV_32_PRIME;  // unsigned arithmetic is mod 2^32
    }
    return h;
}

namespace Stringify {
namespace {

// The escape keeps the text form prefix-free: a structural character never
// occurs unescaped inside a key or text, and "\N" and "\E" are no escapes
// of a text.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\\': case ',': case '|': case '{': case '}': case '[': case ']': out += '\\'; [[fallthrough]];
            default: out += c;
        }
    }
}

void append_pairs(std::string& out, const Json& map);

void append_value(std::string& out, const Json& value) {
    if (value.is_null()) {
        out += "\\N";
    } else if (value.is_object()) {
        out += '{';
        append_pairs(out, value);
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += '|';
            first = false;
            append_value(out, element);
        }
        out += ']';
    } else if (std::string text = Text::to_text(value); text.empty()) {
        // Else [] and [""] would both be "[]".
        out += "\\E";
    } else {
        append_escaped(out, text);
    }
}

// Json objects iterate their keys in ascending byte order.
void append_pairs(std::string& out, const Json& map) {
    bool first = true;
    for (const auto& [key, value] : map.items()) {
        if (!first) out += ',';
        first = false;
        append_escaped(out, key);
        out += ',';
        append_value(out, value);
    }
}

}  // namespace

std::string sorted_hashref_string(const Json& map) {
    if (!map.is_object()) {
        std::string out;
        append_value(out, map);
        return out;
    }
    if (map.empty()) return "{}";
    std::string out;
    append_pairs(out, map);
    return out;
}

}  // namespace Stringify

}  // namespace Orvane::Hash
