// The built vanterd, run as root in a private mount namespace whose panel
// directories (/var/orvane, /usr/local/orvane) are empty temporary
// directories of the test, and as the unprivileged user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../support/Child.hpp"
#include "PanelTestSupport.hpp"
#include "core/Json.hpp"

using Orvane::Json;

namespace {

using PanelTest::kSchedFile;

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

using Vanterd = PanelTest::RootPanelTest;

}  // namespace

TEST_F(Vanterd, SchedulesOneHupDueFiveSecondsLaterAndASecondRunKeepsOne) {
    const int64_t start = now();
    auto r = panel.run("\"$V\" || exit $?\n\"$V\" ignored --arguments\n");
    const int64_t end = now();
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    Json e = panel.entries();
    ASSERT_TRUE(e.is_array()) << panel.sched().dump();
    ASSERT_EQ(e.size(), 1u) << e.dump();
    EXPECT_EQ(e[0]["task"]["_command"], "hupvanterd");
    EXPECT_EQ(e[0]["task"]["_argstring"], "");
    EXPECT_GE(e[0]["time"].get<int64_t>(), start + 5);
    EXPECT_LE(e[0]["time"].get<int64_t>(), end + 5);
    EXPECT_FALSE(panel.exists(std::string(kSchedFile) + ".lock"));
    EXPECT_EQ(mode_of(panel / "var/taskqueue"), 0700);
    EXPECT_EQ(mode_of(panel / kSchedFile), 0600);
    // The queue's own file is a different one.
    EXPECT_FALSE(panel.exists("var/taskqueue/servertasks.json"));
}

TEST_F(Vanterd, SixtyFourRunsAtOnceAllSucceedAndLeaveOneEntry) {
    auto r = panel.run(
        "for i in $(seq 64); do ( \"$V\"; echo \"rc=$?\" >> \"$D/rcs\" ) & done\n"
        "wait\n");
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::string rcs = OrvaneTest::slurp(panel / "rcs");
    size_t ok = 0;
    for (size_t pos = 0; (pos = rcs.find("rc=0\n", pos)) != std::string::npos; pos += 5) ++ok;
    EXPECT_EQ(ok, 64u) << rcs << r.err;
    ASSERT_TRUE(panel.sched().is_array());
    EXPECT_EQ(panel.entries().size(), 1u);
    EXPECT_FALSE(panel.exists(std::string(kSchedFile) + ".lock"));
    for (const auto& entry : std::filesystem::directory_iterator(panel / "var/taskqueue"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(Vanterd, DrainMovesTheTaskWhenDueAndRunsItOnce) {
    auto r = panel.run(
        "\"$V\" || exit 10\n"
        "\"$DRAIN\" --record \"$D/record\" --wait 0 || exit 11\n"
        "\"$DRAIN\" --record \"$D/record\" --wait 15 || exit 12\n"
        "\"$DRAIN\" --record \"$D/record\" --wait 0 || exit 13\n");
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_EQ(r.out, "moved 0 started 0\nmoved 1 started 1\nmoved 0 started 0\n");
    std::string record = OrvaneTest::slurp(panel / "record");
    EXPECT_EQ(record.rfind("hup ", 0), 0u) << record;
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;
    EXPECT_EQ(panel.entries().size(), 0u);
    Json queue = Json::parse(OrvaneTest::slurp(panel / "var/taskqueue/servertasks.json"), nullptr, false);
    ASSERT_TRUE(queue.is_array());
    EXPECT_EQ(queue[2]["waiting_queue"].size(), 0u);
    EXPECT_EQ(queue[2]["processing_queue"].size(), 0u);
}

TEST_F(Vanterd, GarbageSchedulerFileIsMovedAsideWithAWarning) {
    std::filesystem::create_directories(panel / "var/taskqueue");
    std::filesystem::create_directories(panel / "prod/logs");
    for (const char* content : {"\x01garbage{[", R"(["foreign tag","1",{}])"}) {
        std::ofstream(panel / kSchedFile) << content;
        auto r = panel.run("\"$V\"\n");
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(OrvaneTest::slurp(panel / (std::string(kSchedFile) + ".broken")), content);
        EXPECT_EQ(panel.entries().size(), 1u);
        std::string log = OrvaneTest::slurp(panel / "prod/logs/error_log");
        EXPECT_NE(log.find("moved aside"), std::string::npos) << log << r.err;
    }
}

TEST_F(Vanterd, AsNobodyPrintsTheRootMessageAndTouchesNothing) {
    auto r = panel.run("setpriv --reuid=65534 --regid=65534 --clear-groups \"$V\"\n");
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_EQ(r.out, "This command must be run as root: vanterd\n");
    EXPECT_TRUE(panel.empty("var"));
    EXPECT_TRUE(panel.empty("prod"));
}
