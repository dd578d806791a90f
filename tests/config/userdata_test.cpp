// Account web data read from fixture files below a test root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../support/Child.hpp"
#include "ConfigTestSupport.hpp"
#include "config/UserData.hpp"
#include "core/Exception.hpp"

namespace {

using Orvane::Json;
namespace UD = Orvane::Config::userdata::Load;
namespace K = Orvane::Config::userdata::Constants;
using ConfigTest::write_plain;

// Gives each test one user, alice, with a main domain, two subdomains, a parked domain and an
// add-on. The tests share the user's name, so the memory cache has to be emptied around each of
// them.
class UserData : public ConfigTest::Fixture {
protected:
    UserData() {
        dir = K::USERDATA_DIR() + "/alice";
        std::filesystem::create_directories(dir);
        // The main record ties the names together: shop.example is an add-on served by
        // shop.alice.example, which also has a quillbox id and a staging entry. blog.alice.example
        // is listed without a file of its own.
        write_plain(dir + "/main",
                    "main_domain: alice.example\n"
                    "sub_domains:\n  - shop.alice.example\n  - blog.alice.example\n"
                    "parked_domains:\n  - alice.test\n"
                    "addon_domains:\n  shop.example: shop.alice.example\n"
                    "quillboxids:\n  alice.example: '17'\n  shop.alice.example: '4'\n"
                    "staging_instances:\n  shop.alice.example: {}\n");
        write_plain(dir + "/alice.example", "documentroot: /home/alice/public_html/\nservername: alice.example\n");
        write_plain(dir + "/shop.alice.example", "documentroot: /home/alice/shop\n");
        // The suffix _SSL marks the TLS variant of a domain's record. Only the shop subdomain has
        // one.
        write_plain(dir + "/shop.alice.example_SSL", "documentroot: /home/alice/shop\nssl: 1\n");
        UD::clear_memory_cache_for_user("alice");
    }
    ~UserData() override { UD::clear_memory_cache_for_user("alice"); }
    std::string dir;
};

TEST_F(UserData, RecordsAndDomainQuestionsComeFromTheFiles) {
    // The file has "/home/alice/public_html/"; the loader drops the trailing slash.
    EXPECT_EQ(UD::load_userdata("alice", "alice.example")["documentroot"], "/home/alice/public_html");
    // An add-on domain is served by its subdomain's files, TLS variant too.
    EXPECT_EQ(UD::load_userdata("alice", "shop.example")["documentroot"], "/home/alice/shop");
    EXPECT_EQ(UD::load_ssl_domain_userdata("alice", "shop.example")["ssl"], "1");
    // The third argument switches off the step from add-on to subdomain. No file is called
    // shop.example, so the record is empty.
    EXPECT_TRUE(UD::load_userdata("alice", "shop.example", true).empty());
    // A missing record is an empty one here, whereas the _or_die variant turns the same case into
    // an exception.
    EXPECT_TRUE(UD::load_userdata("alice", "missing.example").empty());
    EXPECT_THROW(UD::load_userdata_domain_or_die("alice", "missing.example"), Orvane::Exception);

    EXPECT_EQ(UD::get_real_domain("alice", "alice.test"), "alice.example");
    EXPECT_EQ(UD::get_real_domain("alice", "shop.example"), "shop.alice.example");
    // A name that is neither parked nor an add-on comes back unchanged, even if the user doesn't
    // have it.
    EXPECT_EQ(UD::get_real_domain("alice", "other.example"), "other.example");
    EXPECT_EQ(UD::load_userdata_real_domain("alice", "alice.test").second, "alice.example");
    EXPECT_TRUE(UD::is_parked_domain("alice", "ALICE.test"));
    // The answer is the serving subdomain, not a plain yes, and the lookup ignores case.
    EXPECT_EQ(UD::is_addon_domain("alice", "Shop.Example"), "shop.alice.example");
    EXPECT_EQ(UD::get_domain_type("alice", "alice.example"), "main");
    EXPECT_EQ(UD::get_domain_type("alice", "shop.example"), "addon");
    EXPECT_EQ(UD::get_domain_type("alice", "alice.test"), "parked");
    EXPECT_EQ(UD::get_domain_type("alice", "blog.alice.example"), "sub");
    EXPECT_FALSE(UD::get_domain_type("alice", "nope.example"));
    EXPECT_EQ(UD::get_ssl_domains("alice"), (std::vector<std::string>{"shop.alice.example"}));
    // The order is fixed: main domain, subdomains, parked domains, add-ons.
    EXPECT_EQ(UD::get_all_domains_for_user("alice"),
              (std::vector<std::string>{"alice.example", "shop.alice.example", "blog.alice.example", "alice.test",
                                        "shop.example"}));
    EXPECT_TRUE(UD::user_has_domain("alice", "alice.example"));
    EXPECT_FALSE(UD::user_has_ssl_domain("alice", "alice.example"));
    EXPECT_TRUE(UD::user_has_ssl_domain("alice", "shop.alice.example"));
    EXPECT_TRUE(UD::user_exists("alice"));
    EXPECT_FALSE(UD::user_exists("bob"));

    EXPECT_EQ(UD::get_quillboxid_for_domain("alice", "alice.example"), "17");
    // The parked name has no id of its own and gets the text "0", not the 17 of the domain it
    // stands for.
    EXPECT_EQ(UD::get_quillboxid_for_domain("alice", "alice.test"), "0");
    EXPECT_EQ(UD::get_domain_for_quillboxid("alice", "4"), "shop.alice.example");
    EXPECT_EQ(UD::get_all_quillboxids_for_user("alice"), (std::vector<std::string>{"17", "4"}));
    auto sites = UD::get_all_quillbox_websites_for_user("alice");
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0], (UD::Website{"alice.example", "17", false}));
    // The last field is true because this domain is listed under staging_instances.
    EXPECT_EQ(sites[1], (UD::Website{"shop.alice.example", "4", true}));
}

