#include "net/SocketMicro.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "NetTestSupport.hpp"
#include "core/Exception.hpp"

namespace Unix = Orvane::Socket::UNIX::Micro;
namespace Micro = Orvane::Socket::Micro;
using Orvane::UniqueFd;
using namespace std::string_literals;

namespace {

// A Unix stream listener bound to exactly the packed address of `path`.
UniqueFd unix_listener(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::string packed = Unix::micro_sockaddr_un(path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(packed.data()), packed.size()) != 0 ||
        ::listen(fd.get(), 4) != 0)
        return UniqueFd();
    return fd;
}

std::string sockname(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return std::string(reinterpret_cast<const char*>(&ss), len);
}

}  // namespace

TEST(UnixSocketAddress, PacksToTheKernelLayoutAndUnpacksBack) {
    struct Case {
        std::string path;
        size_t packed_size;
    } cases[] = {
        {"/run/x.sock", 2 + 11 + 1},
        // Abstract names are their exact bytes, inner and trailing NULs too.
        {"\0panel"s, 2 + 6},
        {"\0a\0b\0\0"s, 2 + 6},
        // At the field's full length there is no room for the NUL.
        {"/" + std::string(Unix::MAX_PATH_LENGTH - 1, 'p'), 2 + 108},
    };
    for (const auto& c : cases) {
        std::string packed = Unix::micro_sockaddr_un(c.path);
        EXPECT_EQ(packed.size(), c.packed_size) << c.path;
        sa_family_t family;
        std::memcpy(&family, packed.data(), 2);
        EXPECT_EQ(family, AF_UNIX);
        EXPECT_EQ(Unix::unpack_sockaddr_un(packed), c.path);
        auto any = Micro::unpack_sockaddr_of_any_type(packed);
        EXPECT_EQ(any.family, AF_UNIX);
        EXPECT_EQ(any.path, c.path);
    }
}

TEST(UnixSocketAddress, APathOneByteOverTheMaximumThrowsWithTheExcess) {
    EXPECT_EQ(Unix::MAX_PATH_LENGTH, 108u);
    std::string path = "/" + std::string(108, 'q');
    EXPECT_EQ(NetTest::throw_text([&] { Unix::micro_sockaddr_un(path); }),
              "The socket path “" + path + "” is longer than the maximum of 108 bytes by 1.");
    UniqueFd fd;
    EXPECT_THROW(Unix::connect(fd, path), Orvane::Exception::InvalidParameter);
    EXPECT_FALSE(fd.valid());
}

TEST(UnixSocketConnect, ReachesAListenerOnAFilePathAndOnTheFullLengthPath) {
    OrvaneTest::TempDir tmp;
    std::string shortpath = tmp / "s.sock";
    // A path of exactly the field's size: the kernel must take it without a NUL.
    std::string longpath = tmp / "";
    longpath += std::string(Unix::MAX_PATH_LENGTH - longpath.size(), 'L');
    ASSERT_EQ(longpath.size(), Unix::MAX_PATH_LENGTH);
    for (const auto& path : {shortpath, longpath}) {
        UniqueFd listener = unix_listener(path);
        ASSERT_TRUE(listener.valid()) << path << ": " << std::strerror(errno);
        UniqueFd client;
        ASSERT_TRUE(Unix::connect(client, path)) << std::strerror(errno);
        UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(peer.valid());
        ASSERT_EQ(::write(client.get(), "hi", 2), 2);
        char buf[2];
        ASSERT_EQ(::read(peer.get(), buf, 2), 2);
        EXPECT_EQ(Unix::unpack_sockaddr_un(sockname(listener.get())), path);
    }
}

