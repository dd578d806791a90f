// The harness of the end-to-end tests of the built vanterd: a fresh panel
// whose directories (/var/orvane, /usr/local/orvane) are temporary
// directories of the test, bind-mounted in a private mount namespace for the
// commands of one run.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../support/Child.hpp"
#include "core/Json.hpp"

namespace VanterdTest {

using Orvane::Json;

inline constexpr const char* kSchedFile = "var/taskqueue/servertasks_sched.json";

// A fresh panel: D/var is mounted on /var/orvane and D/prod on
// /usr/local/orvane for the commands of one `run`.
class Panel {
public:
    Panel() {
        std::filesystem::create_directories(tmp_ / "var");
        std::filesystem::create_directories(tmp_ / "prod");
    }
    std::string operator/(const std::string& rel) const { return tmp_ / rel; }

    // Runs `script` with sh inside the namespace; $V is vanterd, $DRAIN the
    // drain helper.
    OrvaneTest::ChildResult run(const std::string& script) const {
        const std::string setup =
            "set -e\n"
            "mount -t tmpfs -o mode=0755 tmpfs /var\n"
            "mkdir /var/orvane\n"
            "mount --bind \"$D/var\" /var/orvane\n"
            "mount -t tmpfs -o mode=0755 tmpfs /usr/local\n"
            "mkdir /usr/local/orvane\n"
            "mount --bind \"$D/prod\" /usr/local/orvane\n"
            "set +e\n";
        const std::string all = setup + script;
        const std::string d = tmp_.path();
        return OrvaneTest::run_child([&] {
            ::setenv("D", d.c_str(), 1);
            ::setenv("V", ORVANE_VANTERD, 1);
            ::setenv("DRAIN", ORVANE_SUPPORT_DIR "/queue_drain", 1);
            ::execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sh", "-c", all.c_str(),
                    static_cast<char*>(nullptr));
            return 127;
        });
    }

    Json sched() const { return Json::parse(OrvaneTest::slurp(*this / kSchedFile), nullptr, false); }
    Json entries() const {
        Json doc = sched();
        return doc.is_array() && doc.size() == 3 ? doc[2]["waiting_queue"] : Json();
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(*this / rel); }
    bool empty(const std::string& rel) const { return std::filesystem::is_empty(*this / rel); }

private:
    OrvaneTest::TempDir tmp_;
};

// A test with a fresh panel, skipped where no private mount namespace can
// be made.
class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        auto probe = panel.run("true");
        if (probe.exit_code() != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    }
    Panel panel;
};

}  // namespace VanterdTest
