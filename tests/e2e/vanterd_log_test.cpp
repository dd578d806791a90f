// The built vanterd when its error log cannot be used: whatever sits at the
// log path, a run finishes, releases its locks, and says what it has to say
// on standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "PanelSupport.hpp"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using VanterdLog = VanterdTest::PanelTest;

}  // namespace

// A FIFO planted at the error log, with nobody reading it, while the run
// has a warning to log (it takes over the lock of a process that ended)
// and holds the scheduler's lock as it does.
TEST_F(VanterdLog, AFifoAtTheErrorLogNeitherHangsTheRunNorKeepsTheLock) {
    const std::string lock = std::string(VanterdTest::kSchedFile) + ".lock";
    auto t0 = std::chrono::steady_clock::now();
    auto r = panel.run(
        "mkdir -p -m 0700 /var/orvane/taskqueue\n"
        "mkdir -p -m 0700 /usr/local/orvane/logs\n"
        "/bin/true & wait $!\n"
        "dead=$!\n"
        "printf '%s\\nvanterd\\n' \"$dead\" > /var/orvane/taskqueue/servertasks_sched.json.lock\n"
        "mkfifo -m 0600 /usr/local/orvane/logs/error_log\n"
        "echo \"dead=$dead\"\n"
        // A hung run is killed, so that the test reports it instead of waiting.
        "timeout -s KILL 60 \"$V\" </dev/null\n"
        "rc=$?\n"
        "[ -p /usr/local/orvane/logs/error_log ] || exit 90\n"
        "exit $rc\n");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_LT(took, 30.0);
    EXPECT_FALSE(panel.exists(lock));
    // The warning about the take-over reached standard error, stamped as a
    // log line, naming the ended process.
    std::string dead = r.out.substr(r.out.find("dead=") + 5);
    dead = dead.substr(0, dead.find('\n'));
    EXPECT_TRUE(contains(r.err, "] warn [vanterd] ")) << r.err;
    EXPECT_TRUE(contains(r.err, "took over the lock file")) << r.err;
    EXPECT_TRUE(contains(r.err, "of the ended process " + dead + " (vanterd)")) << r.err;
    // The run did its work.
    EXPECT_EQ(panel.entries().size(), 1u) << panel.sched().dump();
}
