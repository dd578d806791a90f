// The built vanterd, run as root, against panel directories that another
// user owns or can reach into: it refuses them, naming them, and never
// writes through a link he planted; links the administrator made still work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "PanelSupport.hpp"

using VanterdTest::kSchedFile;
using VanterdTest::Panel;

namespace {

constexpr uid_t kNobody = 65534;

void make_dir(const std::string& path, mode_t mode, uid_t owner = 0) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_link(const std::string& path, const std::string& to, uid_t owner) {
    ASSERT_EQ(::symlink(to.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// A scheduler file that does not load: vanterd moves it aside and logs a
// warning, so that each run writes a line into the error log.
void plant_garbage(const std::string& path) { std::ofstream(path) << "\x01garbage{["; }

using VanterdDirs = VanterdTest::PanelTest;

}  // namespace

TEST_F(VanterdDirs, RefusesAQueueDirectoryThatAnotherUserOwns) {
    make_dir(panel / "var/taskqueue", 0700, kNobody);
    auto r = panel.run("\"$V\"\n");
    EXPECT_NE(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.err.find("“/var/orvane/taskqueue”"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("user 65534"), std::string::npos) << r.err;
    EXPECT_TRUE(panel.empty("var/taskqueue"));
}

// Whether /var/orvane is open to everybody or only sticky, a link another
// user made there is never followed: the directory it names stays empty.
TEST_F(VanterdDirs, DoesNotFollowALinkPlantedInAnOpenStateDirectory) {
    struct Case {
        mode_t mode;
        const char* named;  // what the refusal names
    } cases[] = {{0777, "“/var/orvane”"}, {01777, "“/var/orvane/taskqueue”"}};
    for (const auto& c : cases) {
        Panel p;
        make_dir(p / "secret", 0700);
        make_link(p / "var/taskqueue", p / "secret", kNobody);
        ASSERT_EQ(::chmod((p / "var").c_str(), c.mode), 0);
        auto r = p.run("\"$V\"\n");
        EXPECT_NE(r.exit_code(), 0) << std::oct << c.mode << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << std::oct << c.mode << r.err;
        EXPECT_TRUE(p.empty("secret")) << std::oct << c.mode;
    }
}

TEST_F(VanterdDirs, WritesNoErrorLogThroughALinkPlantedInAnOpenProductDirectory) {
    make_dir(panel / "var/taskqueue", 0700);
    plant_garbage(panel / kSchedFile);
    make_dir(panel / "elsewhere", 0755);
    make_link(panel / "prod/logs", panel / "elsewhere", kNobody);
    ASSERT_EQ(::chmod((panel / "prod").c_str(), 0777), 0);
    auto r = panel.run("\"$V\"\n");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_FALSE(panel.exists("elsewhere/error_log"));
    EXPECT_TRUE(panel.empty("elsewhere"));
    // The line goes to standard error, with the reason.
    EXPECT_NE(r.err.find("moved aside"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("“/usr/local/orvane”"), std::string::npos) << r.err;
}

// The administrator keeps the queue and the logs on another disk through
// links of root's own: both are used.
TEST_F(VanterdDirs, FollowsTheAdministratorsLinksForTheQueueAndTheLogs) {
    make_dir(panel / "disk/queue", 0700);
    make_dir(panel / "disk/logs", 0755);
    make_link(panel / "var/taskqueue", panel / "disk/queue", 0);
    make_link(panel / "prod/logs", panel / "disk/logs", 0);
    plant_garbage(panel / "disk/queue/servertasks_sched.json");
    auto r = panel.run("\"$V\"\n");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(panel.entries().size(), 1u) << panel.sched().dump();
    EXPECT_TRUE(std::filesystem::is_symlink(panel / "var/taskqueue"));
    EXPECT_TRUE(panel.exists("disk/queue/servertasks_sched.json"));
    std::string log = OrvaneTest::slurp(panel / "disk/logs/error_log");
    EXPECT_NE(log.find("moved aside"), std::string::npos) << log << r.err;
}
