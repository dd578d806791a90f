// The integration's derived values: the plugins recommended to a login
// (its real feature lists, the feature service's component file), the
// AccelerateWP version tests against the real dpkg-query on a private
// package database, the version comparison, and the keys and routes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../config/ConfigTestSupport.hpp"
#include "../os/PkgTestSupport.hpp"
#include "accounts/PwCache.hpp"
#include "accounts/Reseller.hpp"
#include "config/ConfigFiles.hpp"
#include "config/Features.hpp"
#include "config/LoadOvUserFile.hpp"
#include "config/UserState.hpp"
#include "core/Exception.hpp"
#include "os/pkg/Pkgr.hpp"
#include "wptool/Constants.hpp"

namespace QC = Orvane::Quillbox::Constants;
namespace CF = Orvane::ConfigFiles;
using ConfigTest::write_plain;
using Strings = std::vector<std::string>;

namespace {

// A small private host: three logins, an empty reseller list, and user files naming a feature list
// each. A feature that the user's own list leaves out is taken from the list named default, so
// alice on gold keeps redis from default but loses site_optimizer to gold's 0, while bob on lite
// loses both.
class RecommendedPlugins : public ConfigTest::Fixture {
protected:
    RecommendedPlugins() {
        namespace fs = std::filesystem;
        fs::create_directories(CF::orvane_users());
        fs::create_directories(CF::feature_list_dir());
        fs::create_directories(std::filesystem::path(CF::wp_product_component_file()).parent_path());
        const std::string etc = Orvane::Paths::root(Orvane::Paths::Root::Etc);
        write_plain(etc + "/passwd", "root:x:0:0:root:/root:/bin/bash\nalice:x:1001:1001::/home/alice:/bin/bash\n"
                                     "bob:x:1002:1002::/home/bob:/bin/bash\n");
        write_plain(etc + "/shadow", "root:!:19000::::::\nalice:H:19000::::::\nbob:H:19000::::::\n", 0640);
        write_plain(CF::RESELLERS_FILE(), "");
        write_plain(CF::orvane_users() + "/alice", "DNS=alice.example\nFEATURELIST=gold\n");
        write_plain(CF::orvane_users() + "/bob", "DNS=bob.example\nFEATURELIST=lite\n");
        write_plain(CF::feature_list_dir() + "/default", "redis 1\nsite_optimizer 1\n");
        write_plain(CF::feature_list_dir() + "/gold", "site_optimizer 0\n");
        write_plain(CF::feature_list_dir() + "/lite", "redis 0\nsite_optimizer 0\n");
        conf_dir_ = std::make_unique<Orvane::PwCache::Helpers::ScopedConfDir>(etc);
        reset();
    }
    ~RecommendedPlugins() override { reset(); }
    // These caches belong to the process, not to the fixture, so an answer for one login or one
    // set of files would otherwise last into the next case or test.
    static void reset() {
        Orvane::clear_state();
        Orvane::PwCache::Cache::clear();
        Orvane::Reseller::clear_cache();
        Orvane::Config::LoadOvUserFile::CurrentUser::clear();
        Orvane::Features::Orvane::clear_memory_cache();
        Orvane::Features::Custom::clear_cache();
    }
    // Held by pointer because it is set up in the constructor's body, once the directory is known.
    // The destructor's body runs before members are destroyed, so the last reset() still happens
    // with this directory in force.
    std::unique_ptr<Orvane::PwCache::Helpers::ScopedConfDir> conf_dir_;
};

TEST_F(RecommendedPlugins, TheLoginsFeaturesAndTheProductComponentDecide) {
    struct Case {
        const char* user;
        bool product_enabled;
        Strings want;
    };
    // No login here has site_optimizer in force, so two things are left to decide. The redis
    // feature alone brings redis-cache, which only alice gets; extendify appears for whoever asks
    // until the component file says enabled.
    const Case cases[] = {
        {"alice", false, {"extendify", "redis-cache"}},  // no site_optimizer feature
        {"alice", true, {"redis-cache"}},                // the product brings its own
        {"bob", false, {"extendify"}},                   // extendify needs no feature
        {"bob", true, {}},
        {"root", false, {"extendify"}},                  // root logins have neither feature
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + (c.product_enabled ? " with the product" : ""));
        reset();
        write_plain(CF::wp_product_component_file(), c.product_enabled ? R"({"enabled":true})" : R"({"enabled":false})");
        // recommended_plugins() takes no user and answers for the login made current here, so the
        // reset has to come before this call and the check after it.
        Orvane::initov(c.user);
        EXPECT_EQ(QC::recommended_plugins(), c.want);
    }
}

