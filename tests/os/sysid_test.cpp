/*
 * Runs the wrappers for user, group and supplementary ids in a child process, where each failed
 * step returns its own number, since the ids given up there cannot be regained.
 */
#include "os/SysId.hpp"

#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "core/Exception.hpp"

#include "../support/Child.hpp"

using OrvaneTest::run_child;

TEST(SysId, SetsExactlyTheGivenIdsAndThrowsFailuresWithTheirArguments) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto r = run_child([] {
        namespace Id = Orvane::Sys::Id;
        Id::setgroups({4243, 4244});
        if (Id::getgroups() != std::vector<gid_t>{4243, 4244}) return 10;
        Id::setgroups({});
        if (!Id::getgroups().empty()) return 11;
        // Three different ids would show a mix-up of real, effective and saved. The groups are set
        // before the user ids, because afterwards the process no longer has the right to change
        // them.
        Id::setresgid(4243, 4244, 4245);
        gid_t rg, eg, sg;
        ::getresgid(&rg, &eg, &sg);
        if (rg != 4243 || eg != 4244 || sg != 4245) return 12;
        Id::setresuid(4242, 4242, 4242);
        try {
            // Unprivileged now: regaining root fails and says with what.
            Id::setresuid(0, 0, 0);
            return 13;
        } catch (const Orvane::Exception::SystemCall& e) {
            if (e.get("name") != "setresuid" || e.get("error") != EPERM ||
                e.get("arguments") != Orvane::Json::array({0, 0, 0}))
                return 14;
        }
        try {
            Id::setgroups({0});
            return 15;
        } catch (const Orvane::Exception::SystemCall& e) {
            if (e.get("name") != "setgroups" || e.get("error") != EPERM) return 16;
        }
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}
