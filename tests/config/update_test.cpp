#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../files/FilesTestSupport.hpp"
#include "config/UpdateConfig.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "files/lock/SafeFile.hpp"

namespace UC = Orvane::Update::Config;
using FilesTest::mode_of;
using FilesTest::read_plain;
using FilesTest::run_as_nobody;
using FilesTest::TempDir;
using FilesTest::write_plain;
using Orvane::Json;

namespace {

class UpdateConfig : public ::testing::Test {
protected:
    TempDir tmp;
    Orvane::Paths::ScopedTestRoot root{tmp.path()};
    std::string file;

    UpdateConfig() {
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Logs));
        std::filesystem::create_directories(tmp / "etc");
        Orvane::Debug::logger(std::make_shared<Orvane::Logger>(Orvane::Logger::Options{}));
        file = UC::orvane_update_conf();
        for (const char* v : {"ORVANE_IS_CRON", "ORVANE_BASE_INSTALL"}) ::unsetenv(v);
    }
    ~UpdateConfig() override {
        for (const char* v : {"ORVANE_IS_CRON", "ORVANE_BASE_INSTALL"}) ::unsetenv(v);
    }
    std::string install_dir() { return Orvane::Paths::root(Orvane::Paths::Root::Product); }
    std::string full_file() {
        return "ORVANE=11.120\nPACKAGES=manual\nPLUGINS=never\nSECURITY_UPDATES=automatic\nSTAGING_DIR=" +
               install_dir() + "\nUPDATES=DAILY\n";
    }
};

// A root-owned 0755 directory on another device than the test root.
class OtherDeviceDir {
public:
    OtherDeviceDir() {
        char tmpl[] = "/dev/shm/orvane-stage-XXXXXX";
        if (::mkdtemp(tmpl)) path_ = tmpl;
        ::chmod(path_.c_str(), 0755);
    }
    ~OtherDeviceDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct FileId {
    ino_t ino;
    struct timespec mtime;
};
FileId id_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {st.st_ino, st.st_mtim};
}

}  // namespace

TEST_F(UpdateConfig, AMissingFileIsCreatedWithTheDefaults) {
    Json conf = UC::load();
    EXPECT_EQ(conf, UC::defaults());
    EXPECT_EQ(conf["STAGING_DIR"], install_dir());
    EXPECT_EQ(conf["UPDATES"], "daily");
    EXPECT_EQ(read_plain(file), "# The panel's update preferences.\nORVANE=release\nPACKAGES=daily\nPLUGINS=daily\n"
                                "SECURITY_UPDATES=automatic\nSTAGING_DIR=" +
                                    install_dir() + "\nUPDATES=daily\n");
    EXPECT_EQ(mode_of(file), 0644u);
}

TEST_F(UpdateConfig, RepairsValuesKeyByKey) {
    OtherDeviceDir stage;
    std::filesystem::create_directories(tmp / "loose");
    ::chmod((tmp / "loose").c_str(), 0775);
    struct Case {
        const char* key;
        Json given;
        Json expected;  // null: the key is gone
    };
    const Case cases[] = {
        {"UPDATES", "DAILY", "DAILY"},
        {"UPDATES", "Never", "Never"},
        {"UPDATES", "weekly", "daily"},
        {"PLUGINS", " manual\r\n", "manual"},
        {"SECURITY_UPDATES", "Manual", "Manual"},
        {"SECURITY_UPDATES", "yes", "automatic"},
        {"ORVANE", "", "release"},
        {"ORVANE", nullptr, "release"},
        {"ORVANE", "v11.4", "11.4"},
        {"ORVANE", "120.0.3", "11.120.0.3"},
        {"ORVANE", "11.120", "11.120"},
        {"ORVANE", "edge//", "edge"},
        {"ORVANE", "re;lea`se$()", "release"},
        {"ORVANE", "vintage", "vintage"},
        {"STAGING_DIR", (tmp / "loose"), Json(nullptr)},  // replaced by the default, checked below
        {"STAGING_DIR", "relative/dir", Json(nullptr)},
        {"STAGING_DIR", "/no/such;dir/", "/no/such;dir"},
        {"STAGING_DIR", stage.path() + "/", stage.path()},
        {"ORVANE", "/", "/"},
        {"EXTRA", "kept", "kept"},
        {"EXTRA", " ", Json(nullptr)},
    };
    for (const auto& c : cases) {
        Json map = {{c.key, c.given}};
        UC::sanitize(map);
        Json expected = c.expected;
        if (expected.is_null() && std::string(c.key) == "STAGING_DIR") expected = install_dir();
        if (expected.is_null())
            EXPECT_FALSE(map.contains(c.key)) << c.key << " " << c.given;
        else
            EXPECT_EQ(map[c.key], expected) << c.key << " " << c.given;
        EXPECT_EQ(map.size(), UC::valid_keys().size() + (map.contains("EXTRA") ? 1 : 0));
    }
    Json valid = {{"ORVANE", "11.120"}, {"PACKAGES", "manual"}, {"PLUGINS", "never"},
                  {"SECURITY_UPDATES", "automatic"}, {"STAGING_DIR", install_dir()}, {"UPDATES", "DAILY"}};
    EXPECT_EQ(UC::sanitize(valid), 0) << "upper-case values are valid: nothing to repair";
}

