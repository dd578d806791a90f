#include "files/FileLookup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/Exception.hpp"
#include "files/LoadFile.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane::FileLookup {

namespace {

constexpr std::string_view kWhite = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(kWhite);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kWhite);
    return s.substr(b, e - b + 1);
}

// The value of `line` when it is a line for `key`.
std::optional<std::string> match(std::string_view line, std::string_view key) {
    size_t start = line.find_first_not_of(kWhite);
    if (start == std::string_view::npos || line[start] == '#') return std::nullopt;
    std::string_view rest = line.substr(start);
    if (rest.starts_with("www.") && rest.substr(4).starts_with(key) && rest.substr(4 + key.size()).starts_with(':'))
        rest.remove_prefix(4);
    if (!rest.starts_with(key) || !rest.substr(key.size()).starts_with(':')) return std::nullopt;
    std::string_view value = rest.substr(key.size() + 1);
    // A comment is white space, "#" and the rest of the line.
    for (size_t i = 1; i < value.size(); ++i) {
        if (value[i] == '#' && kWhite.find(value[i - 1]) != std::string_view::npos) {
            value = value.substr(0, i);
            break;
        }
    }
    return std::string(trim(value));
}

}  // namespace

std::optional<std::string> filelookup(const std::string& path, std::string_view key) {
    if (key.starts_with("www.")) key.remove_prefix(4);
    if (key.empty() || key.find_first_of(std::string_view(":\r\n\0", 4)) != std::string_view::npos)
        throw_exception("InvalidParameter", Json{{"name", "key"}, {"value", std::string(key)}});

    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throw_exception("IO::FileOpenError", Json{{"path", path}, {"mode", "<"}, {"error", errno}});
    }
    std::string buffer;
    for (;;) {
        size_t n;
        try {
            n = LoadFile::ReadFast::read_fast(fd.get(), buffer, MAX_CHUNK, buffer.size());
        } catch (const Exception::SystemCall& e) {
            throw_exception("IO::FileReadError", Json{{"path", path}, {"error", e.get("error")}});
        }
        bool at_end = n == 0;
        size_t start = 0, nl;
        while ((nl = buffer.find('\n', start)) != std::string::npos) {
            if (auto v = match(std::string_view(buffer).substr(start, nl - start), key)) return v;
            start = nl + 1;
        }
        // An incomplete last line waits for the next chunk.
        buffer.erase(0, start);
        if (at_end) return buffer.empty() ? std::nullopt : match(buffer, key);
    }
}

}  // namespace Orvane::FileLookup
