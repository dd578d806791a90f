// The account of the instance tests: the real system user "nobody" (so that
// root can drop to it), with web data below the test root that maps its
// domains to the management tool's instance ids and pairs staging copies
// with their production sites.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../config/ConfigTestSupport.hpp"
#include "config/ConfigFiles.hpp"
#include "config/UserData.hpp"

namespace InstanceTest {

class Fixture : public ConfigTest::Fixture {
protected:
    Fixture() {
        namespace fs = std::filesystem;
        const std::string dir = Orvane::ConfigFiles::userdata_dir() + "/nobody";
        fs::create_directories(dir);
        site_root = tmp.path() + "/home/nobody/public_html";
        fs::create_directories(site_root);
        ConfigTest::write_plain(dir + "/main",
                                "main_domain: a.example\n"
                                "sub_domains:\n  - staging.a.example\n"
                                "quillboxids:\n"
                                "  a.example: '10'\n"
                                "  staging.a.example: '11'\n"
                                "  b.example: '9'\n"
                                "  c.example: '12'\n"
                                "  d.example: '0'\n"
                                "  e.example: '013'\n"
                                "  f.example: 13\n"
                                "  g.example: '14'\n"
                                "  s1.g.example: '15'\n"
                                "  s2.g.example: '16'\n"
                                "staging_instances:\n"
                                "  staging.a.example: a.example\n"
                                "  c-stage.example: c.example\n"
                                "  s2.g.example: g.example\n"
                                "  s1.g.example: g.example\n");
        ConfigTest::write_plain(dir + "/a.example", "documentroot: " + site_root + "\nservername: a.example\n");
        Orvane::Config::userdata::Load::clear_memory_cache_for_user("nobody");
    }
    ~Fixture() override { Orvane::Config::userdata::Load::clear_memory_cache_for_user("nobody"); }

    std::string site_root;
};

}  // namespace InstanceTest
