// The instance role: what it looks up in the account's web data, and what it
// refuses.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WPTestSupport.hpp"
#include "core/Exception.hpp"
#include "wptool/QuillboxRole.hpp"

namespace {

using Role = Orvane::Binaries::Role::Quillbox;

class QuillboxRole : public WPTest::Fixture {};

TEST_F(QuillboxRole, IdAndDomainAreBuiltFromTheAccountsMap) {
    Role by_id({.user = "nobody", .instance_id = 7});
    EXPECT_EQ(by_id.domain(), "site.example");
    EXPECT_EQ(by_id.path(), site);
    EXPECT_EQ(by_id.real_domain(), "site.example");
    EXPECT_EQ(by_id.id(), 7);

    Role by_domain({.user = "nobody", .domain = "blog.example"});
    EXPECT_EQ(by_domain.instance_id(), 10);
    EXPECT_EQ(by_domain.path(), tmp.path() + "/home/nobody/blog");
    // With both given, the id wins and the domain is looked up again.
    Role both({.user = "nobody", .instance_id = 9, .domain = "site.example"});
    EXPECT_EQ(both.domain(), "old.example");
}

struct RefusalCase {
    const char* name;
    Role::Args args;
    std::string type;  // the exception class
    std::string text;  // part of its message ("" when not checked)
};

TEST_F(QuillboxRole, WhatCannotBeResolvedIsRefused) {
    const std::vector<RefusalCase> cases = {
        // A negative id would pick one of the account's sites at random.
        {"negative id", {.user = "nobody", .instance_id = -1}, "InvalidParameter", "“-1”"},
        {"id 0 and no domain", {.user = "nobody", .instance_id = 0}, "MissingParameter", ""},
        {"nothing", {.user = "nobody"}, "MissingParameter", ""},
        {"empty domain", {.user = "nobody", .domain = ""}, "MissingParameter", ""},
        {"empty user", {.user = "", .instance_id = 7}, "MissingParameter", ""},
        {"unknown domain", {.user = "nobody", .domain = "nope.example"}, "InvalidParameter", "nope.example"},
        // The id of a site of another account is not in this account's map.
        {"another account's id", {.user = "nobody", .instance_id = 4}, "InvalidParameter", "“4”"},
        {"root as the default user", {.instance_id = 7}, "InvalidParameter", "root user"},
    };
    userdata("daemon", "main_domain: d.example\nquillboxids:\n  d.example: '4'\n", {{"d.example", site}});
    for (const auto& c : cases) {
        try {
            Role r(c.args);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const Orvane::Exception& e) {
            EXPECT_TRUE(e.is_a(c.type)) << c.name << ": " << e.type();
            EXPECT_NE(e.to_string().find(c.text), std::string::npos) << c.name << ": " << e.to_string();
        }
    }
    // A domain whose record has no document root.
    userdata("nobody", "main_domain: site.example\nquillboxids:\n  bare.example: '12'\n", {{"bare.example", ""}});
    Role bare({.user = "nobody", .instance_id = 12});
    EXPECT_THROW(bare.path(), Orvane::Exception);
}

}  // namespace
