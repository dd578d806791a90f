#include "util/Encoder.hpp"

#include <array>

#include "core/Text.hpp"

namespace Orvane::Encoder {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned char c, const char* digits) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
}

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

std::string entity_encode(std::string_view text, std::string_view apostrophe) {
    if (text.find_first_of("&<>\"'") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += apostrophe; break;
            default: out += c;
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class Nul { Decode, Keep };

std::string percent_decode(std::string_view text, bool plus_is_space, Nul nul = Nul::Decode) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0 &&
                   (nul == Nul::Decode || hex_digit(text[i + 1]) != 0 || hex_digit(text[i + 2]) != 0)) {
            out += char(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

namespace Tiny {

std::string safe_html_encode_str(std::string_view text) { return entity_encode(text, "&#39;"); }
std::string safe_html_encode_str(std::initializer_list<std::string_view> parts) {
    return entity_encode(joined(parts), "&#39;");
}
std::string safe_xml_encode_str(std::string_view text) { return entity_encode(text, "&apos;"); }
std::string safe_xml_encode_str(std::initializer_list<std::string_view> parts) {
    return entity_encode(joined(parts), "&apos;");
}

std::string safe_html_decode_str(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, char>, 7> kMap{{
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}, {"&apos;", '\''},
    }};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            bool matched = false;
            for (const auto& [entity, ch] : kMap) {
                if (text.substr(i).starts_with(entity)) {
                    out += ch;
                    i += entity.size();
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        out += text[i++];
    }
    return out;
}
std::string safe_html_decode_str(std::initializer_list<std::string_view> parts) {
    return safe_html_decode_str(joined(parts));
}

std::string angle_bracket_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

}  // namespace Tiny

namespace URI {

std::string uri_encode_str(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += char(c);
        } else {
            out += '%';
            append_hex_byte(out, c, kHexUpper);
        }
    }
    return out;
}

std::string uri_encode_dirstr(std::string_view path) {
    // Every piece is kept, the empty ones too, so the encoded path has its
    // slashes exactly where the path had them: "dir/" stays a directory.
    auto pieces = Text::split(path, '/', Text::KeepEmpty::Yes);
    for (auto& p : pieces) p = uri_encode_str(p);
    return Text::join(pieces, "/");
}

std::string uri_decode_str(std::string_view text) { return percent_decode(text, true); }
std::string uri_decode_str_noform(std::string_view text) { return percent_decode(text, false); }
std::string uri_decode_str_nonul(std::string_view text) { return percent_decode(text, false, Nul::Keep); }

}  // namespace URI

namespace ASCII {

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) append_hex_byte(out, c, kHexLower);
    return out;
}

}  // namespace ASCII

}  // namespace Orvane::Encoder
