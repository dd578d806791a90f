// The binary serialisation that forked children use to send their answer to
// the parent: a decoder with fixed safe options and the matching encoder.
//
// Only the plain (uncompressed) document forms are read and written. The
// decoder builds an Orvane::Json tree: references become the values they point
// to, shared items are copied, byte strings and UTF-8 strings both become
// strings (bytes), booleans stay booleans.
//
//   std::string doc = Orvane::Sereal::Encoder().encode(Json{{"a", 1}});
//   Json back = Orvane::Sereal::Decoder::create().decode(doc);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/Exception.hpp"
#include "core/Json.hpp"

namespace Orvane::Sereal {

// A document that the decoder cannot or will not read. The text names the
// reason and the byte offset where it was found.
class Error : public PlainError {
public:
    using PlainError::PlainError;
};

struct DecoderOptions {
    // Snappy-compressed documents are refused with their own message (other
    // compressed forms are refused as unsupported either way).
    bool refuse_snappy = false;
    // Strings marked as UTF-8 must hold valid UTF-8.
    bool validate_utf8 = false;
    // Objects are decoded as the plain data inside them.
    bool no_bless_objects = false;
    // Documents that hold any object are refused.
    bool refuse_objects = false;
    // Arrays and maps nested deeper than this are refused.
    int max_recursion_depth = 10000;
    // Shared items (back-references, aliases, copies) are expanded into the
    // tree; this caps the memory the decoding takes (the tree's values,
    // strings, keys and containers, and the copies of tracked items kept
    // for later references), so that a small document cannot ask for an
    // exponential amount of memory. The charge comes before the allocation:
    // such a document is refused before the memory is spent.
    std::size_t max_expanded_bytes = std::size_t{256} << 20;
};

class Decoder {
public:
    // The options every decoder of the panel's child answers uses.
    static constexpr DecoderOptions REQUIRED_OPTIONS{
        .refuse_snappy = true,
        .validate_utf8 = true,
        .no_bless_objects = true,
        .refuse_objects = true,
        .max_recursion_depth = 100,
    };

    // A decoder with REQUIRED_OPTIONS.
    static Decoder create() { return Decoder(REQUIRED_OPTIONS); }

    explicit Decoder(DecoderOptions options) : options_(options) {}

    // Decodes one document; bytes after its body are ignored. Throws
    // Sereal::Error for a malformed, refused or unsupported document.
    Json decode(std::string_view document) const;

    const DecoderOptions& options() const { return options_; }

private:
    DecoderOptions options_;
};

class Encoder {
public:
    // Encodes a tree as one uncompressed document of protocol version 5.
    // Maps and arrays are written as references to them (as a Perl peer
    // expects), strings that are valid UTF-8 with any byte above 0x7f as UTF-8
    // strings, all other strings as byte strings. Never throws for a value.
    std::string encode(const Json& value) const;
};

}  // namespace Orvane::Sereal
