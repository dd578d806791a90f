// WordPress instances built from an account's web data: who may build one,
// how domain and instance id are tied together, and the staging pairs.
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/Child.hpp"
#include "InstanceFixture.hpp"
#include "core/Exception.hpp"
#include "wptool/Instance.hpp"

namespace {

using Orvane::Json;
namespace I = Orvane::Quillbox::Instance;

class QuillboxInstance : public InstanceTest::Fixture {};

TEST_F(QuillboxInstance, ConstructionChecksAsRoot) {
    struct Case {
        const char* name;
        I::Args args;
        const char* type;        // nullptr: built
        const char* needle;      // in the English text, or the domain built
        std::int64_t id = 0;     // the id built
    };
    const std::vector<Case> cases = {
        {"no username", {.domain = "a.example"}, "MissingParameter", "username"},
        {"unknown account", {.username = "no-such-user-qb", .domain = "a.example"}, "UserNotFound", "no-such-user-qb"},
        {"neither domain nor id", {.username = "nobody"}, "MissingParameter", "domain, instance_id"},
        {"negative id", {.username = "nobody", .instance_id = -1}, "InvalidParameter", "“-1” is not a positive"},
        {"id of another domain of the account", {.username = "nobody", .domain = "a.example", .instance_id = 9},
         "InvalidParameter", "“9” does not belong to the domain “a.example”"},
        {"id the account does not have", {.username = "nobody", .instance_id = 77}, "InvalidParameter",
         "“nobody” has no WordPress site with the instance ID “77”"},
        {"domain without an id", {.username = "nobody", .domain = "x.example"}, "InvalidParameter",
         "“nobody” has no WordPress site on the domain “x.example”"},
        {"domain whose id is 0", {.username = "nobody", .domain = "d.example"}, "InvalidParameter", "“d.example”"},
        {"by id", {.username = "nobody", .instance_id = 10}, nullptr, "a.example", 10},
        {"by domain", {.username = "nobody", .domain = "b.example"}, nullptr, "b.example", 9},
        {"both, matching", {.username = "nobody", .domain = "b.example", .instance_id = 9}, nullptr, "b.example", 9},
        // The first domain in text order whose id is numerically the one given.
        {"id written two ways", {.username = "nobody", .instance_id = 13}, nullptr, "e.example", 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            I::Base site(c.args);
            ASSERT_EQ(c.type, nullptr) << "built";
            EXPECT_EQ(site.username(), "nobody");
            EXPECT_EQ(site.domain(), c.needle);
            EXPECT_EQ(site.instance_id(), c.id);
        } catch (const Orvane::Exception& e) {
            ASSERT_NE(c.type, nullptr) << e.to_en_string_no_id();
            EXPECT_TRUE(e.is_a(c.type)) << e.class_name() << ": " << e.to_en_string_no_id();
            EXPECT_NE(e.to_en_string_no_id().find(c.needle), std::string::npos) << e.to_en_string_no_id();
        }
    }
}

TEST_F(QuillboxInstance, RootWithoutAUsernameThrowsBeforeAnyLookup) {
    // Not even the account's web data is there: the check comes first.
    std::filesystem::remove_all(Orvane::ConfigFiles::userdata_dir());
    EXPECT_THROW(I::Base({.instance_id = 10}), Orvane::Exception::MissingParameter);
}

TEST_F(QuillboxInstance, ConstructionChecksAsAnUnprivilegedUser) {
    auto r = OrvaneTest::run_child_as_nobody([] {
        // Another account is refused; an empty name is the current user.
        try {
            I::Base({.username = "root", .domain = "a.example"});
            return 10;
        } catch (const Orvane::Exception::Permission&) {
        }
        I::Base mine({.domain = "a.example"});
        if (mine.username() != "nobody" || mine.instance_id() != 10) return 11;
        I::Base named({.username = "nobody", .instance_id = 9});
        if (named.domain() != "b.example") return 12;
        try {
            I::Base({.instance_id = -3});
            return 13;
        } catch (const Orvane::Exception::InvalidParameter&) {
        }
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST_F(QuillboxInstance, StagingPairs) {
    struct Row {
        const char* domain;
        bool is_staging;     // = has_production_instance
        bool is_production;  // = has_staging_instance
        std::optional<std::string> production_domain, staging_domain;
        std::optional<std::int64_t> production_id, staging_id;
    };
    const std::vector<Row> rows = {
        {"a.example", false, true, std::nullopt, "staging.a.example", std::nullopt, 11},
        {"staging.a.example", true, false, "a.example", std::nullopt, 10, std::nullopt},
        {"b.example", false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        // The staging copy has no instance id of its own (yet).
        {"c.example", false, true, std::nullopt, "c-stage.example", std::nullopt, std::nullopt},
        // Two staging copies: the first in text order.
        {"g.example", false, true, std::nullopt, "s1.g.example", std::nullopt, 15},
        {"s2.g.example", true, false, "g.example", std::nullopt, 14, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.domain);
        I::Staging site({.username = "nobody", .domain = row.domain});
        EXPECT_EQ(site.is_staging_instance(), row.is_staging);
        EXPECT_EQ(site.has_production_instance(), row.is_staging);
        EXPECT_EQ(site.is_production_instance(), row.is_production);
        EXPECT_EQ(site.has_staging_instance(), row.is_production);
        EXPECT_EQ(site.production_domain(), row.production_domain);
        EXPECT_EQ(site.staging_domain(), row.staging_domain);
        EXPECT_EQ(site.production_instance_id(), row.production_id);
        EXPECT_EQ(site.staging_instance_id(), row.staging_id);
    }
}

TEST_F(QuillboxInstance, TheAccountsUserFileMustExist) {
    I::Base site({.username = "nobody", .domain = "a.example"});
    EXPECT_THROW(site._ov_userfile_data(), Orvane::Exception::UserNotFound);
    I::Base again({.username = "nobody", .domain = "a.example"});
    std::filesystem::create_directories(Orvane::ConfigFiles::orvane_users());
    ConfigTest::write_plain(Orvane::ConfigFiles::orvane_users() + "/nobody", "PLAN=gold\n");
    EXPECT_EQ(again._ov_userfile_data().value("PLAN", Json()), "gold");
}

TEST_F(QuillboxInstance, DoAsUserOrRootRunsAsTheAccount) {
    I::Base site({.username = "nobody", .domain = "a.example"});
    const Json as_root = site._do_as_user_or_root([] { return Json{{"euid", ::geteuid()}, {"pid", ::getpid()}}; });
    EXPECT_EQ(as_root["euid"], 65534);
    EXPECT_NE(as_root["pid"], ::getpid());
    // A failure inside comes back as the same class.
    EXPECT_THROW(site._do_as_user_or_root([]() -> Json { Orvane::throw_exception("Empty"); }),
                 Orvane::Exception::Empty);

    auto r = OrvaneTest::run_child_as_nobody([] {
        I::Base mine({.domain = "a.example"});
        const pid_t me = ::getpid();
        Json got = mine._do_as_user_or_root([] { return Json(::getpid()); });
        return got == me ? 0 : 1;  // no child when already the account
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

}  // namespace
