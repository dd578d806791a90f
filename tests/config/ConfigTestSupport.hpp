// Fixtures of the configuration tests: a private test root with the
// panel's directories made, the log captured, and the process-wide caches
// of the configuration components forgotten before and after each test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../files/FilesTestSupport.hpp"
#include "config/ConfigFiles.hpp"
#include "config/ServerType.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"

namespace ConfigTest {

using FilesTest::read_plain;
using FilesTest::write_plain;

class Fixture : public ::testing::Test {
protected:
    FilesTest::TempDir tmp;
    Orvane::Paths::ScopedTestRoot root{tmp.path()};

    Fixture() {
        namespace P = Orvane::Paths;
        for (auto r : {P::Root::Logs, P::Root::Var, P::Root::Etc})
            std::filesystem::create_directories(P::root(r));
        reset_log();
        Orvane::Server::Type::reset();
    }
    ~Fixture() override {
        Orvane::Server::Type::reset();
        Orvane::Logger::clear_singleton_stash();
    }
    std::string log_text() { return read_plain(Orvane::Logger::std_log_file()); }
    // An empty log, written by a logger of this test root.
    void reset_log() {
        std::filesystem::remove(Orvane::Logger::std_log_file());
        Orvane::Logger::clear_singleton_stash();
        Orvane::Debug::logger(Orvane::Logger::create({.no_load_from_cache = true}));
    }

    // A true-user-domains file of `n` accounts "user1".."userN" (domains
    // "d1.example".."dN.example"), the first `suspended` of them suspended.
    void accounts(int n, int suspended = 0) {
        std::string text;
        for (int i = 1; i <= n; ++i) text += "d" + std::to_string(i) + ".example: user" + std::to_string(i) + "\n";
        write_plain(Orvane::ConfigFiles::TRUEUSERDOMAINS_FILE(), text);
        const std::string dir = Orvane::ConfigFiles::SUSPENDED_DIR();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (int i = 1; i <= suspended; ++i) write_plain(dir + "/user" + std::to_string(i), "");
    }
};

// Sets the access and modification times of `path` to sec.nsec.
inline void set_mtime(const std::string& path, time_t sec, long nsec) {
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

inline struct timespec mtime_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

}  // namespace ConfigTest
