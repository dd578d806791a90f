/*
 * Each test builds a small panel tree under a temporary root and checks the values read from it:
 * directories, the default theme, theme entry addresses, global cache answers and the allowed
 * environment. Several of these are remembered for the life of the process, so the fixture clears
 * them before and after each test, and tests clear them again when they change a file half-way.
 * The global cache tests work by giving files chosen times and seeing whether the cached or the
 * live text comes back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../files/FilesTestSupport.hpp"
#include "config/Conf.hpp"
#include "config/GlobalCache.hpp"
#include "config/LoadWwwAcctConf.hpp"
#include "config/Themes.hpp"
#include "config/WrapConfig.hpp"
#include "core/App.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "process/CachedCommand.hpp"

namespace Themes = Orvane::Themes::Get;
namespace GC = Orvane::GlobalCache;
using FilesTest::TempDir;
using FilesTest::write_plain;
using Orvane::Json;

namespace {

class Defaults : public ::testing::Test {
protected:
    // Declared before root, which takes its path from here and must be gone before the directory
    // is removed.
    TempDir tmp;
    Orvane::Paths::ScopedTestRoot root{tmp.path()};

    Defaults() {
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Logs));
        std::filesystem::create_directories(tmp / "etc");
        std::filesystem::create_directories(tmp / "root");
        Orvane::Debug::logger(std::make_shared<Orvane::Logger>(Orvane::Logger::Options{}));
        Orvane::Conf::clear_theme_cache();
        Orvane::Config::LoadWwwAcctConf::reset_mem_cache();
        Orvane::CachedCommand::clear_memory_cache();
        GC::clearcache();
    }
    ~Defaults() override {
        Orvane::Conf::clear_theme_cache();
        Orvane::Config::LoadWwwAcctConf::reset_mem_cache();
        GC::clearcache();
        // One test sets the application name, and the entry address depends on it when no name is
        // passed.
        Orvane::App::appname() = "";
    }
    std::string base() { return Orvane::Conf::product_base_dir(); }
    void make_entry(const std::string& base_dir, const std::string& theme, const std::string& ext) {
        std::string dir = base() + "/" + base_dir + "/" + theme;
        std::filesystem::create_directories(dir);
        write_plain(dir + "/index." + ext, "entry");
    }
    std::string cache_path(const std::string& name) {
        return Orvane::Conf::product_config_dir() + "/global_cache/" + name + ".json";
    }
    // Writes a cache file with a chosen age. The time is set after the content, because writing
    // would reset it, and the memory copy is dropped last so that the next question reads this
    // file.
    void write_cache(const std::string& name, const std::string& json, time_t mtime) {
        std::filesystem::create_directories(Orvane::Conf::product_config_dir() + "/global_cache");
        write_plain(cache_path(name), json);
        struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, cache_path(name).c_str(), t, 0);
        GC::clearcache();
    }
};

void set_mtime(const std::string& path, time_t sec) {
    struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

}  // namespace

TEST_F(Defaults, DirectoriesFollowThePathRootsAndThemesComeFromDefmodOncePerProcess) {
    EXPECT_EQ(Orvane::Conf::system_config_dir(), tmp / "etc");
    EXPECT_EQ(Orvane::Conf::product_base_dir(), tmp / "usr/local/orvane");
    EXPECT_EQ(Orvane::Conf::orvane_theme_dir(), tmp / "usr/local/orvane/frontend");
    EXPECT_EQ(Orvane::Conf::overdesk_theme_dir(), tmp / "usr/local/orvane/overdesk/themes");
    EXPECT_EQ(Orvane::DatastoreDir::PATH(), tmp / "var/orvane/datastore");

    Orvane::Conf plain;
    EXPECT_EQ(plain.orvane_theme(), "lantern") << "no account-creation file: the built-in default";
    // The built-in theme has just been remembered for the process; unless it is forgotten, the
    // DEFMOD written below would not show.
    Orvane::Conf::clear_theme_cache();

    write_plain(Orvane::Config::LoadWwwAcctConf::wwwacctconf(), "DEFMOD harbor\n");
    // The same object was asked before the file existed and still sees it now, so a missing file
    // is not remembered as an empty answer.
    EXPECT_EQ(plain.account_creation_defaults()["DEFMOD"], "harbor");
    EXPECT_EQ(plain.orvane_theme(), "harbor");
    EXPECT_EQ(plain.default_webmail_theme(), "harbor");
    // The theme is kept for the process and not for each object, so this object's own DEFMOD of
    // "other" has no effect until the cache is cleared.
    EXPECT_EQ(Orvane::Conf({.wwwacct = Json{{"DEFMOD", "other"}}}).orvane_theme(), "harbor") << "kept";
    Orvane::Conf::clear_theme_cache();
    Orvane::Conf given({.wwwacct = Json{{"DEFMOD", ""}}});
    EXPECT_EQ(given.account_creation_defaults(), (Json{{"DEFMOD", ""}}));
    // An empty DEFMOD counts as none and gives the built-in theme, although the map itself is
    // handed back unchanged.
    EXPECT_EQ(given.default_webmail_theme(), "lantern");
}

TEST_F(Defaults, ThemeNamesThatAreNotOneSafeFileNameAreNeverUsable) {
    EXPECT_EQ(Themes::get_list(), (std::vector<std::string>{"lantern", "harbor"}));
    make_entry("frontend", "custom", "html");
    make_entry("frontend", "x3", "html");
    // These entries really exist on disk, so a refusal below is due to the name and not to a
    // missing index file.
    make_entry("frontend", "line\nfeed", "html");
    make_entry("frontend", "cr\rx", "html");
    make_entry("frontend", "..x", "html");
    struct Case {
        // A std::string and not a C string, because one row holds a NUL byte that would otherwise
        // end the name early.
        std::string theme;
        bool usable;
    };
    // "lantern" is usable though no entry was made for it, whereas "nosuch" is not. "x3" has an
    // entry but has reached its end of life. "../frontend/custom" and "custom/" would lead to a
    // real theme directory, and "custom" with a NUL would be cut to a good name by a C call, so
    // the name itself has to be checked.
    const Case cases[] = {
        {"", false},
        {"lantern", true},
        {"custom", true},
        {"nosuch", false},
        {"x3", false},
        {"line\nfeed", false},
        {"cr\rx", false},
        {"..x", false},
        {"..", false},
        {"../frontend/custom", false},
        {"custom/", false},
        {std::string("custom\0", 7), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Themes::is_usable_theme(c.theme), c.usable) << c.theme;
    EXPECT_EQ(Themes::get_theme_entry_url("line\nfeed"), std::nullopt);
    EXPECT_TRUE(Themes::theme_has_reached_eol("x3"));
    EXPECT_FALSE(Themes::theme_has_reached_eol("custom"));
}

TEST_F(Defaults, TheEntryAddressTakesTheFirstExtensionAndTheApplicationsBaseDirectory) {
    make_entry("frontend", "t", "php");
    make_entry("frontend", "t", "tt");
    make_entry("webmail", "t", "php");
    // Both index.php and index.tt exist here and tt is preferred; the webmail directory has only
    // php, so that one is found below.
    EXPECT_EQ(Themes::get_theme_entry_url("t", "orvane"), "/frontend/t/index.tt");
    EXPECT_EQ(Themes::get_theme_entry_url("t", "webmaild"), "/webmail/t/index.php");
    // With no application passed, the process's own name decides the base directory.
    Orvane::App::set_appname("webmail");
    EXPECT_EQ(Themes::get_theme_entry_url("t"), "/webmail/t/index.php");
    EXPECT_EQ(Themes::get_theme_entry_url("none"), std::nullopt);
}

TEST_F(Defaults, GlobalCacheAnswersWhileNewerThanItsSourceAndRunsOtherwise) {
    const time_t now = ::time(nullptr);
    std::string file = tmp / "source.txt";
    write_plain(file, "live file");
    // A hundred seconds old, so older than the cache of sixty seconds ago; that is why loadfile
    // answers from the cache.
    set_mtime(file, now - 100);
    std::string prog = tmp / "prog";
    write_plain(prog, "#!/bin/sh\necho live $1\n", 0755);
    // A command is looked up by its program and arguments joined with a space. The cached texts
    // differ from the live ones, so each answer shows where it came from.
    Json cache = {{"command", {{prog + " a", "cached a\n"}}},
                  {"file", {{file, "cached file"}}},
                  {"data", {{"cpus", 8}}}};
    // The program's change time is now: a cache of a minute ago is older.
    write_cache("system", cache.dump(), now - 60);
    EXPECT_EQ(GC::get_cache_mtime("system"), now - 60);
    EXPECT_EQ(GC::cachedcommand("system", {prog, "a"}), "live a\n");
    // This call goes by the age it is given and not by the program's change time: sixty seconds is
    // within 120, so the cache answers, but not within the 30 of the next line.
    EXPECT_EQ(GC::cachedmcommand("system", 120, {prog, "a"}), "cached a\n");
    EXPECT_EQ(GC::cachedmcommand("system", 30, {prog, "a"}), "live a\n") << "past its age";
    EXPECT_EQ(GC::cachedmcommand("system", 120, {prog, "b"}), "live b\n") << "not in the cache";
    EXPECT_EQ(GC::loadfile("system", file), "cached file");
    EXPECT_EQ(GC::loadfile("system", file, now), "live file") << "a given time newer than the cache";
    EXPECT_EQ(GC::data("system", "cpus", now - 61), 8);
    // The cache must be strictly newer than the given time: now - 60 is later than now - 61, but
    // equal to now - 60, which gives null.
    EXPECT_TRUE(GC::data("system", "cpus", now - 60).is_null());
    EXPECT_TRUE(GC::data("system", "nosuch", 0).is_null());

    write_cache("system", cache.dump(), now);
    struct stat st {};
    ASSERT_EQ(::stat(prog.c_str(), &st), 0);
    // A file's change time cannot be set by utimensat, so the cache is moved instead, to the full
    // second after the program's last change.
    struct timespec after_change[2] = {{st.st_ctim.tv_sec + 1, 0}, {st.st_ctim.tv_sec + 1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cache_path("system").c_str(), after_change, 0), 0);
    GC::clearcache();
    EXPECT_EQ(GC::cachedcommand("system", {prog, "a"}), "cached a\n") << "newer than the program now";
}

TEST_F(Defaults, AGlobalCacheThatIsNotAJsonMapOfRootsIsEmpty) {
    std::string file = tmp / "f";
    write_plain(file, "live");
    // The source is far older than any cache written below, so a live answer can only mean that
    // the cache was refused.
    set_mtime(file, 1000);
    for (const char* text : {R"(["file"])", "not json", R"("text")", "null"}) {
        write_cache("odd", text, ::time(nullptr) - 5);
        EXPECT_EQ(GC::get_cache_mtime("odd"), 0) << text;
        EXPECT_EQ(GC::loadfile("odd", file), "live") << text;
        EXPECT_TRUE(GC::data("odd", "k", 0).is_null()) << text;
    }
    // This cache is well formed and recent; only the change of owner below makes it unusable.
    write_cache("theirs", Json{{"file", {{file, "planted"}}}}.dump(), ::time(nullptr) - 5);
    ASSERT_EQ(::chown(cache_path("theirs").c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    EXPECT_EQ(GC::loadfile("theirs", file), "live");
    EXPECT_EQ(GC::get_cache_mtime("../global_cache/theirs"), 0) << "a name is one file name";
}

TEST_F(Defaults, AllowedEnvironmentValuesAreCutTo1024Characters) {
    ::setenv("HTTP_HOST", std::string(2000, 'h').c_str(), 1);
    // Each of these characters takes two bytes, so a limit counted in bytes would keep only 512 of
    // them.
    std::string accented;
    for (int i = 0; i < 2000; ++i) accented += "\xC3\xA9";
    ::setenv("REMOTE_USER", accented.c_str(), 1);
    ::setenv("LANG", "", 1);
    ::unsetenv("TEAM_USER");
    ::setenv("PATH_NOT_ALLOWED_X", "x", 1);
    Json env = Orvane::Wrap::Config::safe_hashref_of_allowed_env();
    EXPECT_EQ(env["HTTP_HOST"], std::string(1024, 'h'));
    // 1024 characters of two bytes each make 2048 bytes, and no character is cut in half.
    EXPECT_EQ(env["REMOTE_USER"].get<std::string>(), accented.substr(0, 2048));
    EXPECT_EQ(env["LANG"], "");
    // An unset variable is reported as an empty string, just like one set to nothing, so each
    // allowed name has a key and the size check below holds.
    EXPECT_EQ(env["TEAM_USER"], "");
    EXPECT_FALSE(env.contains("PATH_NOT_ALLOWED_X"));
    EXPECT_EQ(env.size(), Orvane::Wrap::Config::ALLOWED_ENV.size());
    for (const char* n : {"HTTP_HOST", "REMOTE_USER", "LANG", "PATH_NOT_ALLOWED_X"}) ::unsetenv(n);
}
