// Fixtures shared by the network tests: a re-rooted panel whose error log
// can be read back, a private network namespace for a forked child, and
// running the system's `ip` tool for the facts to compare with.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exception.hpp"
#include "core/Json.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "process/SafeRun.hpp"
#include "../support/Child.hpp"

namespace NetTest {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A re-rooted panel with its log directory and a clean logger cache.
struct PanelRoot {
    OrvaneTest::TempDir tmp;
    Orvane::Paths::ScopedTestRoot root{tmp.path()};
    PanelRoot() {
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Logs));
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Var));
        Orvane::Logger::clear_singleton_stash();
        // The default logger keeps its file open: start one for this root.
        Orvane::Debug::logger(Orvane::Logger::create({}));
    }
    ~PanelRoot() { Orvane::Logger::clear_singleton_stash(); }
    std::string error_log() const { return OrvaneTest::slurp(Orvane::Logger::std_log_file()); }
    std::string path(const std::string& rel) const { return tmp / rel; }
};

// The English text of what `f` throws: an exception object's without its
// identifier, another error's what() after "std: ".
inline std::string throw_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Orvane::Exception& e) {
        return e.to_en_string_no_id();
    } catch (const std::exception& e) {
        return std::string("std: ") + e.what();
    }
    return "<no exception>";
}

// Moves the calling (forked) process into a new network namespace; false
// when that is not allowed (not root).
inline bool enter_private_netns() { return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0; }

// Makes every later call of system call `nr` in this (forked) process fail
// with `err`, through a seccomp filter; false when the filter cannot be set.
inline bool fail_syscall_with(int nr, int err) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs /sbin/ip (or another tool) with `args` and returns its standard
// output; throws when it fails, so a fixture step that fails is loud.
inline std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
    auto run = Orvane::SafeRun::Object::run_or_die({.program = program, .args = args});
    return run.stdout();
}
inline std::string ip(const std::vector<std::string>& args) { return run_tool("/sbin/ip", args); }
inline Orvane::Json ip_json(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-j"};
    all.insert(all.end(), args.begin(), args.end());
    return Orvane::Json::parse(ip(all));
}

// Runs `body` in a forked child that first moves into a private network
// namespace; gtest assertions inside count: the child prints them on its
// output and fails, and the test fails with that output.
inline void in_private_netns(const std::function<void()>& body) {
    auto r = OrvaneTest::run_child([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            std::perror("unshare(CLONE_NEWNET)");
            return 2;
        }
        body();
        std::fflush(nullptr);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
}

#define NETTEST_REQUIRE_ROOT()                                                              \
    do {                                                                                    \
        if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";    \
    } while (0)

// The interface with the longest name the kernel takes (15 bytes).
inline const std::string kLongName = "abcdefghijklmn5";

// Inside a private namespace: loopback up; veth0 (up, peer veth1 up) with
// 10.1.0.1/24, 10.1.0.5/24 labelled veth0:1, 198.51.100.7/24 labelled
// veth0:7 and 2001:db8:1::1/64; the 15-byte-named veth (down, peer vpeer2)
// with 192.0.2.10/24 and 2001:db8:2::2/64 of finite lifetime; no
// link-local IPv6 addresses.
inline void build_lab() {
    // No link-local IPv6 addresses: the kernel would add them when the
    // carrier comes up, at a moment of its own, between two listings.
    std::ofstream("/proc/sys/net/ipv6/conf/default/addr_gen_mode") << "1\n";
    ip({"link", "set", "lo", "up"});
    ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
    ip({"link", "add", kLongName, "type", "veth", "peer", "name", "vpeer2"});
    ip({"addr", "add", "10.1.0.1/24", "dev", "veth0"});
    ip({"addr", "add", "10.1.0.5/24", "dev", "veth0", "label", "veth0:1"});
    ip({"addr", "add", "198.51.100.7/24", "dev", "veth0", "label", "veth0:7"});
    ip({"-6", "addr", "add", "2001:db8:1::1/64", "dev", "veth0", "nodad"});
    ip({"addr", "add", "192.0.2.10/24", "dev", kLongName});
    ip({"-6", "addr", "add", "2001:db8:2::2/64", "dev", kLongName, "nodad", "valid_lft", "300", "preferred_lft",
        "200"});
    ip({"link", "set", "veth0", "up"});
    ip({"link", "set", "veth1", "up"});
}

}  // namespace NetTest
