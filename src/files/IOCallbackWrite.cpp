/*
 * Cuts the wanted range out of a buffer and hands it to the stored callback in one call. print
 * joins its parts and separators into one string first, so each print reaches the callback at most
 * once.
 */
#include "files/IOCallbackWrite.hpp"

#include "core/Exception.hpp"

namespace Orvane::IO::Callback {

size_t Write::write(std::string_view buffer, std::optional<long long> length, long long offset) {
    const long long size = static_cast<long long>(buffer.size());
    if (length && *length < 0) throw_exception("InvalidParameter", Json{{"name", "length"}, {"value", *length}});
    // For 5 bytes, offset -2 starts at 3; offset 5 is allowed and passes nothing; -6 becomes -1
    // and throws.
    const long long start = offset < 0 ? size + offset : offset;
    if (start < 0 || start > size) throw_exception("InvalidParameter", Json{{"name", "offset"}, {"value", offset}});
    long long count = size - start;
    if (length && *length < count) count = *length;
    if (count == 0) return 0;
    callback_(buffer.substr(static_cast<size_t>(start), static_cast<size_t>(count)));
    return static_cast<size_t>(count);
}

bool Write::print(const std::vector<std::string_view>& parts) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 && output_field_separator) text += *output_field_separator;
        text += parts[i];
    }
    if (output_record_separator) text += *output_record_separator;
    return write(text) > 0;
}

}  // namespace Orvane::IO::Callback
