// A writable handle whose writes call a function with the text written:
// for code that wants to print somewhere that is not a descriptor.
//
//   std::string seen;
//   Orvane::IO::Callback::Write out([&](std::string_view s) { seen += s; });
//   out.printf("{} of {}\n", 1, 2);
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/IO.hpp"

namespace Orvane::IO::Callback {

class Write : public IO::Writer {
public:
    using Callback = std::function<void(std::string_view text)>;

    explicit Write(Callback callback) : callback_(std::move(callback)) {}

    // Put between print's arguments and after each print; none by default.
    std::optional<std::string> output_field_separator;
    std::optional<std::string> output_record_separator;

    // Passes part of `buffer` to the callback: from `offset` (negative
    // counts from the end), at most `length` bytes (all that remains
    // without it). A negative length or an offset outside the buffer
    // throws InvalidParameter. A zero length calls nothing. Returns the
    // bytes passed.
    size_t write(std::string_view buffer, std::optional<long long> length = std::nullopt, long long offset = 0);

    // The arguments joined by the field separator, then the record
    // separator; false when that gave nothing to write.
    bool print(std::string_view data) override { return print(std::vector<std::string_view>{data}); }
    bool print(const std::vector<std::string_view>& parts);
    bool print(std::initializer_list<std::string_view> parts) { return print(std::vector<std::string_view>(parts)); }
    template <class... Args>
    bool printf(fmt::format_string<Args...> format, Args&&... args) {
        return print(fmt::format(format, std::forward<Args>(args)...));
    }

    // There is no descriptor: fileno() is -1 and closing does nothing.
    void close() {}

private:
    Callback callback_;
};

}  // namespace Orvane::IO::Callback
