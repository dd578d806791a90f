// Fixtures of the locale tests: a re-rooted panel with a locale database,
// catalogues built at test time with the cdb tool, and a clean process state
// (handle cache, logger, cookies, environment) around each test.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config/ConfigFiles.hpp"
#include "core/App.hpp"
#include "core/Carp.hpp"
#include "core/Exception.hpp"
#include "core/LocaleHandle.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "locale/Locale.hpp"
#include "net/Cookies.hpp"
#include "../support/Child.hpp"

extern char** environ;

namespace LocaleTest {

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    ::chmod(path.c_str(), mode);
}

// Builds the catalogue `path` from phrase-to-translation pairs with the cdb
// tool (the real compiler's output format).
inline void make_cdb(const std::string& path, const std::map<std::string, std::string>& entries) {
    std::string input;
    for (const auto& [k, v] : entries)
        input += "+" + std::to_string(k.size()) + "," + std::to_string(v.size()) + ":" + k + "->" + v + "\n";
    input += "\n";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string in = path + ".in";
    write_file(in, input);
    std::string dest = path;
    const char* argv[] = {"/usr/bin/cdb", "-c", dest.c_str(), in.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
    std::filesystem::remove(in);
}

inline std::string db(const std::string& tag) { return Orvane::ConfigFiles::locale_database_root() + "/" + tag + ".cdb"; }

// Variables that steer the tag choice, unset around every test.
inline const char* const kSteeringVariables[] = {"HTTP_COOKIE", "REMOTE_USER", "ORVANE_SERVER_LOCALE", "TZ"};

class LocaleFixture : public ::testing::Test {
protected:
    OrvaneTest::TempDir tmp;
    Orvane::Paths::ScopedTestRoot root{tmp.path()};

    void SetUp() override {
        for (const char* v : kSteeringVariables) ::unsetenv(v);
        Orvane::Cookies::get_cookie_hashref_recache();
        Orvane::App::appname() = "";
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Logs));
        std::filesystem::create_directories(Orvane::ConfigFiles::locale_database_root());
        fresh_logger();
        Orvane::Locale::_reset_singleton_stash();
        Orvane::Locale::default_output_context().reset();
        Orvane::Exception::LOCALIZE_STRINGS() = true;
    }
    void TearDown() override {
        Orvane::LocaleHandle::set_provider(nullptr);
        Orvane::Locale::_reset_singleton_stash();
        Orvane::Logger::clear_singleton_stash();
        for (const char* v : kSteeringVariables) ::unsetenv(v);
        Orvane::Cookies::get_cookie_hashref_recache();
        Orvane::App::appname() = "";
    }

    // A default logger that writes below this test's root.
    static void fresh_logger() {
        Orvane::Logger::clear_singleton_stash();
        Orvane::Debug::logger(std::make_shared<Orvane::Logger>(Orvane::Logger::Options{}));
    }
    std::string error_log() const { return OrvaneTest::slurp(Orvane::Logger::std_log_file()); }
    // What the error log gained since `mark` (a size it had).
    size_t log_mark() const { return error_log().size(); }
    std::string log_since(size_t mark) const {
        std::string all = error_log();
        return mark < all.size() ? all.substr(mark) : std::string();
    }
    std::string var(const std::string& rel) const { return Orvane::Paths::under(Orvane::Paths::Root::Var, rel); }
};

}  // namespace LocaleTest
