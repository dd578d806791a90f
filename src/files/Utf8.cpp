/*
 * Walks a byte string one sequence at a time, the lead byte fixing the length and the range of the
 * second byte; a simpler scan just looks for bytes outside ASCII.
 */
#include "files/Utf8.hpp"

#include <algorithm>
#include <cstddef>

namespace Orvane::Utf8 {

bool is_valid(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        // 0xc0 and 0xc1 could only begin overlong forms of ASCII, so the range starts at 0xc2.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;       // no overlong forms
            if (c == 0xed) hi = 0x9f;       // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;       // no overlong forms
            if (c == 0xf4) hi = 0x8f;       // nothing above U+10FFFF
        } else {
            return false;
        }
        // Must precede the reads below: e2 82 at the end gives n - i = 2 against len = 3 and is
        // refused.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xc0) != 0x80) return false;
        i += len;
    }
    return true;
}

bool has_high_bytes(std::string_view bytes) {
    // Where char is signed, an uncast high byte is negative and would never reach 0x80.
    return std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace Orvane::Utf8
