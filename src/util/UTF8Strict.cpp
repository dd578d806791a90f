#include "util/UTF8Strict.hpp"

#include <cstdint>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "util/Encoder.hpp"

namespace Orvane::UTF8::Strict {
namespace {

// The offset of the first malformed byte, or npos.
size_t first_malformed(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp, min;
        if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f, min = 0x80;
        else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f, min = 0x800;
        else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07, min = 0x10000;
        else return i;
        if (i + len > n) return i;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return i;
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
        i += len;
    }
    return std::string::npos;
}

}  // namespace

bool is_valid(std::string_view buffer) { return first_malformed(buffer) == std::string::npos; }

std::string& decode(std::string& buffer) {
    if (first_malformed(buffer) == std::string::npos) return buffer;
    ErrnoGuard keep;
    throw PlainError("The buffer is not valid UTF-8: " + Encoder::ASCII::to_hex(buffer));
}

}  // namespace Orvane::UTF8::Strict
