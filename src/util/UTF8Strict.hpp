// Strict UTF-8 checking of byte buffers that must hold text: overlong forms,
// surrogates, code points above U+10FFFF and cut-off sequences are refused.
//
//   std::string buf = read_input();
//   Orvane::UTF8::Strict::decode(buf);   // throws PlainError when malformed
#pragma once

#include <string>
#include <string_view>

namespace Orvane::UTF8::Strict {

// Returns `buffer` when it is well-formed UTF-8 (strings hold UTF-8 bytes,
// so decoding leaves them as they are). Malformed input throws PlainError
// whose text shows the buffer in hex; errno is kept.
std::string& decode(std::string& buffer);

// The same check without the exception, for callers that must tell text
// from bytes.
bool is_valid(std::string_view buffer);

}  // namespace Orvane::UTF8::Strict