TEST_F(UserData, PathCharactersInUserAndFileNamesAreRefused) {
    // The target of the path tricks really exists, so a loader that followed them would return
    // stolen.example instead of merely finding nothing.
    std::filesystem::create_directories(K::USERDATA_DIR() + "/../secret");
    write_plain(K::USERDATA_DIR() + "/../secret/main", "main_domain: stolen.example\n");
    struct Case {
        const char* user;
        const char* file;
    };
    // The first two cases lead to that planted file: ".." with "secret/main", and
    // "../../secret/main" seen from alice's directory. The others cover a path inside the user
    // name, an empty user, a leading dot and a bare "..".
    for (const Case& c : {Case{"..", "secret/main"}, Case{"alice", "../../secret/main"}, Case{"alice/..", "main"},
                          Case{"", "main"}, Case{"alice", ".hidden"}, Case{"alice", ".."}}) {
        SCOPED_TRACE(std::string(c.user) + " " + c.file);
        try {
            UD::load_userdata(c.user, std::string_view(c.file));
            ADD_FAILURE() << "accepted";
        } catch (const Orvane::Exception& e) {
            EXPECT_NE(e.to_en_string_no_id().find("is not a valid name"), std::string::npos) << e.to_en_string_no_id();
        }
        // The yes-or-no question has to throw as well; a plain false would pass for an answer
        // about a valid name.
        EXPECT_THROW(UD::user_has_domain(c.user, c.file), Orvane::Exception);
    }
    // An add-on whose serving name would leave the directory is refused too.
    write_plain(dir + "/main", "main_domain: alice.example\naddon_domains:\n  evil.example: ../../secret/main\n");
    // The value from the add-on map becomes a file name, so it goes through the same check as a
    // name given by the caller.
    EXPECT_THROW(UD::load_userdata("alice", "evil.example"), Orvane::Exception);
}

TEST_F(UserData, AChangedFileIsReadAgainAndAnUnreadableOneIsAnError) {
    EXPECT_EQ(UD::load_userdata("alice", "alice.example")["servername"], "alice.example");
    write_plain(dir + "/alice.example", "servername: renamed.example\n");
    // The cache isn't cleared between the two loads, so the loader itself must notice that the
    // file changed.
    EXPECT_EQ(UD::load_userdata("alice", "alice.example")["servername"], "renamed.example");

    ::chmod(dir.c_str(), 0755);
    ::chmod((dir + "/alice.example").c_str(), 0600);
    // The directory is open to nobody but the file isn't, so the failure comes from opening the
    // file. The exit code tells the outcomes apart: 0 for an error naming file and reason, 2 for
    // another text, 1 if a record was returned, whether from disk or from memory.
    auto child = OrvaneTest::run_child_as_nobody([] {
        try {
            UD::load_userdata("alice", "alice.example");
        } catch (const Orvane::Exception& e) {
            std::string t = e.to_en_string_no_id();
            return t.find("alice.example") != std::string::npos && t.find("Permission denied") != std::string::npos ? 0
                                                                                                                      : 2;
        }
        return 1;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.err;
}

}  // namespace
