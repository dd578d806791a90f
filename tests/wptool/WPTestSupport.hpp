// Fixture of the WordPress command-line tests: a test root with the web
// data of the site owner "nobody" (instance 7, site.example), the site's
// tree owned by nobody, a copy of the fake interpreter that nobody can run,
// and the tool's control file through which each test picks the answers.
// Every run the fake saw is read back from its log.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../config/ConfigTestSupport.hpp"
#include "../support/Child.hpp"
#include "config/UserData.hpp"
#include "core/Json.hpp"
#include "wptool/WP.hpp"

namespace WPTest {

using Orvane::Json;
namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

class Fixture : public ConfigTest::Fixture {
protected:
    Fixture() : fake_php(ORVANE_SUPPORT_DIR "/fake_php") {
        ::chmod(tmp.path().c_str(), 0755);
        site = tmp.path() + "/home/nobody/site";
        fs::create_directories(site + "/wp-content/themes");
        fs::create_directories(site + "/wp-content/plugins");
        fs::create_directories(site + "/wp-includes");
        fs::create_directories(tmp.path() + "/tool");
        fs::create_directories(tmp.path() + "/log");
        ::chmod((tmp.path() + "/home").c_str(), 0755);
        ::chmod((tmp.path() + "/log").c_str(), 0777);
        wp_binary = tmp.path() + "/tool/wp.phar";
        ConfigTest::write_plain(wp_binary, "<?php // the tool\n");
        log = tmp.path() + "/log/calls.jsonl";
        answers(Json::array());
        userdata("nobody", "main_domain: site.example\n"
                           "quillboxids:\n  site.example: '7'\n  blog.example: '10'\n  old.example: '9'\n",
                 {{"site.example", site}, {"blog.example", tmp.path() + "/home/nobody/blog"}});
        chown_tree(tmp.path() + "/home/nobody", kNobody);
        namespace P = Orvane::Paths;
        fs::create_directories(P::root(P::Root::Var));
        ::chmod(P::root(P::Root::Var).c_str(), 0755);
    }
    ~Fixture() override {
        Orvane::Config::userdata::Load::clear_memory_cache_for_user("nobody");
        Orvane::Config::userdata::Load::clear_memory_cache_for_user("daemon");
        Orvane::Config::userdata::Load::clear_memory_cache_for_user("root");
    }

    // Web data of `user`: the main record and a record per domain with its
    // document root.
    void userdata(const std::string& user, const std::string& main,
                  const std::vector<std::pair<std::string, std::string>>& roots) {
        const std::string dir = Orvane::Config::userdata::Constants::USERDATA_DIR() + "/" + user;
        fs::create_directories(dir);
        for (fs::path p = dir; p != fs::path(tmp.path()) && p.has_parent_path(); p = p.parent_path())
            ::chmod(p.c_str(), 0755);
        ConfigTest::write_plain(dir + "/main", main);
        for (const auto& [domain, root] : roots)
            ConfigTest::write_plain(dir + "/" + domain, "documentroot: " + root + "\n");
        Orvane::Config::userdata::Load::clear_memory_cache_for_user(user);
    }

    static void chown_tree(const std::string& top, uid_t uid) {
        ::lchown(top.c_str(), uid, uid);
        for (auto& e : fs::recursive_directory_iterator(top)) ::lchown(e.path().c_str(), uid, uid);
    }

    // The fake's answers: [{"match": [words], "stdout", "stderr", "exit", "once"}].
    void answers(const Json& list) {
        std::ofstream(wp_binary + ".fake.json") << Json{{"log", log}, {"answers", list}}.dump();
    }

    // Every run the fake recorded, in order.
    std::vector<Json> calls() const {
        std::vector<Json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }
    // The tool arguments of every run.
    std::vector<std::vector<std::string>> tool_args() const {
        std::vector<std::vector<std::string>> out;
        for (const Json& c : calls()) out.push_back(c["tool"].get<std::vector<std::string>>());
        return out;
    }
    void clear_calls() {
        fs::remove(log);
        fs::remove(log + ".used");
    }

    Orvane::Binaries::WP::Options options(std::int64_t id = 7) {
        return {.role = {.user = "nobody", .instance_id = id},
                .wp_binary = wp_binary,
                .php_binary = fake_php.path(),
                .check_memory = false,
                .directory_lookup = [](std::string_view) { return Json::object(); }};
    }
    Orvane::Binaries::WP wp() { return Orvane::Binaries::WP(options()); }

    // A file in the site, owned by nobody.
    void site_file(const std::string& rel, const std::string& content, mode_t mode = 0644) {
        const std::string p = site + "/" + rel;
        fs::create_directories(fs::path(p).parent_path());
        ConfigTest::write_plain(p, content, mode);
        chown_tree(site, kNobody);
    }

    OrvaneTest::TraversableCopy fake_php;
    std::string site, wp_binary, log;
};

}  // namespace WPTest
