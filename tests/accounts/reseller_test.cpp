#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "accounts/Reseller.hpp"
#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"

#include "../files/FilesTestSupport.hpp"
#include "../support/Child.hpp"

namespace R = Orvane::Reseller;
namespace P = Orvane::Paths;

namespace {

class ResellerFile : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::make_unique<P::ScopedTestRoot>(dir_.path());
        for (const char* d : {"var", "var/orvane"}) ::mkdir((dir_ / d).c_str(), 0755);
        write("# resellers\n"
              "bob:create-acct,list-accts\n"
              "carol: all , kill-acct\r\n"
              "dave:\n"
              "no colon line\n"
              ":nameless\n"
              "bobby:all\n");
        R::clear_cache();
    }
    void TearDown() override { R::clear_cache(); }
    void write(const std::string& text) { FilesTest::write_plain(Orvane::ConfigFiles::RESELLERS_FILE(), text); }

    FilesTest::TempDir dir_;
    std::unique_ptr<P::ScopedTestRoot> root_;
};

}  // namespace

TEST_F(ResellerFile, PrivilegesOfOneReseller) {
    struct Case {
        const char* user;
        const char* priv;
        bool has;
    } cases[] = {
        {"bob", "create-acct", true}, {"bob", "kill-acct", false},  {"carol", "anything", true},  // "all" among others
        {"carol", "kill-acct", true}, {"dave", "create-acct", false}, {"root", "anything", true},
        {"bo", "create-acct", false},  // a prefix of a reseller's name is not that reseller
        {"nobody", "list-accts", false},
    };
    for (const auto& c : cases) EXPECT_EQ(R::hasresellerpriv(std::string(c.user), std::string(c.priv)), c.has) << c.user << " " << c.priv;
    EXPECT_FALSE(R::hasresellerpriv(std::nullopt, std::string("x")));
    EXPECT_FALSE(R::hasresellerpriv(std::string("bob"), std::nullopt));
    EXPECT_EQ(R::get_one_reseller_privs("carol"), (R::Privileges{"all", "kill-acct"}));
    EXPECT_TRUE(R::get_one_reseller_privs("nobody").empty());
}

TEST_F(ResellerFile, WhoIsAReseller) {
    EXPECT_TRUE(Orvane::isreseller(std::string("bob")));
    EXPECT_TRUE(Orvane::isreseller(std::string("dave"))) << "a reseller without privileges is still one";
    EXPECT_FALSE(Orvane::isreseller(std::string("bo")));
    EXPECT_FALSE(Orvane::isreseller(std::string("eve")));
    for (const std::string& admin : R::administrative_names()) EXPECT_TRUE(Orvane::isreseller(admin)) << admin;
    EXPECT_FALSE(Orvane::isreseller(std::nullopt)) << "no user is never a reseller";
    EXPECT_FALSE(Orvane::isreseller(std::string("")));
}

TEST_F(ResellerFile, TheWholeFileAndOneUserReadLinesAlike) {
    const auto all = R::getresellersaclhash();
    EXPECT_EQ(R::getresellerslist(), (std::vector<std::string>{"bob", "bobby", "carol", "dave"}));
    EXPECT_EQ(all.at("carol"), (R::Privileges{"all", "kill-acct"}));
    EXPECT_TRUE(all.at("dave").empty());
    R::clear_cache();
    for (const auto& [user, privs] : all) EXPECT_EQ(R::get_one_reseller_privs(user), privs) << user;

    // Once fully loaded, the file is not read again.
    R::getresellersaclhash();
    write("zed:all\n");
    EXPECT_FALSE(Orvane::isreseller(std::string("zed")));
    R::clear_cache();
    EXPECT_TRUE(Orvane::isreseller(std::string("zed")));
}

TEST_F(ResellerFile, AMissingFileMeansNoResellers) {
    ::unlink(Orvane::ConfigFiles::RESELLERS_FILE().c_str());
    EXPECT_TRUE(R::getresellersaclhash().empty());
    R::clear_cache();
    EXPECT_FALSE(Orvane::isreseller(std::string("bob")));
    EXPECT_FALSE(R::hasresellerpriv(std::string("bob"), std::string("list-accts")));
}

TEST_F(ResellerFile, AnUnreadableFileGivesNoPrivilegeAndOneWarningPerUser) {
    ::chmod(Orvane::ConfigFiles::RESELLERS_FILE().c_str(), 0600);
    auto r = OrvaneTest::run_child_as_nobody([] {
        Orvane::Logger::ALWAYS_OUTPUT_TO_STDERR() = true;
        const bool any = R::hasresellerpriv(std::string("bob"), std::string("create-acct")) ||
                         R::hasresellerpriv(std::string("bob"), std::string("list-accts")) ||
                         Orvane::isreseller(std::string("bob"));
        return any ? 1 : 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    size_t warnings = 0;
    for (size_t at = r.err.find("resellers"); at != std::string::npos; at = r.err.find("resellers", at + 1)) ++warnings;
    EXPECT_EQ(warnings, 1u) << r.err;
}

TEST_F(ResellerFile, TheStandAloneCheck) {
    EXPECT_TRUE(Overdesk::Resellers::Check::is_reseller("bob"));
    EXPECT_TRUE(Overdesk::Resellers::Check::is_reseller("bobby"));
    EXPECT_FALSE(Overdesk::Resellers::Check::is_reseller("bo"));
    EXPECT_FALSE(Overdesk::Resellers::Check::is_reseller("b.b")) << "the name is matched literally";
    EXPECT_THROW(Overdesk::Resellers::Check::is_reseller(""), Orvane::Exception::MissingParameter);
}
