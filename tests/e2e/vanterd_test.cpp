// The built vanterd, run as root in a private mount namespace whose panel
// directories (/var/orvane, /usr/local/orvane) are empty temporary
// directories of the test, and as the unprivileged user.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "../support/Child.hpp"
#include "PanelSupport.hpp"
#include "core/Json.hpp"
#include "taskqueue/Scheduler.hpp"

using Orvane::Json;
using VanterdTest::kSchedFile;
using VanterdTest::Panel;

namespace {

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

using Vanterd = VanterdTest::PanelTest;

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

namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
    return n;
}

// A scheduler file holding one start of the daemon, due in a minute: the
// run's HUP is a duplicate of it and is refused.
void plant_start(const Panel& panel) {
    using Orvane::TaskQueue;
    std::filesystem::create_directories(panel / "var/taskqueue");
    ::chmod((panel / "var/taskqueue").c_str(), 0700);
    TaskQueue::Task start({.cmd = "startvanterd", .id = 1, .nsid = TaskQueue::Scheduler::kNamespace});
    Json doc = Json::array({TaskQueue::Scheduler::kFileTag, TaskQueue::Scheduler::kCacheVersion,
                            Json{{"nextid", 2}, {"waiting_queue", {Json{{"time", now() + 60}, {"task", start.TO_JSON()}}}}}});
    std::ofstream(panel / kSchedFile) << doc.dump();
    ::chmod((panel / kSchedFile).c_str(), 0600);
}

}  // namespace

// As nobody, and as root with only the effective uid dropped: the check is
// on the effective uid.
TEST_F(Vanterd, WithoutAnEffectiveRootUidPrintsTheRootMessageAndTouchesNothing) {
    for (const char* drop : {"--reuid=65534 --regid=65534 --clear-groups", "--euid=65534"}) {
        auto r = panel.run(std::string("setpriv ") + drop + " \"$V\"\n");
        EXPECT_EQ(r.exit_code(), 1) << drop << r.err;
        EXPECT_EQ(r.out, "This command must be run as root: vanterd\n") << drop;
        EXPECT_TRUE(panel.empty("var")) << drop;
        EXPECT_TRUE(panel.empty("prod")) << drop;
    }
}

// One run takes the scheduler's lock once, loads and schedules under it, and
// replaces the file only when the schedule changed.
TEST_F(Vanterd, OneRunLocksOnceAndWritesOnlyWhenTheScheduleChanged) {
    const std::string trace =
        "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o \"$D/trace.$1\" -e trace=link,unlink,rename,fsync,fdatasync \"$V\" "
        "|| exit 20\n";
    auto r = panel.run("run() { " + trace + "}\n\"$V\" || exit 10\nrun override || exit $?\n");
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    const std::string lock = std::string("servertasks_sched.json.lock");
    std::string t = OrvaneTest::slurp(panel / "trace.override");
    EXPECT_EQ(count_of(t, "link(\"") - count_of(t, "unlink(\""), 1u) << t;  // one lock taken
    EXPECT_EQ(count_of(t, "unlink(\"/var/orvane/taskqueue/" + lock + "\")"), 1u) << t;  // and released once
    EXPECT_EQ(count_of(t, "rename("), 1u) << t;
    EXPECT_EQ(count_of(t, "fsync("), 2u) << t;  // the new file and its directory
    ASSERT_EQ(panel.entries().size(), 1u);

    plant_start(panel);
    const std::string before = OrvaneTest::slurp(panel / kSchedFile);
    r = panel.run("run() { " + trace + "}\nrun refused || exit $?\n");
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    t = OrvaneTest::slurp(panel / "trace.refused");
    EXPECT_EQ(count_of(t, "link(\"") - count_of(t, "unlink(\""), 1u) << t;
    EXPECT_EQ(count_of(t, "unlink(\"/var/orvane/taskqueue/" + lock + "\")"), 1u) << t;
    EXPECT_EQ(count_of(t, "rename("), 0u) << t;
    EXPECT_EQ(count_of(t, "fsync("), 0u) << t;
    EXPECT_EQ(OrvaneTest::slurp(panel / kSchedFile), before);
}

