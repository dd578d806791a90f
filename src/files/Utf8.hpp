// UTF-8 checks shared by the codecs: strings hold bytes, and a codec that must
// tell text from bytes asks here.
#pragma once

#include <string_view>

namespace Orvane::Utf8 {

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogate
// code points, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);

// True when any byte is above 0x7f.
bool has_high_bytes(std::string_view bytes);

}  // namespace Orvane::Utf8
