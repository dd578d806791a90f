/*
 * Checks the reader of the kernel's identity and the host-name lookup, which tries a fully
 * qualified node name, then a fallback function, then the host-name file. Both keep their answer
 * until told to look again, so the tests that rename the node do it in a child with its own UTS
 * namespace and compare the child's exit code or output in the parent. Those parts need root and
 * are skipped without it.
 */
#include "os/Hostname.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/Paths.hpp"
#include "os/Uname.hpp"

#include "../support/Child.hpp"

namespace Host = Orvane::Sys::Hostname;
namespace Uname = Orvane::Sys::Uname;
using OrvaneTest::run_child;

namespace {

// Gives the child a UTS namespace of its own, so that it can set the node
// name without touching the machine's.
void own_node_name(const std::string& name) {
    // This has to succeed before sethostname is called; otherwise root would rename the machine
    // itself.
    if (::unshare(CLONE_NEWUTS) != 0) throw std::runtime_error("unshare(CLONE_NEWUTS) failed");
    if (::sethostname(name.data(), name.size()) != 0) throw std::runtime_error("sethostname failed");
    // Names read before the change may still be cached, so both caches are dropped once the new
    // name is in place.
    Uname::clearcache();
    Host::clearcache();
}

std::string show(const std::optional<std::string>& v) { return v ? *v : "(none)"; }

}  // namespace

TEST(Uname, ReportsTheKernelsIdentityAndReadsItAgainAfterClearcache) {
    const auto& u = Uname::get_uname_cached();
    struct utsname real {};
    ASSERT_EQ(::uname(&real), 0);
    EXPECT_EQ(u.sysname, "Linux");
    // The machine type is written out, so the test expects to run on x86_64.
    EXPECT_EQ(u.machine, "x86_64");
    EXPECT_EQ(u.release, real.release);
    EXPECT_EQ(u.nodename, real.nodename);
    EXPECT_EQ(u.domainname, real.domainname);
    // The skip comes after the comparisons with uname(2), which therefore run for an ordinary user
    // too.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
    auto r = run_child([] {
        // Fills the cache with the old name. Without this call the check for a cached value would
        // read the new name and return 11. The codes tell the failures apart: 10 setup, 11 cache
        // not kept, 12 cache not cleared.
        Uname::get_uname_cached();
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("renamed", 7) != 0) return 10;
        if (Uname::get_uname_cached().nodename == "renamed") return 11;  // must still be cached
        Uname::clearcache();
        return Uname::get_uname_cached().nodename == "renamed" ? 0 : 12;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST(Hostname, TakesAFullyQualifiedNodeNameElseTheFallbackElseTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
    OrvaneTest::TempDir dir;
    struct Case {
        const char* what;
        std::string node;
        std::optional<std::string> file;  // first line of the host-name file
        int fallback;                     // 0 none, 1 gives a name, 2 throws, 3 gives nothing
        std::string expected;             // "(none)" when nothing
        std::string short_name;
    } cases[] = {
        {"qualified node name", "Web1.Example.COM", "ignored.example.org", 1, "web1.example.com", "web1"},
        {"single label goes to the fallback", "web1", "ignored.example.org", 1, "fallback.example.net", "fallback"},
        {"a failing fallback is ignored", "web1", "  File-Host.Example.org \t\nsecond.line\n", 2,
         "file-host.example.org", "file-host"},
        {"a fallback without a name", "web1", "file.example.org", 3, "file.example.org", "file"},
        {"single-label file", "web1", "solo\n", 0, "solo", "solo"},
        {"nothing anywhere", "web1", std::nullopt, 0, "(none)", ""},
        {"an empty file", "web1", "\n", 0, "(none)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The directory is shared by the rows, so a file written for the previous row must not be
        // found by one that expects none.
        std::filesystem::remove_all(dir / "etc");
        if (c.file) {
            std::filesystem::create_directories(dir / "etc");
            std::ofstream(dir / "etc/hostname") << *c.file;
        }
        // Each row gets its own child, so its fallback, node name and cached host name end with
        // that child. In the failing-fallback row web1 has no dot and the fallback throws, so the
        // file's first line is taken, trimmed and put in lower case: file-host.example.org, with
        // file-host as the short name.
        auto r = run_child([&] {
            Orvane::Paths::ScopedTestRoot root(dir.path());
            own_node_name(c.node);
            if (c.fallback == 1) Host::set_fallback([] { return std::optional<std::string>("Fallback.Example.NET"); });
            if (c.fallback == 2) Host::set_fallback([]() -> std::optional<std::string> { throw std::runtime_error("x"); });
            if (c.fallback == 3) Host::set_fallback([] { return std::optional<std::string>(); });
            // The name is read through Orvane::Hostname while the fallback was set through
            // Orvane::Sys::Hostname, so the row with a working fallback passes only if the first
            // consults the second.
            std::printf("%s|%s\n", show(Orvane::Hostname::gethostname()).c_str(),
                        Orvane::Hostname::shorthostname().c_str());
            return 0;
        });
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, c.expected + "|" + c.short_name + "\n");
    }
}

TEST(Hostname, KeepsTheNameUntilAskedToLookAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
    auto r = run_child([] {
        own_node_name("first.example.com");
        std::string a = show(Host::gethostname());
        // sethostname takes a length and needs no terminating zero; 18 is the length of the new
        // name.
        if (::sethostname("second.example.com", 18) != 0) return 10;
        std::string b = show(Host::gethostname());
        // Passing true reads the name again and also replaces the kept one, which the plain call
        // after it shows. The call before it still gives the first name.
        std::string c = show(Host::gethostname(true));
        std::string d = show(Host::gethostname());
        std::printf("%s %s %s %s\n", a.c_str(), b.c_str(), c.c_str(), d.c_str());
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, "first.example.com first.example.com second.example.com second.example.com\n");
}
