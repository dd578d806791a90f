#include "files/Fcntl.hpp"

#include <fcntl.h>

#include <array>
#include <map>

#include "core/Exception.hpp"
#include "core/Text.hpp"

namespace Orvane::Fcntl {

namespace {

struct Named {
    std::string_view name;
    int value;
};

constexpr std::array<Named, 20> kFlags = {{
    {"O_RDONLY", O_RDONLY},     {"O_WRONLY", O_WRONLY},       {"O_RDWR", O_RDWR},
    {"O_CREAT", O_CREAT},       {"O_EXCL", O_EXCL},           {"O_NOCTTY", O_NOCTTY},
    {"O_TRUNC", O_TRUNC},       {"O_APPEND", O_APPEND},       {"O_NONBLOCK", O_NONBLOCK},
    {"O_NDELAY", O_NDELAY},     {"O_SYNC", O_SYNC},           {"O_DSYNC", O_DSYNC},
    {"O_DIRECTORY", O_DIRECTORY}, {"O_NOFOLLOW", O_NOFOLLOW}, {"O_CLOEXEC", O_CLOEXEC},
    {"O_NOATIME", O_NOATIME},   {"O_PATH", O_PATH},           {"O_TMPFILE", O_TMPFILE},
    {"O_ASYNC", O_ASYNC},       {"O_LARGEFILE", O_LARGEFILE},
}};

int value_of(std::string_view name) {
    for (const Named& n : kFlags)
        if (n.name == name) return n.value;
    throw_exception("InvalidParameter", Json{{"name", "flag"}, {"value", std::string(name)}});
}

}  // namespace

int or_flags(const std::vector<std::string>& names) {
    static std::map<std::vector<std::string>, int> cache;
    if (auto it = cache.find(names); it != cache.end()) return it->second;
    int flags = 0;
    for (const std::string& n : names) flags |= value_of(n);
    cache.emplace(names, flags);
    return flags;
}

int or_flags(std::string_view joined) { return or_flags(Text::split(joined, '|')); }

}  // namespace Orvane::Fcntl
