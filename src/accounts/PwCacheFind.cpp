#include <unistd.h>

#include <cerrno>
#include <string>

#include "accounts/PwCache.hpp"
#include "core/Text.hpp"

namespace Orvane::PwCache::Find {

namespace {
void lower_in_place(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Whether the match of `needle` at `at` in `data` is field `field` of its line.
bool is_the_field(std::string_view data, size_t at, size_t needle_len, int field) {
    const size_t line_start = at == 0 ? 0 : data.rfind('\n', at - 1) + 1;
    size_t seps = 0;
    for (size_t i = line_start; i < at; ++i)
        if (data[i] == ':') ++seps;
    // The needle begins with its leading separator for fields after the first.
    const size_t wanted = static_cast<size_t>(field) - (field > 0 ? 1 : 0);
    if (field == 0) return at == line_start;
    if (seps != wanted) return false;
    const size_t end = at + needle_len;
    return end == data.size() || data[end] == ':' || data[end] == '\n';
}
}  // namespace

bool has_forbidden_character(std::string_view value) {
    return value.find_first_of(std::string_view(":\n\r/\0", 5)) != std::string_view::npos;
}

std::optional<std::vector<std::string>> field_with_value_in_pw_file(int fd, int field, std::string_view value,
                                                                    bool lowercase) {
    if (has_forbidden_character(value) || field < 0) return std::nullopt;
    std::string needle = field == 0 ? std::string(value) + ":" : ":" + std::string(value);
    if (lowercase) lower_in_place(needle);
    std::string buf;
    size_t searched = 0;  // complete lines before this offset were searched
    bool eof = false;
    while (!eof) {
        const size_t old = buf.size();
        buf.resize(old + PW_CHUNK_SIZE);
        ssize_t n;
        do {
            n = ::read(fd, buf.data() + old, PW_CHUNK_SIZE);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::nullopt;
        buf.resize(old + static_cast<size_t>(n));
        if (n == 0) eof = true;
        // Only whole lines, unless the file ended without a final newline.
        size_t limit = eof ? buf.size() : buf.rfind('\n');
        if (limit == std::string::npos || limit < searched) continue;
        if (!eof) ++limit;
        std::string hay = buf.substr(searched, limit - searched);
        if (lowercase) lower_in_place(hay);
        const std::string_view data(hay);
        for (size_t at = data.find(needle); at != std::string_view::npos; at = data.find(needle, at + 1)) {
            if (!is_the_field(data, at, needle.size(), field)) continue;
            const size_t line_start = at == 0 ? 0 : data.rfind('\n', at - 1) + 1;
            size_t line_end = data.find('\n', at);
            if (line_end == std::string_view::npos) line_end = data.size();
            // The fields as the file has them (not lower-cased).
            const std::string_view original = std::string_view(buf).substr(searched + line_start, line_end - line_start);
            return Orvane::Text::split(original, ':', Orvane::Text::KeepEmpty::Yes);
        }
        searched = limit;
    }
    return std::nullopt;
}

}  // namespace Orvane::PwCache::Find
