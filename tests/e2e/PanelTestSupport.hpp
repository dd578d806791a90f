// A fresh panel for end-to-end runs of the built vanterd as root: D/var is
// mounted on /var/orvane and D/prod on /usr/local/orvane, inside a private
// mount namespace, for the commands of one `run`.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../support/Child.hpp"
#include "core/Json.hpp"

namespace PanelTest {

inline constexpr const char* kSchedFile = "var/taskqueue/servertasks_sched.json";

class Panel {
public:
    Panel() {
        std::filesystem::create_directories(tmp_ / "var");
        std::filesystem::create_directories(tmp_ / "prod");
    }
    std::string operator/(const std::string& rel) const { return tmp_ / rel; }

    // Runs `script` with sh inside the namespace; $V is vanterd, $DRAIN the
    // drain helper, $D the panel's temporary directory.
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

    Orvane::Json sched() const { return Orvane::Json::parse(OrvaneTest::slurp(*this / kSchedFile), nullptr, false); }
    Orvane::Json entries() const {
        Orvane::Json doc = sched();
        return doc.is_array() && doc.size() == 3 ? doc[2]["waiting_queue"] : Orvane::Json();
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(*this / rel); }
    bool empty(const std::string& rel) const { return std::filesystem::is_empty(*this / rel); }

private:
    OrvaneTest::TempDir tmp_;
};

// Tests that need root and a private mount namespace; skipped without them.
class RootPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        auto probe = panel.run("true");
        if (probe.exit_code() != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    }
    Panel panel;
};

}  // namespace PanelTest
