// Fixed-layout binary records: a list of named fields, each of a fixed-size
// integer kind, packed back to back without padding.
//
//   Orvane::Pack rec({"len", Orvane::Pack::Template::PACK_TEMPLATE_BE16,
//                     "id", Orvane::Pack::Template::PACK_TEMPLATE_BE32});
//   rec.size_of();                                  // 6
//   std::string bytes = rec.pack_from_hashref({{"len", 2}, {"id", 7}});
//   Json fields = rec.unpack_to_hashref(bytes);     // {"id": 7, "len": 2}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"

namespace Orvane {

class Pack {
public:
    struct Template {
        static constexpr size_t U8_BYTES_LENGTH = 1;
        static constexpr size_t U16_BYTES_LENGTH = 2;
        static constexpr size_t U32_BYTES_LENGTH = 4;
        // Unsigned, host byte order.
        static constexpr const char* PACK_TEMPLATE_U8 = "C";
        static constexpr const char* PACK_TEMPLATE_U16 = "S";
        static constexpr const char* PACK_TEMPLATE_U32 = "L";
        // Unsigned, big-endian.
        static constexpr const char* PACK_TEMPLATE_BE16 = "n";
        static constexpr const char* PACK_TEMPLATE_BE32 = "N";
        // The host's C int, unsigned int and unsigned long.
        static constexpr const char* PACK_TEMPLATE_INT = "i";
        static constexpr const char* PACK_TEMPLATE_UNSIGNED_INT = "I";
        static constexpr const char* PACK_TEMPLATE_UNSIGNED_LONG = "L!";
    };

    // `template_list` alternates field name and field template. Throws
    // PlainError for an odd length or a template that is none of the above.
    explicit Pack(const std::vector<std::string>& template_list);

    const std::vector<std::string>& keys() const { return keys_; }
    const std::string& template_str() const { return template_str_; }

    // A map of each field name to its value. A buffer too short for a field
    // leaves that field (and the ones after it) null; extra bytes are ignored.
    Json unpack_to_hashref(std::string_view buffer) const;
    // The map's values in field order; a missing or null value packs as 0,
    // other values are truncated to the field's width.
    std::string pack_from_hashref(const Json& map) const;
    // The record size in bytes; computed on first request.
    size_t size_of() const;
    // A zero-filled record of size_of() bytes.
    std::string malloc() const;

private:
    enum class Kind { U8, U16, U32, BE16, BE32, Int, UInt, ULong };
    static Kind kind_of(std::string_view tmpl);
    static size_t width(Kind k);

    std::vector<std::string> keys_;
    std::vector<Kind> kinds_;
    std::string template_str_;
    mutable std::optional<size_t> sizeof_;
};

}  // namespace Orvane
