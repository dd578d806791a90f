// The JSON reader and writer under Orvane::JSON. Both work on bytes: string
// values keep the bytes of the input as they stand (invalid UTF-8 included;
// callers that need valid text check it first), and the writer emits the
// bytes of a string unescaped except for the quote, the backslash and the
// control characters.
//
//   Orvane::Json v = Orvane::JSON::Codec::decode(R"({"a":[1,2]})");
//   std::string text = Orvane::JSON::Codec::encode(v, {.pretty = true});
//
// The reader makes one pass over the text and builds the tree in place; it
// allocates per value (a string, a container), never per character.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/Json.hpp"

namespace Orvane::JSON::Codec {

// Deeper nesting is refused both ways: it bounds the recursion of the
// reader and the writer, so hostile input cannot exhaust the stack.
inline constexpr unsigned kMaxDepth = 512;

// A syntax error of the reader, or a value the writer cannot encode. The
// text says what was wrong and, for the reader, at which byte offset.
class Error : public std::runtime_error {
public:
    Error(const std::string& what, size_t offset) : std::runtime_error(what), offset_(offset) {}
    // The byte offset into the text where reading stopped (0 for the writer).
    size_t offset() const { return offset_; }

private:
    size_t offset_;
};

struct DecodeOptions {
    // Also accept a comma after the last element of an array or object and
    // "#" comments that run to the end of the line wherever white space may
    // stand.
    bool relaxed = false;
};

// Reads one JSON text (RFC 8259; any value may stand at the top level).
// `\u` escapes become the UTF-8 bytes of their character; a lead surrogate
// escape must be followed at once by a trail surrogate escape, and a trail
// without a lead is refused: those two refusals are PlainError naming the
// value. Object members: the last of duplicate keys wins. Integers become
// int64 (negative) or uint64 (non-negative) while they fit, else doubles;
// a number too large for a double is refused. Syntax errors throw Error.
Json decode(std::string_view text, const DecodeOptions& options = {});

struct EncodeOptions {
    // Three spaces of indent per level, " : " between key and value, one
    // element per line, a newline at the end. Empty containers stay "[]"
    // and "{}".
    bool pretty = false;
};

// Writes `value` as JSON text. Object keys come out in the tree's order
// (bytewise sorted). Non-finite doubles are written as null. A binary value
// or nesting beyond kMaxDepth throws Error.
std::string encode(const Json& value, const EncodeOptions& options = {});
// The same, appending to `out`.
void encode_to(std::string& out, const Json& value, const EncodeOptions& options = {});

}  // namespace Orvane::JSON::Codec
