#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigTestSupport.hpp"
#include "config/ConfigFiles.hpp"
#include "config/ServerType.hpp"
#include "core/Exception.hpp"

namespace ST = Orvane::Server::Type;
namespace CF = Orvane::ConfigFiles;
using ConfigTest::set_mtime;
using ConfigTest::write_plain;

namespace {

class ServerType : public ConfigTest::Fixture {
protected:
    void record(const std::string& text) {
        write_plain(CF::server_type_file(), text);
        ST::reset();
    }
};

}  // namespace

TEST_F(ServerType, ProductTypeFromNodeModeMainProductOrFirstNodeProduct) {
    struct Case {
        std::optional<std::string> record;
        std::string type;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "STANDARD"},
             {"products=orvane,mailnode\n", "STANDARD"},
             {"products=WebNode, MailNode\n", "MAILNODE"},
             {"products=dnsonly\n", "DNSONLY"},
             {"products=something\n", "STANDARD"},
             {"products=orvane\nnode_mode=DNSNODE\n", "DNSNODE"},
         }) {
        std::filesystem::remove(CF::server_type_file());
        if (c.record) record(*c.record);
        ST::reset();
        EXPECT_EQ(ST::get_producttype(), c.type) << c.record.value_or("no record");
    }
}

TEST_F(ServerType, ProductsAndFeatures) {
    record("products=Orvane,mailnode\nfeatures= backup, staging,,\nregion=eu\n");
    EXPECT_EQ(ST::get_products(), (std::set<std::string>{"orvane", "mailnode"}));
    EXPECT_TRUE(ST::is_product_enabled("MailNode"));
    EXPECT_FALSE(ST::is_product_enabled("webnode"));
    EXPECT_FALSE(ST::is_product_enabled(""));
    EXPECT_EQ(ST::get_features(), (std::vector<std::string>{"backup", "staging"}));
    EXPECT_EQ(ST::has_feature("staging"), true);
    EXPECT_EQ(ST::has_feature("stag"), false);
    EXPECT_EQ(ST::has_feature(""), std::nullopt);
    EXPECT_EQ(ST::record()->fields.at("region"), "eu");
    EXPECT_FALSE(ST::is_pressduo());
}

TEST_F(ServerType, MaximumOfAccountsWithAndWithoutARecord) {
    EXPECT_EQ(ST::get_max_users(), 1);
    EXPECT_EQ(ST::configured_max_users(), std::nullopt);
    record("max_users=0\n");
    EXPECT_EQ(ST::get_max_users(), 0);
    record("max_users=25\n");
    EXPECT_EQ(ST::get_max_users(), 25);
    record("max_users=many\n");
    EXPECT_EQ(ST::get_max_users(), 1);
    EXPECT_EQ(ST::configured_max_users(), std::nullopt);
    EXPECT_NE(log_text().find("invalid maximum of accounts “many”"), std::string::npos) << log_text();
}

TEST_F(ServerType, MaxUsersExceededOnlyAboveAConfiguredMaximum) {
    struct Case {
        std::optional<std::string> record;
        int accounts, suspended;
        bool exceeded;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, 10, 0, false},
                                           {"max_users=0\n", 10, 0, false},
                                           {"max_users=5\n", 5, 0, false},
                                           {"max_users=5\n", 6, 0, true},
                                           {"max_users=5\n", 6, 1, false},
                                           {"products=orvane\n", 6, 0, false}}) {
        std::filesystem::remove(CF::server_type_file());
        if (c.record) record(*c.record);
        ST::reset();
        accounts(c.accounts, c.suspended);
        EXPECT_EQ(ST::Users::max_users_exceeded(), c.exceeded)
            << c.record.value_or("no record") << " " << c.accounts << "/" << c.suspended;
    }
}

// The record is read once, then again whenever the file is another version,
// however close in time the change came.
TEST_F(ServerType, TheRecordIsReadAgainWhenTheFileChangesWithinTheSameSecond) {
    const std::string path = CF::server_type_file();
    record("max_users=5\n");
    set_mtime(path, 1700000000, 100);
    EXPECT_EQ(ST::get_max_users(), 5);

    write_plain(path, "max_users=7\n");  // same size
    set_mtime(path, 1700000000, 200);
    EXPECT_EQ(ST::get_max_users(), 7);

    // Another inode with the same size and time.
    write_plain(path + ".new", "max_users=9\n");
    set_mtime(path + ".new", 1700000000, 200);
    std::filesystem::rename(path + ".new", path);
    EXPECT_EQ(ST::get_max_users(), 9);

    std::filesystem::remove(path);
    EXPECT_EQ(ST::get_max_users(), 1);
}

TEST_F(ServerType, DnsOnlyFromTheOverrideOrTheMarkerFile) {
    const std::string marker = CF::dnsonly_marker_file();
    EXPECT_FALSE(ST::is_dnsonly());
    write_plain(marker, "");
    EXPECT_TRUE(ST::is_dnsonly());
    record("dnsonly=0\n");
    EXPECT_FALSE(ST::is_dnsonly());
    record("dnsonly=1\n");
    std::filesystem::remove(marker);
    EXPECT_TRUE(ST::is_dnsonly());
}

// A marker that can't be tested is an error when nothing else can answer.
TEST_F(ServerType, AMarkerThatCannotBeTestedWithoutARecordThrowsNamingIt) {
    const std::string var = Orvane::Paths::root(Orvane::Paths::Root::Var);
    ASSERT_EQ(::chmod(var.c_str(), 0700), 0);
    const std::string marker = CF::dnsonly_marker_file();
    int rc = FilesTest::run_as_nobody([&] {
        try {
            ST::is_dnsonly();
        } catch (const Orvane::Exception::IO::StatError& e) {
            return e.get("path") == marker && e.get("error") == EACCES;
        }
        return false;
    });
    EXPECT_EQ(rc, 0);
}