TEST_F(UpdateConfig, LoadWritesOnlyWhenARepairChangedSomething) {
    write_plain(file, full_file());
    struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), old, 0);
    FileId before = id_of(file);
    Json conf = UC::load();
    EXPECT_EQ(conf["UPDATES"], "DAILY");
    FileId after = id_of(file);
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mtime.tv_sec, 1600000000) << "an unchanged file is not rewritten";

    write_plain(file, "UPDATES=daily\nJUNK=\n");
    conf = UC::load();
    EXPECT_EQ(conf["PLUGINS"], "daily");
    EXPECT_FALSE(conf.contains("JUNK"));
    EXPECT_NE(read_plain(file).find("PLUGINS=daily\n"), std::string::npos) << "a missing key is added and saved";
    EXPECT_EQ(read_plain(file).find("JUNK"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file + ".lock"));
}

TEST_F(UpdateConfig, ARepairWaitsForTheFileLockButAValidFileDoesNot) {
    write_plain(file, full_file());
    int ready[2], release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        auto lock = Orvane::SafeFile::safelock(file);
        char c = lock ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        if (lock) Orvane::SafeFile::safeunlock(*lock);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    {
        Orvane::SafeFile::ScopedSettings quick({.TIME_BETWEEN_DOTLOCK_CHECKS = 0.02, .LOCK_WAIT_TIME = 0.3});
        EXPECT_EQ(UC::load()["PLUGINS"], "never") << "nothing to repair: no lock needed";
        write_plain(file, "UPDATES=daily\n");
        EXPECT_EQ(UC::load()["PLUGINS"], "daily") << "repaired in memory";
        EXPECT_EQ(read_plain(file), "UPDATES=daily\n") << "but not written while another process holds the lock";
    }
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    EXPECT_EQ(UC::load()["PLUGINS"], "daily");
    EXPECT_NE(read_plain(file).find("PLUGINS=daily"), std::string::npos);
}

TEST_F(UpdateConfig, AnUnprivilegedLoadRepairsInMemoryAndWritesNothing) {
    write_plain(file, "UPDATES=weekly\n");
    int rc = run_as_nobody([] {
        Json conf = UC::load();
        return conf["UPDATES"] == "daily" && conf["PLUGINS"] == "daily" && !UC::save(conf).has_value();
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_plain(file), "UPDATES=weekly\n");
    EXPECT_EQ(run_as_nobody([] { return UC::load()["UPDATES"] == "daily"; }), 0) << "a missing file too";
}

TEST_F(UpdateConfig, SaveRepairsAndWritesSortedOrReportsTheFailure) {
    EXPECT_EQ(UC::save(Json::array({"UPDATES", "never"})), std::nullopt);
    EXPECT_EQ(UC::save({{"UPDATES", "never"}, {"ORVANE", "v11.2"}}), true);
    Json back = UC::load();
    EXPECT_EQ(back["UPDATES"], "never");
    EXPECT_EQ(back["ORVANE"], "11.2");
    EXPECT_LT(read_plain(file).find("ORVANE="), read_plain(file).find("UPDATES="));

    std::filesystem::remove_all(tmp / "etc");
    EXPECT_EQ(UC::save({{"UPDATES", "never"}}), std::nullopt);
    try {
        UC::save({{"UPDATES", "never"}}, true);
        FAIL() << "no error";
    } catch (const Orvane::PlainError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("The system failed to save the update preferences “" + file +
                                                      "”: "))
            << e.what();
    }
}