TEST(UnixSocketConnect, AnAbstractNameIsReachedByItsExactBytes) {
    // Padding the address to the whole structure would name "\0name\0\0...",
    // another socket: the connect would be refused.
    std::string name = "\0orvane-test-"s + std::to_string(::getpid());
    UniqueFd listener = unix_listener(name);
    ASSERT_TRUE(listener.valid()) << std::strerror(errno);
    EXPECT_EQ(Unix::unpack_sockaddr_un(sockname(listener.get())), name);
    UniqueFd client;
    EXPECT_TRUE(Unix::connect(client, name)) << std::strerror(errno);
    UniqueFd other;
    errno = 0;
    EXPECT_FALSE(Unix::connect(other, name + "x"));
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(UnixSocketConnect, AMissingSocketFileGivesFalseWithItsErrno) {
    OrvaneTest::TempDir tmp;
    UniqueFd fd;
    errno = 0;
    EXPECT_FALSE(Unix::connect(fd, tmp / "none.sock"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(UnixSocketConnect, ASocketThatCannotBeMadeReturnsItsOwnErrnoAndWarns) {
    auto r = OrvaneTest::run_child([] {
        NetTest::PanelRoot root;
        // socket() fails with EACCES in this child. A connect tried on the
        // bad handle would report EBADF instead.
        if (!NetTest::fail_syscall_with(__NR_socket, EACCES)) return 3;
        UniqueFd fd;
        errno = 0;
        bool ok = Unix::connect(fd, "/nonexistent.sock");
        int err = errno;
        if (ok || err != EACCES || fd.valid()) {
            std::fprintf(stderr, "ok=%d err=%s valid=%d\n", ok, std::strerror(err), fd.valid());
            return 1;
        }
        std::string log = root.error_log();
        if (!NetTest::contains(log, "Failed to create a Unix socket: Permission denied")) {
            std::fputs(log.c_str(), stderr);
            return 2;
        }
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST(SocketAddress, UnpacksTheAddressesOfRealTcpSockets) {
    // IPv4 on loopback.
    UniqueFd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(v4.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    std::string packed4 = sockname(v4.get());
    auto a4 = Micro::unpack_sockaddr_of_any_type(packed4);
    EXPECT_EQ(a4.family, AF_INET);
    EXPECT_NE(a4.port, 0);
    EXPECT_EQ(Micro::inet_ntoa(a4.address), "127.0.0.1");
    EXPECT_EQ(Micro::unpack_sockaddr_in(packed4), a4);

    UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    if (::bind(v6.get(), reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) != 0)
        GTEST_SKIP() << "no IPv6 loopback: " << std::strerror(errno);
    std::string packed6 = sockname(v6.get());
    auto a6 = Micro::unpack_sockaddr_of_any_type(packed6);
    EXPECT_EQ(a6.family, AF_INET6);
    EXPECT_NE(a6.port, 0);
    EXPECT_EQ(Micro::inet6_ntoa(a6.address), "::1");
    EXPECT_EQ(a6.flowinfo, 0u);
    EXPECT_EQ(a6.scope_id, 0u);
    EXPECT_EQ(Micro::unpack_sockaddr_in6(packed6), a6);
}

TEST(SocketAddress, IPv6FieldsComeInOrderAndInHostByteOrder) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(8443);
    sin6.sin6_flowinfo = htonl(0x12345);
    sin6.sin6_scope_id = 7;
    ::inet_pton(AF_INET6, "fe80::1", &sin6.sin6_addr);
    auto a = Micro::unpack_sockaddr_of_any_type(std::string(reinterpret_cast<const char*>(&sin6), sizeof sin6));
    EXPECT_EQ(a, (Micro::SocketAddress{.family = 10,
                                       .port = 8443,
                                       .address = std::string(reinterpret_cast<const char*>(&sin6.sin6_addr), 16),
                                       .flowinfo = 0x12345,
                                       .scope_id = 7}));
}

TEST(SocketAddress, OtherFamiliesAndShortAddressesAreRefused) {
    sa_family_t netlink = AF_NETLINK;
    std::string packed(reinterpret_cast<const char*>(&netlink), 2);
    packed.append(10, '\0');
    EXPECT_EQ(NetTest::throw_text([&] { Micro::unpack_sockaddr_of_any_type(packed); }),
              "The socket address family “16” is not supported.");
    sa_family_t inet = AF_INET;
    std::string short4(reinterpret_cast<const char*>(&inet), 2);
    EXPECT_THROW(Micro::unpack_sockaddr_of_any_type(short4 + "ab"), Orvane::Exception::InvalidParameter);
    EXPECT_THROW(Micro::unpack_sockaddr_in6(short4 + std::string(30, '\0')), Orvane::Exception::InvalidParameter);
    EXPECT_THROW(Micro::unpack_sockaddr_of_any_type("x"), Orvane::Exception::InvalidParameter);
}

TEST(InetNtoa, WritesAddressesAsText) {
    auto bin6 = [](const char* text) {
        in6_addr a{};
        ::inet_pton(AF_INET6, text, &a);
        return std::string(reinterpret_cast<const char*>(&a), 16);
    };
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"::1", "::1"},
        {"::", "::"},
        // Two runs of two: the first is compressed, the second written out.
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
        // A longer later run wins over an earlier one.
        {"1:0:0:2:0:0:0:4", "1:0:0:2::4"},
        // A single zero group is a run too, at the start, in the middle and at the end.
        {"0:1:2:3:4:5:6:7", "::1:2:3:4:5:6:7"},
        {"1:2:3:0:5:6:7:8", "1:2:3::5:6:7:8"},
        {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7::"},
        {"2001:DB8:ABCD:12:FFFF:1:2:3", "2001:db8:abcd:12:ffff:1:2:3"},
        {"fe80::", "fe80::"},
    };
    for (const auto& c : cases) EXPECT_EQ(Micro::inet6_ntoa(bin6(c.in)), c.out) << c.in;
    EXPECT_EQ(Micro::inet_ntoa("\xc0\x00\x02\xff"s), "192.0.2.255");
    EXPECT_THROW(Micro::inet_ntoa("abc"), Orvane::Exception::InvalidParameter);
    EXPECT_THROW(Micro::inet6_ntoa(std::string(15, '\0')), Orvane::Exception::InvalidParameter);
}
