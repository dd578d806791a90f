#include "process/Syscall.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "process/BinCheck.hpp"

#include "../support/Child.hpp"

using Orvane::Exception;

TEST(Syscall, NamesMapToTheX86_64Numbers) {
    using Orvane::Syscall::name_to_number;
    struct Case {
        const char* name;
        long number;
    } cases[] = {{"setresuid", 117}, {"setresgid", 119}, {"setgroups", 116}, {"getrandom", 318},
                 {"uname", 63},      {"pidfd_open", 434}, {"close_range", 436}};
    for (const auto& c : cases) EXPECT_EQ(name_to_number(c.name), c.number) << c.name;
    EXPECT_THROW(name_to_number("no_such_call"), Exception::InvalidParameter);
    EXPECT_THROW(name_to_number(""), Exception::InvalidParameter);
}

TEST(Syscall, CallsReturnResultsAndThrowFailuresWithTheirErrno) {
    using Orvane::Syscall::syscall;
    EXPECT_EQ(syscall("getpid"), ::getpid());
    EXPECT_EQ(syscall("gettid"), ::gettid());
    EXPECT_EQ(syscall("geteuid"), static_cast<long>(::geteuid()));
    errno = 1234;
    try {
        syscall("pidfd_open", {-1, 0});
        ADD_FAILURE() << "pidfd_open(-1) succeeded";
    } catch (const Exception::SystemCall& e) {
        EXPECT_EQ(e.get("name"), "pidfd_open");
        EXPECT_EQ(e.get("error"), EINVAL);
        EXPECT_EQ(e.get("arguments"), Orvane::Json::array({-1, 0}));
    }
    EXPECT_EQ(errno, 1234);  // the caller's errno is kept
    EXPECT_THROW(syscall("getpid", {1, 2, 3, 4, 5, 6, 7}), Exception::InvalidParameter);
}

TEST(BinCheck, AnswersItsTwoRequestsAndNothingElse) {
    using OrvaneTest::run_child;
    OrvaneTest::TempDir dir;
    EXPECT_FALSE(Orvane::BinCheck::process("--help"));
    EXPECT_EQ(Orvane::BinCheck::built_libc_version(), Orvane::BinCheck::running_libc_version());
    auto answer = [](const char* word) {
        return run_child([word] {
            Orvane::BinCheck::process(word);
            return 51;  // process must not return for its words
        });
    };
    auto check = answer("bincheck");
    EXPECT_EQ(check.exit_code(), 0) << check.err;
    EXPECT_NE(check.out.find("succeeded"), std::string::npos) << check.out;

    // The real status file gives a positive figure; a prepared one its own.
    auto real = answer("basemem");
    EXPECT_EQ(real.exit_code(), 0) << real.err;
    EXPECT_GT(std::atol(real.out.c_str()), 0) << real.out;
    Orvane::Paths::ScopedTestRoot root(dir.path());
    std::filesystem::create_directories(dir / "proc/self");
    std::ofstream(dir / "proc/self/status") << "Name:\tx\nVmPeak:\t  9999 kB\nVmRSS:\t    1234 kB\nVmData:\t 5 kB\n";
    auto fake = answer("basemem");
    EXPECT_EQ(fake.exit_code(), 0) << fake.err;
    EXPECT_EQ(fake.out, "1234\n");
}