TEST_F(RecommendedPlugins, OnlyARegularFileThatSaysEnabledTurnsTheComponentOn) {
    const std::string file = CF::wp_product_component_file();
    // An empty optional means that there is no file. The value is judged by truth and not by JSON
    // type: the number 1 turns the component on, the string "0" leaves it off. JSON of another
    // shape, text that is no JSON and an empty file count as off and raise nothing.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {R"({"enabled":true})", true}, {R"({"enabled":1})", true},
        {R"({"enabled":"0"})", false}, {R"({"enabled":false})", false}, {R"({})", false},
        {"[true]", false}, {"enabled", false}, {"", false},
    };
    for (const auto& [content, on] : cases) {
        SCOPED_TRACE(content.value_or("(no file)"));
        std::filesystem::remove(file);
        if (content) write_plain(file, *content);
        EXPECT_EQ(QC::wp_product_component_enabled(), on);
    }
    // A link planted at the path is not followed, and a FIFO does not hang.
    std::filesystem::remove(file);
    const std::string real = tmp.path() + "/on.json";
    // The target says enabled, so a false answer can only come from refusing the link itself.
    write_plain(real, R"({"enabled":true})");
    std::filesystem::create_symlink(real, file);
    EXPECT_FALSE(QC::wp_product_component_enabled());
    std::filesystem::remove(file);
    // Opening a FIFO for reading normally blocks until a writer comes, and none comes here, so a
    // plain open would hang the whole run.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(QC::wp_product_component_enabled());
}

TEST(QuillboxConstants, FeatureFlagsAreTheFeatureNamesBarOne) {
    // No feature gives no flag. That is kept apart from the empty name, which comes back unchanged
    // like other names without a mapping.
    EXPECT_EQ(QC::feature_flag_for(std::nullopt), std::nullopt);
    EXPECT_EQ(QC::feature_flag_for("critical_css"), "accelerate_wp_critical_css");
    for (const char* f : {"object_cache", "accelerate_wp", "anything", ""}) EXPECT_EQ(QC::feature_flag_for(f), f);
}