TEST_F(UpdateConfig, PermissionFollowsTheCadenceInAnyCase) {
    struct Case {
        const char* key;
        const char* value;
        const char* cron;
        const char* installing;
        bool permitted;
    };
    const Case cases[] = {
        {"updates", "daily", nullptr, nullptr, true},
        {"updates", "", nullptr, nullptr, false},
        {"updates", "never", nullptr, nullptr, false},
        {"updates", "NEVER", nullptr, nullptr, false},
        {"Updates", "manual", nullptr, nullptr, true},
        {"updates", "manual", "1", nullptr, false},
        {"updates", "Manual", "1", nullptr, false},
        {"updates", "daily", "1", nullptr, true},
        {"updates", "daily", nullptr, "1", false},
        {"packages", "daily", nullptr, "1", true},
        {"plugins", "Never", nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        c.cron ? ::setenv("ORVANE_IS_CRON", c.cron, 1) : ::unsetenv("ORVANE_IS_CRON");
        c.installing ? ::setenv("ORVANE_BASE_INSTALL", c.installing, 1) : ::unsetenv("ORVANE_BASE_INSTALL");
        std::string upper = c.key;
        for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(UC::is_permitted(c.key, Json{{upper, c.value}}), c.permitted)
            << c.key << "=" << c.value << " cron=" << (c.cron ? 1 : 0) << " install=" << (c.installing ? 1 : 0);
    }
    EXPECT_FALSE(UC::is_permitted("updates", Json::object()));
}

TEST_F(UpdateConfig, TheStagingDirectoryAndEverythingAboveItMustBeRootsAlone) {
    OtherDeviceDir stage;
    ASSERT_FALSE(stage.path().empty());
    EXPECT_TRUE(UC::validate_staging_dir(stage.path(), true));
    std::filesystem::create_directories(install_dir());
    ::chmod(install_dir().c_str(), 0755);
    EXPECT_TRUE(UC::validate_staging_dir(install_dir(), true)) << "the installation directory itself";

    // A root-owned 0755 directory below one that others may write.
    std::string open_parent = stage.path() + "/open";
    std::filesystem::create_directories(open_parent + "/stage");
    ::chmod(open_parent.c_str(), 0777);
    ::chmod((open_parent + "/stage").c_str(), 0755);
    std::string nobodys = stage.path() + "/nobodys";
    std::filesystem::create_directories(nobodys);
    ASSERT_EQ(::chown(nobodys.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    std::string loose = stage.path() + "/loose";
    std::filesystem::create_directories(loose);
    ::chmod(loose.c_str(), 0775);
    std::string plain = stage.path() + "/plain";
    write_plain(plain, "");
    std::string link = stage.path() + "/link";
    ASSERT_EQ(::symlink(stage.path().c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    std::string same_device = tmp / "stage";
    std::filesystem::create_directories(same_device);

    struct Case {
        std::string path;
        std::string reason;  // the start of the reason in the error
    };
    const Case cases[] = {
        {"", "it is empty."},
        {"relative", "it is not an absolute path."},
        {plain, "it is not a directory."},
        {nobodys, "it is not owned by root."},
        {loose, "it is writable by group or others."},
        {open_parent + "/stage", ""},
        {link, ""},
        {same_device, "it is on the same device as the installation directory."},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(UC::validate_staging_dir(c.path)) << c.path;
        try {
            UC::validate_staging_dir(c.path, true);
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const Orvane::PlainError& e) {
            std::string prefix = "The staging directory “" + c.path + "” cannot be used: " + c.reason;
            EXPECT_TRUE(std::string(e.what()).starts_with(prefix)) << e.what();
        }
    }
    EXPECT_TRUE(UC::validate_staging_dir(stage.path() + "/not/yet"));
}

TEST_F(UpdateConfig, LoadIsRefusedDuringInstallationToAnyoneButTheInstaller) {
    ::setenv("ORVANE_BASE_INSTALL", "1", 1);
    try {
        UC::load();
        FAIL() << "loaded during installation";
    } catch (const Orvane::PlainError& e) {
        EXPECT_STREQ(e.what(),
                     "The update preferences cannot be loaded while the panel is being installed, except by "
                     "ovinstall.");
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}
