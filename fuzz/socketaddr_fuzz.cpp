// Socket address unpacking on any bytes: an address of a known family
// unpacks or is refused as too short; a Unix path never reads past the
// bytes given; 4- and 16-byte addresses print as inet_ntop reads them.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include "FuzzSupport.hpp"
#include "net/SocketMicro.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace M = Orvane::Socket::Micro;
    const std::string_view bytes = text_of(data, size);
    M::SocketAddress any;
    if (accepted([&] { any = M::unpack_sockaddr_of_any_type(bytes); })) {
        require(any.family == AF_UNIX || any.family == AF_INET || any.family == AF_INET6, "a known family");
        if (any.family == AF_INET) require(any.address.size() == 4, "four address bytes");
        if (any.family == AF_INET6) require(any.address.size() == 16, "sixteen address bytes");
        if (any.family == AF_UNIX) require(any.path.size() <= bytes.size(), "a path within the bytes");
    }
    accepted([&] { (void)M::unpack_sockaddr_in(bytes); });
    accepted([&] { (void)M::unpack_sockaddr_in6(bytes); });
    std::string path;
    if (accepted([&] { path = Orvane::Socket::UNIX::Micro::unpack_sockaddr_un(bytes); }))
        require(path.size() <= bytes.size(), "a path within the bytes");
    if (size == 4 || size == 16) {
        const int family = size == 4 ? AF_INET : AF_INET6;
        const std::string ours = size == 4 ? M::inet_ntoa(bytes) : M::inet6_ntoa(bytes);
        std::array<unsigned char, 16> back{};
        require(::inet_pton(family, ours.c_str(), back.data()) == 1, "our text is an address");
        require(std::string_view(reinterpret_cast<const char*>(back.data()), size) == bytes, "of the same bytes");
    } else {
        require(!accepted([&] { (void)M::inet_ntoa(bytes); }), "inet_ntoa refuses other lengths");
        require(!accepted([&] { (void)M::inet6_ntoa(bytes); }), "inet6_ntoa refuses other lengths");
    }
    return 0;
}
