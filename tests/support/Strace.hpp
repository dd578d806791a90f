// Test helper: run a program under strace, for the tests that check the
// order of its system calls from the outside.
//
//   OrvaneTest::Traced t;
//   ASSERT_TRUE(OrvaneTest::run_traced({program, arg}, "openat,fsync", t));
//   EXPECT_LT(t.trace.find("fsync("), t.trace.find("rename"));
//
// strace comes with the test dependencies (scripts/install-deps), so a
// strace that is missing or cannot trace here fails the check with what
// strace said: an order nobody looked at must not pass for one that was
// right.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Child.hpp"

namespace OrvaneTest {

struct Traced {
    int status = -1;     // the program's wait status (strace ends as it did)
    std::string output;  // what the program printed on standard output
    std::string trace;   // strace's log of the traced calls, one call a line

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (size_t at = 0; at < trace.size();) {
            size_t eol = trace.find('\n', at);
            if (eol == std::string::npos) eol = trace.size();
            out.push_back(trace.substr(at, eol - at));
            at = eol + 1;
        }
        return out;
    }
};

// Runs `argv` (argv[0] an absolute path) and every process it starts under
// `strace -f -e trace=<calls>`. Failure, with strace's own messages, when
// strace is missing, could not start the program or could not trace it.
inline ::testing::AssertionResult run_traced(const std::vector<std::string>& argv, const std::string& calls,
                                             Traced& traced) {
    static const std::string strace = "/usr/bin/strace";
    if (::access(strace.c_str(), X_OK) != 0)
        return ::testing::AssertionFailure() << strace << " is missing; scripts/install-deps installs it";
    TempDir dir;
    const std::string log = dir / "trace";
    std::vector<std::string> args = {strace, "-f", "-qq", "-o", log, "-e", "trace=" + calls};
    args.insert(args.end(), argv.begin(), argv.end());
    ChildResult r = run_child([&] {
        std::vector<char*> cargv;
        for (auto& a : args) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        // The leak checker stops the world with ptrace, which a traced
        // process cannot.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        ::execv(strace.c_str(), cargv.data());
        std::fprintf(stderr, "%s: exec: %s\n", strace.c_str(), std::strerror(errno));
        return 127;
    });
    traced.status = r.status;
    traced.output = r.out;
    traced.trace = slurp(log);
    // strace's own complaints start with the name it was run by; the
    // program's do not.
    const std::string said = strace + ": ";
    const bool complained = r.err.rfind(said, 0) == 0 || r.err.find("\n" + said) != std::string::npos;
    if (traced.trace.empty() || complained)
        return ::testing::AssertionFailure() << "strace could not trace " << argv.at(0) << " (wait status "
                                             << r.status << "):\n" << r.err;
    return ::testing::AssertionSuccess();
}

}  // namespace OrvaneTest
