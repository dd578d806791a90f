/*
 * Builds and reads kernel socket addresses as plain byte strings, connects Unix stream sockets,
 * and prints binary IP addresses. The Unix half packs a path with micro_sockaddr_un, whose result
 * connect hands to the kernel with its exact size. The other half reads the family first, then
 * copies the bytes into the matching struct, so input length is checked before any field is read.
 * Malformed IP input ends in bad_address, which throws.
 */
#include "net/SocketMicro.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/Exception.hpp"
#include "core/Logger.hpp"

namespace Orvane::Socket::UNIX::Micro {
namespace {

// A path for messages: the NULs of an abstract name shown as "@", as the
// system's own tools print them.
std::string printable(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\0') c = '@';
    return out;
}

// Appends the two bytes in host order, the form in which the kernel reads the family; no byte swap
// belongs here.
void put_family(std::string& out, uint16_t family) {
    out.append(reinterpret_cast<const char*>(&family), sizeof family);
}

}  // namespace

std::string micro_sockaddr_un(std::string_view path) {
    if (path.size() > MAX_PATH_LENGTH) {
        // The message gives the excess first: a 110-byte path against a maximum of 108 is reported
        // as 2 bytes too long.
        throw_exception("InvalidParameter",
                        "The socket path “[_1]” is longer than the maximum of [_3] bytes by [_2].",
                        {printable(path), std::to_string(path.size() - MAX_PATH_LENGTH),
                         std::to_string(MAX_PATH_LENGTH)},
                        Json{{"name", "path"}, {"value", printable(path)}});
    }
    std::string packed;
    // Room for family, path and a possible NUL: "/run/a" packs into 2 + 6 + 1 = 9 bytes.
    packed.reserve(sizeof(sa_family_t) + path.size() + 1);
    put_family(packed, AF_UNIX);
    packed.append(path);
    // An abstract name is exactly its bytes: a NUL after it would be part of
    // another name. An ordinary path carries its NUL when the field has room
    // (at the full length the kernel takes the field's end as the end).
    if ((path.empty() || path.front() != ABSTRACT_NAMESPACE_MARKER) && path.size() < MAX_PATH_LENGTH)
        packed.push_back('\0');
    return packed;
}

std::string unpack_sockaddr_un(std::string_view packed) {
    // An address of just the family, as an unnamed socket has, gives an empty path; the check also
    // keeps front() below off an empty view.
    if (packed.size() <= sizeof(sa_family_t)) return {};
    std::string_view path = packed.substr(sizeof(sa_family_t));
    if (path.front() == ABSTRACT_NAMESPACE_MARKER) return std::string(path);
    // A path filling the whole field has no NUL; find then gives npos and substr keeps everything.
    return std::string(path.substr(0, path.find('\0')));
}

bool connect(UniqueFd& handle, std::string_view path) {
    // Packing comes first, so a path that is too long throws before the caller's handle is
    // replaced.
    const std::string packed = micro_sockaddr_un(path);
    handle.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!handle) {
        // Logging may change errno, so it is saved here and put back for the caller.
        int err = errno;
        Debug::log_warn(fmt::format("Failed to create a Unix socket: {}", std::strerror(err)));
        errno = err;
        return false;
    }
    int rc = retry_eintr([&] {
        return ::connect(handle.get(), reinterpret_cast<const sockaddr*>(packed.data()),
                         static_cast<socklen_t>(packed.size()));
    });
    // On failure the unconnected socket stays in the handle.
    return rc == 0;
}

}  // namespace Orvane::Socket::UNIX::Micro

namespace Orvane::Socket::Micro {
namespace {

[[noreturn]] void bad_address(std::string_view what) {
    throw_exception("InvalidParameter", Json{{"name", "packed address"}, {"value", std::string(what)}});
}

uint16_t family_of(std::string_view packed) {
    if (packed.size() < sizeof(sa_family_t)) bad_address("shorter than its family field");
    sa_family_t family;
    // The view's bytes may not be aligned for the type, so they are copied out instead of read
    // through a cast pointer.
    std::memcpy(&family, packed.data(), sizeof family);
    return family;
}

template <class Struct>
Struct copy_of(std::string_view packed, const char* name) {
    // Extra bytes after the struct are accepted and ignored; only a short input throws.
    if (packed.size() < sizeof(Struct)) bad_address(fmt::format("too short for {}", name));
    Struct s;
    std::memcpy(&s, packed.data(), sizeof s);
    return s;
}

}  // namespace

SocketAddress unpack_sockaddr_in(std::string_view packed) {
    if (family_of(packed) != AF_INET) bad_address("not of family AF_INET");
    auto in = copy_of<sockaddr_in>(packed, "AF_INET");
    // The port is swapped to host order, while the address keeps its network-order bytes, the form
    // inet_ntoa takes.
    return {.family = AF_INET,
            .port = ntohs(in.sin_port),
            .address = std::string(reinterpret_cast<const char*>(&in.sin_addr), 4)};
}

SocketAddress unpack_sockaddr_in6(std::string_view packed) {
    if (family_of(packed) != AF_INET6) bad_address("not of family AF_INET6");
    auto in6 = copy_of<sockaddr_in6>(packed, "AF_INET6");
    return {.family = AF_INET6,
            .port = ntohs(in6.sin6_port),
            .address = std::string(reinterpret_cast<const char*>(&in6.sin6_addr), 16),
            .flowinfo = ntohl(in6.sin6_flowinfo),
            .scope_id = in6.sin6_scope_id};
}

SocketAddress unpack_sockaddr_of_any_type(std::string_view packed) {
    switch (uint16_t family = family_of(packed)) {
        case AF_UNIX:
            return {.family = AF_UNIX, .path = UNIX::Micro::unpack_sockaddr_un(packed)};
        case AF_INET:
            return unpack_sockaddr_in(packed);
        case AF_INET6:
            return unpack_sockaddr_in6(packed);
        default:
            throw_exception("InvalidParameter", "The socket address family “[_1]” is not supported.",
                            {std::to_string(family)}, Json{{"name", "family"}, {"value", family}});
    }
}

std::string inet_ntoa(std::string_view binary) {
    if (binary.size() != 4) bad_address("an IPv4 address is 4 bytes");
    // Going through unsigned char keeps bytes from 0x80 up positive: 0xC0 prints as 192, not as a
    // sign-extended number.
    auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(binary[i])); };
    return fmt::format("{}.{}.{}.{}", b(0), b(1), b(2), b(3));
}

std::string inet6_ntoa(std::string_view binary) {
    if (binary.size() != 16) bad_address("an IPv6 address is 16 bytes");
    unsigned groups[8];
    // Each group is two bytes, high byte first: 0x20 and 0x01 give 0x2001.
    for (size_t i = 0; i < 8; ++i)
        groups[i] = static_cast<unsigned>(static_cast<unsigned char>(binary[2 * i])) << 8 |
                    static_cast<unsigned char>(binary[2 * i + 1]);
    // The longest run of zero groups, the first of equal ones; one zero
    // group is a run too.
    int best_start = -1, best_len = 0;
    // For 2001:db8:0:0:1:0:0:1 the runs at 2 and 5 both have length 2; the strict comparison keeps
    // the first, giving "2001:db8::1:0:0:1".
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) best_start = i, best_len = j - i;
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own ++i supplies the last step: a run of 2 at index 2 sets i to 3, and
            // the next group is 4.
            i += best_len - 1;
            continue;
        }
        // After "::" the text already ends in a colon, so no third one is added.
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

}  // namespace Orvane::Socket::Micro