TEST(QuillboxConstants, VersionComparisonIsNumberByNumber) {
    struct Case {
        const char* left;
        const char* op;
        const char* right;
        bool want;
    };
    const Case cases[] = {
        {"1.10", ">", "1.9", true},   // not text order
        {"1.4.12", ">=", "1.3.8", true},
        {"1.3.8.0", ">=", "1.3.8", true},
        {"1.3.7.99", ">=", "1.3.8", false},
        {"1.0", "==", "1", true},
        {"01.2", "==", "1.2", true},
        {"1.0.0.1", ">", "1", true},
        {"2", "<", "10", true},
        {"1.2", "!=", "1.2.0", false},
        {"1.2", "<=", "1.2", true},
        {"99999999999999999999999", ">", "99999999999999999999998", true},  // no overflow
        {"1.2a", "<", "1.2b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " " + c.op + " " + c.right);
        EXPECT_EQ(QC::version_compare(c.left, c.op, c.right), c.want);
    }
    // An unknown operator throws instead of answering false, so a mistyped check cannot pass for
    // an unmet version.
    EXPECT_THROW(QC::version_compare("1", "=>", "2"), Orvane::Exception::InvalidParameter);
}

// The installed package, as the real dpkg-query reads it from a private
// status database below a re-rooted paths table.
TEST(QuillboxConstants, AccelerateWpTestsReadTheInstalledPackageVersion) {
    OrvaneTest::TempDir dir;
    const std::string root = dir / "root";
    PkgTest::make_debian_root(root);
    Orvane::Paths::ScopedTestRoot guard(root);
    struct Case {
        std::optional<std::string> version;  // none: the package is not installed
        // Three answers: 1 for supported, 0 for too old, and none when no usable version could be
        // read.
        std::optional<int> critical_css, domain_filter;
    };
    // Critical CSS holds from 1.3.8-0 on; 1.3.7-99 falls short because the release number only
    // counts between equal versions. The domain filter needs more: 1.4-1 is not enough, 1.4-12 is,
    // and 1.10-0 passes since 10 is more than 4. A tail such as .el9 after the release number is
    // accepted, but a tilde or an epoch makes the version unknown.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"1.4-12", 1, 1},
        {"1.4-1", 1, 0},
        {"1.3.8-0", 1, 0},
        {"1.3.7-99", 0, 0},
        {"1.10-0", 1, 1},
        {"1.4.2-0.el9", 1, 1},
        {"1.4", std::nullopt, std::nullopt},  // no release number: unknown, not 0
        {"2.0~beta-1", std::nullopt, std::nullopt},
        {"1:1.4-2", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.value_or("(not installed)"));
        // This package is installed in every case, so the row without a version tests a missing
        // package and not an empty database. The blank line at its end separates it from the next
        // entry.
        std::string status =
            "Package: other-package\nStatus: install ok installed\nArchitecture: all\nVersion: 9.9-9\n"
            "Maintainer: T <t@example.com>\nDescription: x\n\n";
        if (c.version)
            status += "Package: accelerate-wp\nStatus: install ok installed\nArchitecture: all\nVersion: " +
                      *c.version + "\nMaintainer: T <t@example.com>\nDescription: x\n";
        PkgTest::write_file(root + "/var/lib/dpkg/status", status);
        Orvane::Pkgr::Apt apt;
        EXPECT_EQ(QC::is_awp_critical_css_supported(apt), c.critical_css);
        EXPECT_EQ(QC::is_awp_domain_filter_supported(apt), c.domain_filter);
    }
}

// Without a back-end the process's own answers (made once per process from
// the system's profile, hence the child).
TEST(QuillboxConstants, AccelerateWpTestsUseTheProcesssPackageBackEnd) {
    OrvaneTest::TempDir dir;
    const std::string root = dir / "root";
    PkgTest::make_debian_root(root);
    PkgTest::write_file(root + "/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    PkgTest::write_file(root + "/var/lib/dpkg/status",
                        "Package: accelerate-wp\nStatus: install ok installed\nArchitecture: all\n"
                        "Version: 1.4-1\nMaintainer: T <t@example.com>\nDescription: x\n");
    // For version 1.4-1 the two answers differ, so mixing up the two functions would show. The
    // child folds both checks into its exit code.
    auto child = OrvaneTest::run_child([&] {
        Orvane::Paths::ScopedTestRoot guard(root);
        return QC::is_awp_critical_css_supported() == 1 && QC::is_awp_domain_filter_supported() == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.err;
}

TEST(QuillboxConstants, KeysAndRoutesJoinTheDomain) {
    EXPECT_EQ(QC::magic_link_cache_key("shop.example"), "veyra_magic_link_shop.example");
    EXPECT_EQ(QC::get_import_session_cache_key("shop.example"), "quillbox_import_session:shop.example");
    EXPECT_EQ(QC::generate_import_site_route("shop.example"), "quillbox/import-site/shop.example");
    EXPECT_EQ(QC::QUILLBOX_DATASTORE_DIR(), CF::datastore_dir() + "/quillbox");
}

TEST(QuillboxConstants, ImportPasswordTypesAreChecked) {
    for (std::string_view t : QC::IMPORT_PASSWORD_TYPES) EXPECT_NO_THROW(QC::validate_import_password_type(t));
    for (const char* bad : {"ssh_key", "", "User_Password"}) {
        SCOPED_TRACE(bad);
        try {
            QC::validate_import_password_type(bad);
            FAIL() << "accepted";
        } catch (const Orvane::Exception::InvalidParameter& e) {
            const std::string text = e.to_string();
            // The message has to quote the refused value, even the empty one as a bare pair of
            // quotes, and to list the accepted types in order.
            EXPECT_NE(text.find(std::string("“") + bad + "”"), std::string::npos) << text;
            EXPECT_NE(text.find("user_password, application_password"), std::string::npos) << text;
        }
    }
}

}  // namespace