// Started with standard output and error closed, the run's files can never
// take descriptors 1 and 2: the warning of a failing directory sync goes to
// /dev/null, never into the new state file.
TEST_F(Vanterd, WithOutputAndErrorClosedAWarningNeverReachesTheStateFile) {
    auto r = panel.run(
        "\"$V\" || exit 10\n"
        "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o \"$D/trace\" -e trace=fsync -e inject=fsync:error=EIO:when=2 "
        "\"$V\" >&- 2>&-\n"
        "echo \"rc=$?\"\n");
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, "rc=0\n") << r.err;
    EXPECT_NE(OrvaneTest::slurp(panel / "trace").find("(INJECTED)"), std::string::npos) << OrvaneTest::slurp(panel / "trace");
    Json e = panel.entries();
    ASSERT_TRUE(e.is_array()) << OrvaneTest::slurp(panel / kSchedFile);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["task"]["_command"], "hupvanterd");
    // The next run loads it as it is: nothing moved aside.
    r = panel.run("\"$V\"\n");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_FALSE(panel.exists(std::string(kSchedFile) + ".broken"));
    EXPECT_EQ(panel.entries().size(), 1u);
}

// A damaged file is read once: moving it aside costs about its size in
// memory and little time, whatever it holds (here NUL bytes, which a JSON
// dump of the text would make six times larger).
TEST_F(Vanterd, LargeGarbageFileIsMovedAsideInBoundedTimeAndMemory) {
    constexpr long kSize = 64L << 20;
    std::filesystem::create_directories(panel / "var/taskqueue");
    ::chmod((panel / "var/taskqueue").c_str(), 0700);
    {
        std::ofstream f(panel / kSchedFile);
        f << "\x01";
    }
    std::filesystem::resize_file(panel / kSchedFile, kSize);
    const auto start = std::chrono::steady_clock::now();
    auto r = panel.run("\"$V\"\n");
    const auto took = std::chrono::steady_clock::now() - start;
    // The peak resident size of the largest process this test reaped (through
    // wait4 in the kernel's accounting): the run's vanterd, as every earlier
    // child of the test is far smaller.
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(std::filesystem::file_size(panel / (std::string(kSchedFile) + ".broken")), static_cast<uintmax_t>(kSize));
    EXPECT_EQ(panel.entries().size(), 1u);
    EXPECT_LT(took, std::chrono::seconds(60));
    // ru_maxrss is in KiB. Reading the file once needs its size; the
    // sanitizer build adds its shadow and its runtime, and the relocated
    // data of the shared libraries it loads (ICU, OpenSSL, libcurl, SQLite,
    // libunbound: the static build touches none of it unless a message is
    // shown). The allowance stays below one more copy of the file, so a
    // fourth copy still fails.
    const long peak = usage.ru_maxrss * 1024L;
    static_assert((40L << 20) < kSize);
    EXPECT_LT(peak, 3 * kSize + (40L << 20)) << "peak resident size " << (peak >> 20) << " MiB for a " << (kSize >> 20) << " MiB file";
}

// A directory planted at the moved-aside name does not stop the queue: the
// damaged file goes to a fresh numbered name.
TEST_F(Vanterd, DirectoryAtTheMovedAsideNameGetsTheDamagedFileAFreshName) {
    std::filesystem::create_directories(panel / "var/taskqueue");
    ::chmod((panel / "var/taskqueue").c_str(), 0700);
    std::filesystem::create_directories(panel / (std::string(kSchedFile) + ".broken/inside"));
    std::ofstream(panel / kSchedFile) << "garbage{";
    auto r = panel.run("\"$V\" && \"$V\"\n");
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(OrvaneTest::slurp(panel / (std::string(kSchedFile) + ".broken.1")), "garbage{");
    EXPECT_TRUE(panel.exists(std::string(kSchedFile) + ".broken/inside"));
    EXPECT_EQ(panel.entries().size(), 1u);
}

// Runs killed at random moments (while they hold the lock, write the
// temporary file or rename it) leave nothing behind once a later run has
// cleaned up: the queue directory holds only the state file.
TEST_F(Vanterd, AfterTwoHundredRunsAThirdOfThemKilledOnlyTheStateFileRemains) {
    std::mt19937 rng(std::random_device{}());
    std::string script = "\"$V\" || exit 10\n";
    int killed = 0;
    for (int i = 0; i < 200; ++i) {
        if (rng() % 3 == 0) {
            char delay[32];
            std::snprintf(delay, sizeof delay, "0.%03u", static_cast<unsigned>(rng() % 40));
            script += "\"$V\" & p=$!; sleep " + std::string(delay) + "; kill -9 $p 2>/dev/null; wait $p\n";
            ++killed;
        } else {
            script += "\"$V\" || echo \"failed $?\"\n";
        }
    }
    script += "\"$V\" || exit 11\n";
    auto r = panel.run(script);
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_EQ(r.out, "") << r.err;
    EXPECT_GT(killed, 40);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(panel / "var/taskqueue"))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"servertasks_sched.json"});
    EXPECT_EQ(panel.entries().size(), 1u);
}
