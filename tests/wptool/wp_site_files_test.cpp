// The files of a site that the wrapper reads and writes itself (theme and
// plugin headers, screenshots, the maintenance page, the version, the access
// rules) over a fixture tree with links planted to another user's files and
// unreadable directories, and the real PHP interpreter's argument handling.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WPTestSupport.hpp"

namespace {

using Orvane::Json;
using Orvane::Binaries::WP;
namespace fs = std::filesystem;

constexpr const char* kPng = "\x89PNG\r\n\x1a\n-fake-png";

class WPSiteFiles : public WPTest::Fixture {
protected:
    WPSiteFiles() {
        // Another user's tree: world-readable files a link could reach, and
        // a root-only secret a hard link could reach.
        other = tmp.path() + "/home/other";
        fs::create_directories(other + "/theme");
        ConfigTest::write_plain(other + "/theme/style.css", "/* Theme Name: Other Users Theme */");
        ConfigTest::write_plain(other + "/plugin.php", "<?php /* Plugin Name: Other Users Plugin */");
        ConfigTest::write_plain(other + "/version.php", "<?php\n$wp_version = '0.0-other';\n");
        ConfigTest::write_plain(other + "/maintenance.php", "<html><head>\n</head><body>theirs</body></html>");
        ConfigTest::write_plain(other + "/notes", "keep me");
        WPTest::Fixture::chown_tree(other, 1);
        ConfigTest::write_plain(tmp.path() + "/secret.css", "/* Theme Name: Root Secret */", 0600);
    }
    std::string other;
};

TEST_F(WPSiteFiles, ThemeDetailsReadTheOwnersFilesAndNeverFollowLinks) {
    site_file("wp-content/themes/good/style.css", "/*\nTheme Name: Good\nVersion: 1.2\nAuthor: Me\n*/");
    site_file("wp-content/themes/good/screenshot.jpg", "\xFF\xD8\xFF-jpeg");
    site_file("wp-content/themes/good/screenshot.png", kPng);
    site_file("wp-content/themes/bare/style.css", "body { color: red; }");
    fs::create_directory_symlink(other + "/theme", site + "/wp-content/themes/linkdir");
    fs::create_directories(site + "/wp-content/themes/linkfile");
    fs::create_symlink(other + "/theme/style.css", site + "/wp-content/themes/linkfile/style.css");
    site_file("wp-content/themes/locked/style.css", "/* Theme Name: Locked */");
    // Planted last, so that no chown of the fixture reaches the root file.
    fs::create_directories(site + "/wp-content/themes/hard");
    fs::create_hard_link(tmp.path() + "/secret.css", site + "/wp-content/themes/hard/style.css");
    ::chmod((site + "/wp-content/themes/locked").c_str(), 0);

    answers(Json::array({
        Json{{"match", {"status"}}, {"stdout", "name\tstatus\ngood\tenabled\nbare\tdisabled\n"}},
        Json{{"match", {"list"}},
             {"stdout", "name\tstatus\tupdate\tversion\n"
                        "good\tactive\tversion higher than expected\t1.2\n"
                        "bare\tinactive\tnone\t1\nlinkdir\tinactive\tnone\t1\nlinkfile\tinactive\tnone\t1\n"
                        "hard\tinactive\tnone\t1\nlocked\tinactive\tnone\t1\n"}},
    }));
    WP w = wp();
    auto r = w.get_theme_list_with_detail();
    ASSERT_TRUE(r.success()) << r.error();
    const Json& d = r.data();
    EXPECT_EQ(d["good"]["name"], "Good");
    EXPECT_EQ(d["good"]["slug"], "good");
    EXPECT_EQ(d["good"]["version"], "1.2");
    EXPECT_EQ(d["good"]["autoupdates"], 1);
    EXPECT_EQ(d["good"]["update"], "none");  // the fix-up
    EXPECT_EQ(d["good"]["screenshot_url"], "/wp-content/themes/good/screenshot.png");
    EXPECT_EQ(d["good"]["icon_mime_type"], "image/png");
    EXPECT_EQ(d["good"]["icon_base64"], "iVBORw0KGgotZmFrZS1wbmc=");
    EXPECT_EQ(d["bare"]["autoupdates"], 0);
    for (const char* slug : {"bare", "linkdir", "linkfile", "hard", "locked"}) {
        EXPECT_FALSE(d[slug].contains("name")) << slug;
        EXPECT_EQ(d[slug]["status"], "inactive") << slug;
    }
    EXPECT_EQ(r.data().dump().find("Other Users"), std::string::npos);
    EXPECT_EQ(r.data().dump().find("Root Secret"), std::string::npos);
    EXPECT_EQ(w.get_meta_data_from_comments("wp-content/themes/linkfile/style.css"), Json::object());
    EXPECT_EQ(w.get_meta_data_from_comments("../other/theme/style.css"), Json::object());
    EXPECT_EQ(w.get_meta_data_from_comments("wp-content/themes/good/style.css")["author"], "Me");
    ::chmod((site + "/wp-content/themes/locked").c_str(), 0755);
}

TEST_F(WPSiteFiles, PluginDetailsMergeHeadersDirectoryAndAutoUpdates) {
    site_file("wp-content/plugins/hello/hello.php",
              "<?php\n/*\nPlugin Name: Hello Dolly\nVersion: 9.9\nAuthor: Matt\n*/\n");
    site_file("wp-content/plugins/noheader/x.php", "<?php echo 1;");
    fs::create_directories(site + "/wp-content/plugins/linked");
    fs::create_symlink(other + "/plugin.php", site + "/wp-content/plugins/linked/linked.php");
    answers(Json::array({
        Json{{"match", {"status"}}, {"stdout", "name\tstatus\nhello\tenabled\n"}},
        Json{{"match", {"list"}},
             {"stdout", R"([{"name":"hello","status":"active","version":"1.0","file":"hello/hello.php","update":"none"},
                           {"name":"noheader","status":"inactive","file":"noheader/x.php"},
                           {"name":"linked","status":"inactive","file":"linked/linked.php"},
                           {"name":"escape","status":"inactive","file":"../../../../other/plugin.php"},
                           {"name":"drop","status":"dropin","file":"hello/hello.php"}])"}},
    }));
    auto o = options();
    std::vector<std::string> looked_up;
    o.directory_lookup = [&](std::string_view slug) {
        looked_up.emplace_back(slug);
        return Json{{"author", "Directory Author"}, {"rating", 98}};
    };
    WP w(o);
    auto r = w.get_plugin_list_with_detail();
    ASSERT_TRUE(r.success()) << r.error();
    const Json& d = r.data();
    ASSERT_EQ(d.size(), 1u) << d.dump();
    const Json& hello = d["hello"];
    EXPECT_EQ(hello["slug"], "hello");
    EXPECT_EQ(hello["name"], "Hello Dolly");
    EXPECT_EQ(hello["version"], "1.0");       // the listing wins over the header
    EXPECT_EQ(hello["author"], "Matt");       // the header wins over the directory
    EXPECT_EQ(hello["rating"], 98);           // the directory fills the rest
    EXPECT_EQ(hello["autoupdates"], 1);
    EXPECT_EQ(looked_up, (std::vector<std::string>{"hello"}));
}

TEST_F(WPSiteFiles, MaintenanceFilesAreWrittenAsTheOwnerThroughNoLinks) {
    WP w = wp();
    // The marker: empty, missing, full, or a link to a full file.
    EXPECT_FALSE(w.is_maintenance_mode_activated());
    site_file(".maintenance", "");
    EXPECT_FALSE(w.is_maintenance_mode_activated());
    site_file(".maintenance", "<?php $upgrading = 1;");
    EXPECT_TRUE(w.is_maintenance_mode_activated());
    fs::remove(site + "/.maintenance");
    fs::create_symlink(other + "/notes", site + "/.maintenance");
    EXPECT_FALSE(w.is_maintenance_mode_activated());

    // The template: the old background line goes, a new one comes before
    // "</head>"; the file stays the owner's.
    const std::string tpl = "wp-content/maintenance.php";
    site_file(tpl, "<html><head>\n<title>Soon</title>\n<style data-orvane-maintenance-bg>old</style>\n</head><body>b</body>");
    ASSERT_TRUE(w.patch_maintenance_template());
    const std::string patched = ConfigTest::read_plain(site + "/" + tpl);
    EXPECT_EQ(patched.find(">old<"), std::string::npos) << patched;
    EXPECT_NE(patched.find("<title>Soon</title>\n<style data-orvane-maintenance-bg>body { background-image: "
                           "url(\"/wp-content/maintenance/assets/images/bg.jpg?v="),
              std::string::npos)
        << patched;
    EXPECT_NE(patched.find("</style>\n</head><body>b</body>"), std::string::npos) << patched;
    struct stat st {};
    ASSERT_EQ(::stat((site + "/" + tpl).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, WPTest::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Without "</head>" the template is left exactly as it was.
    site_file(tpl, "<html><body>no head</body></html>");
    EXPECT_FALSE(w.patch_maintenance_template());
    EXPECT_EQ(ConfigTest::read_plain(site + "/" + tpl), "<html><body>no head</body></html>");

    // A template that is a link to another user's file is not read, and the
    // other file is not touched.
    fs::remove(site + "/" + tpl);
    fs::create_symlink(other + "/maintenance.php", site + "/" + tpl);
    EXPECT_FALSE(w.patch_maintenance_template());
    EXPECT_EQ(ConfigTest::read_plain(other + "/maintenance.php"), "<html><head>\n</head><body>theirs</body></html>");

    // The background: copied into place; a link planted where it goes is
    // replaced, never written through.
    ConfigTest::write_plain(tmp.path() + "/tool/bg.jpg", "JPEGDATA");
    fs::create_directories(site + "/wp-content/maintenance/assets/images");
    fs::create_symlink(other + "/notes", site + "/" + std::string(WP::MAINTENANCE_BG_IMAGE));
    WPTest::Fixture::chown_tree(site, WPTest::kNobody);
    ASSERT_TRUE(w.setup_maintenance_bg(tmp.path() + "/tool/bg.jpg"));
    EXPECT_EQ(ConfigTest::read_plain(site + "/" + std::string(WP::MAINTENANCE_BG_IMAGE)), "JPEGDATA");
    EXPECT_FALSE(fs::is_symlink(site + "/" + std::string(WP::MAINTENANCE_BG_IMAGE)));
    EXPECT_EQ(ConfigTest::read_plain(other + "/notes"), "keep me");
    // A picture the owner may not read is not copied.
    EXPECT_FALSE(w.setup_maintenance_bg(tmp.path() + "/secret.css"));
    // Without the packaged image or the packaged plugin's archive there is
    // nothing to copy or read.
    EXPECT_FALSE(w.restore_maintenance_background_image());
    EXPECT_EQ(w.get_clsop_details(), Json::object());
}

TEST_F(WPSiteFiles, VersionAndAccessRules) {
    WP w = wp();
    const std::vector<std::pair<std::string, std::string>> versions = {
        {"<?php\n$wp_db_version = 1;\n$wp_version = '6.5.2';\n", "6.5.2"},
        {"<?php\n$wp_version = \"6.4-beta\";\n", "6.4-beta"},
        {"<?php\n$wp_version='6.5';\n", "-1"},  // the pattern wants one blank each side
        {"<?php\n// no version here\n", "-1"},
    };
    for (const auto& [text, want] : versions) {
        site_file("wp-includes/version.php", text);
        EXPECT_EQ(w.get_wp_version(), want) << text;
    }
    fs::remove(site + "/wp-includes/version.php");
    EXPECT_EQ(w.get_wp_version(), "-1");
    fs::create_symlink(other + "/version.php", site + "/wp-includes/version.php");
    EXPECT_EQ(w.get_wp_version(), "-1");

    // Access rules: written as the owner when missing, kept when empty, a
    // planted link replaced without touching its target.
    ASSERT_TRUE(w.setup_htaccess());
    const std::string rules = ConfigTest::read_plain(site + "/.htaccess");
    EXPECT_NE(rules.find("RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((site + "/.htaccess").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, WPTest::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    site_file(".htaccess", "");
    ASSERT_TRUE(w.setup_htaccess());
    EXPECT_EQ(ConfigTest::read_plain(site + "/.htaccess"), "");
    fs::remove(site + "/.htaccess");
    fs::create_symlink(other + "/notes", site + "/.htaccess");
    ASSERT_TRUE(w.setup_htaccess());
    EXPECT_EQ(ConfigTest::read_plain(other + "/notes"), "keep me");
    EXPECT_FALSE(fs::is_symlink(site + "/.htaccess"));

    // A document root that is itself a link is never entered.
    fs::rename(site, site + ".real");
    fs::create_directory_symlink(site + ".real", site);
    EXPECT_THROW(w.setup_htaccess(), Orvane::Exception);
    EXPECT_EQ(w.get_wp_version(), "-1");
}

TEST_F(WPSiteFiles, TheRealInterpreterPassesEveryArgumentUnchanged) {
    if (::access("/usr/bin/php", X_OK) != 0) GTEST_SKIP() << "/usr/bin/php is not installed";
    const std::string tool = tmp.path() + "/tool/echo-tool.php";
    ConfigTest::write_plain(tool,
                            "<?php\n"
                            "$status = file_get_contents('/proc/self/status');\n"
                            "preg_match('/^Uid:\\s+(\\d+)/m', $status, $m);\n"
                            "echo \"\\n\\n\", json_encode(['argv' => array_slice($argv, 1), 'cwd' => getcwd(),\n"
                            "  'uid' => (int)$m[1], 'stdin' => stream_get_contents(STDIN),\n"
                            "  'php_args' => getenv('WP_CLI_PHP_ARGS'), 'errors' => ini_get('display_errors'),\n"
                            "  'memory' => ini_get('memory_limit')]);\n");
    auto o = options();
    o.php_binary = "/usr/bin/php";
    o.wp_binary = tool;
    WP w(o);
    const std::vector<std::string> args = {"eval", "echo 'x y';", "--flag=a b", "-", "", "ünï\"co'de", "$HOME", "*"};
    auto r = w.call(args, "line one\nline two");
    ASSERT_TRUE(r.success()) << r.error();
    std::vector<std::string> want = {"eval", "--format=json"};
    want.insert(want.end(), args.begin() + 1, args.end());
    EXPECT_EQ(r.data()["argv"], want);
    EXPECT_EQ(r.data()["cwd"], site);
    EXPECT_EQ(r.data()["uid"], WPTest::kNobody);
    EXPECT_EQ(r.data()["stdin"], "line one\nline two");
    EXPECT_EQ(r.data()["php_args"], "-d display_errors=stderr -dmemory_limit=512M");
    EXPECT_EQ(r.data()["errors"], "stderr");
    EXPECT_EQ(r.data()["memory"], "512M");
}

}  // namespace
