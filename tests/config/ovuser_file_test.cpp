#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigTestSupport.hpp"
#include "accounts/DBUtils.hpp"
#include "config/ConfigFiles.hpp"
#include "config/LoadOvUserFile.hpp"
#include "core/Exception.hpp"
#include "core/ExceptionTypes.hpp"
#include "files/codec/JSON.hpp"
#include "files/lock/SafeFile.hpp"

using Orvane::Json;
namespace LU = Orvane::Config::LoadOvUserFile;
namespace HU = Orvane::Config::HasOvUserFile;
namespace CF = Orvane::ConfigFiles;
using ConfigTest::mtime_of;
using ConfigTest::read_plain;
using ConfigTest::set_mtime;
using ConfigTest::write_plain;

namespace {

class UserFile : public ConfigTest::Fixture {
protected:
    UserFile() {
        std::filesystem::create_directories(CF::orvane_users());
        LU::CurrentUser::clear();
    }
    ~UserFile() override { LU::CurrentUser::clear(); }
    std::string file(const std::string& user) { return LU::user_file(user); }
    // A cache that differs from the file in one value, with the data version.
    void plant_cache(const std::string& user, const std::string& featurelist, int version = LU::CACHE_DATA_VERSION) {
        LU::create_users_cache_dir();
        Json d{{"USER", user}, {"FEATURELIST", featurelist}, {"__CACHE_DATA_VERSION", version}};
        write_plain(LU::cache_file(user), Orvane::JSON::Dump(d), 0640);
    }
};

const std::string kSample =
    "# comment\n"
    "  # indented comment\n"
    "DNS= Main.Example \n"
    "DNS1=b.example\n"
    "DNS2=main.example\n"
    "DNS10=A.example\n"
    "DNSSEC=1\n"
    "DNS1x=bad.example\n"
    "XDNS1=old.example\n"
    "XDNS2=a.example\n"
    "HOMEDIRPATHS=/home/x\n"
    "HOMEDIRPATHS2=/home/a\n"
    "HOMEDIRPATHSX=/no\n"
    "KEY = value\n"
    "USER=mallory\n"
    "DOMAINS=evil.example\n"
    "noequals\n"
    "LOCALE=\n"
    "CHILD_WORKLOADS=web,mail,\n"
    "CONTACTEMAIL2=b@example.com\n";

}  // namespace

TEST_F(UserFile, ParsesKeysAndDerivesTheDomainLists) {
    auto rec = LU::parse_ovuser_file_buffer(kSample);
    const Json& d = rec.data();
    EXPECT_EQ(d["DOMAIN"], "main.example");
    EXPECT_EQ(d["DOMAINS"], Json::array({"a.example", "b.example"}));
    EXPECT_EQ(d["DEADDOMAINS"], Json::array({"old.example"}));
    EXPECT_EQ(d["HOMEDIRLINKS"], Json::array({"/home/a", "/home/x"}));
    EXPECT_EQ(d["KEY"], " value");
    EXPECT_EQ(d["DNSSEC"], "1");
    EXPECT_EQ(d["DNS1x"], "bad.example");
    EXPECT_FALSE(d.contains("USER"));
    EXPECT_FALSE(d.contains("noequals"));
    EXPECT_EQ(d["LOCALE"], "en");
    EXPECT_EQ(d["__LOCALE_MISSING"], 1);
    EXPECT_EQ(d["RS"], std::string(Orvane::Config::OvUser::DEFAULT_THEME));
    EXPECT_EQ(d["FEATURELIST"], "default");  // from the defaults
    EXPECT_EQ(rec.domains_ar(), (std::vector<std::string>{"main.example", "a.example", "b.example"}));
    EXPECT_EQ(rec.contact_emails_ar(), (std::vector<std::string>{"b@example.com"}));
    EXPECT_EQ(rec.child_workloads(), (std::vector<std::string>{"web", "mail", ""}));
    EXPECT_EQ(rec.child_workloads_count(), 3u);
    auto none = LU::parse_ovuser_file_buffer("DNS=x.example\n");
    EXPECT_TRUE(none.child_workloads().empty());
    EXPECT_EQ(none.child_workloads_count(), 0u);
    EXPECT_EQ(none.data()["__LOCALE_MISSING"], 1);
    EXPECT_FALSE(LU::parse_ovuser_file_buffer("LOCALE=de\n").data().contains("__LOCALE_MISSING"));
    EXPECT_EQ(Orvane::DB::Utils::username_to_dbowner("bob.smith-x"), "bobsmithx");
}

TEST_F(UserFile, LoadSetsTheIdentityAndRootKeepsACacheOfTheRecord) {
    write_plain(file("bob.s"), kSample, 0640);
    ASSERT_EQ(::chown(file("bob.s").c_str(), 0, FilesTest::kNobody), 0);
    auto rec = LU::load("bob.s");
    EXPECT_EQ(rec.get("USER"), "bob.s");
    EXPECT_EQ(rec.get("DBOWNER"), "bobs");
    EXPECT_EQ(rec.data()["MTIME"], mtime_of(file("bob.s")).tv_sec);
    const std::string cache = LU::cache_file("bob.s");
    struct stat st {};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, FilesTest::kNobody);
    EXPECT_EQ(Orvane::JSON::LoadFile(cache)["DOMAIN"], "main.example");
    EXPECT_EQ(FilesTest::mode_of(CF::orvane_users_cache_dir()), 0711u);
    EXPECT_EQ(LU::load_or_die("bob.s").data(), rec.data());
    LU::clear_cache("bob.s");
    EXPECT_FALSE(std::filesystem::exists(cache));
}

// The cache counts only when it is strictly newer than the file, to the
// nanosecond, and not from the future.
TEST_F(UserFile, TheCacheIsUsedOnlyWhenStrictlyNewerAndNotInTheFuture) {
    write_plain(file("alice"), "DNS=a.example\nFEATURELIST=from-file\n");
    const time_t t = 1700000000;
    struct Case {
        time_t sec;
        long nsec;
        bool used;
    };
    for (const Case& c : std::vector<Case>{{t, 501, true},
                                           {t + 1, 0, true},
                                           {t, 500, false},
                                           {t, 499, false},
                                           {::time(nullptr) + 3600, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.sec) + "." + std::to_string(c.nsec));
        set_mtime(file("alice"), t, 500);
        plant_cache("alice", "from-cache");
        set_mtime(LU::cache_file("alice"), c.sec, c.nsec);
        EXPECT_EQ(LU::load("alice").get("FEATURELIST"), c.used ? "from-cache" : "from-file");
    }
}

TEST_F(UserFile, ACacheOfAnotherVersionOrOwnerOrWhileTheFileIsLockedIsNotUsed) {
    write_plain(file("alice"), "DNS=a.example\nFEATURELIST=from-file\n");
    set_mtime(file("alice"), 1700000000, 0);
    auto newer = [&] { set_mtime(LU::cache_file("alice"), 1700000100, 0); };

    plant_cache("alice", "from-cache", LU::CACHE_DATA_VERSION - 1);
    newer();
    EXPECT_EQ(LU::load("alice").get("FEATURELIST"), "from-file");
    // Rewritten by that load in the current version.
    EXPECT_EQ(Orvane::JSON::LoadFile(LU::cache_file("alice"))["__CACHE_DATA_VERSION"], LU::CACHE_DATA_VERSION);

    plant_cache("alice", "from-cache");
    ASSERT_EQ(::chown(LU::cache_file("alice").c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    newer();
    EXPECT_EQ(LU::load("alice").get("FEATURELIST"), "from-file");

    plant_cache("alice", "from-cache");
    newer();
    {
        auto lock = Orvane::SafeFile::safelock(file("alice"));
        ASSERT_TRUE(lock);
        EXPECT_EQ(LU::load("alice").get("FEATURELIST"), "from-file");
        // Nor is one written while someone may be changing the file.
        EXPECT_FALSE(std::filesystem::exists(LU::cache_file("alice")));
        Orvane::SafeFile::safeunlock(*lock);
    }
    plant_cache("alice", "from-cache");
    newer();
    EXPECT_EQ(LU::load("alice").get("FEATURELIST"), "from-cache");
}

TEST_F(UserFile, NamesThatAreNotOneFileNameAreRefusedBeforeTheyBecomePaths) {
    write_plain(file("alice"), "DNS=a.example\n");
    write_plain(CF::orvane_users() + "/.hidden", "DNS=h.example\n");
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("../users/alice"),
                                   std::string("a/b"), std::string(".hidden"), std::string("al\nice"),
                                   std::string("al\0ice", 6)}) {
        SCOPED_TRACE(Orvane::JSON::Dump(name));
        reset_log();
        EXPECT_TRUE(LU::load(name).empty());
        EXPECT_NE(log_text().find("is not valid"), std::string::npos) << log_text();
        EXPECT_THROW(LU::load_or_die(name), Orvane::Exception::InvalidParameter);
        EXPECT_THROW(LU::load_if_exists(name), Orvane::Exception::InvalidParameter);
        EXPECT_FALSE(LU::load_locked(name));
        EXPECT_FALSE(HU::has_ovuser_file(name));
    }
    EXPECT_FALSE(std::filesystem::exists(CF::orvane_users_cache_dir()));
}

TEST_F(UserFile, MissingAndEmptyFiles) {
    try {
        LU::load_or_die("ghost");
        ADD_FAILURE();
    } catch (const Orvane::Exception::UserNotFound& e) {
        EXPECT_NE(e.to_string().find("The user “ghost” does not exist."), std::string::npos);
    }
    EXPECT_EQ(LU::load_if_exists("ghost"), std::nullopt);
    EXPECT_TRUE(LU::load("ghost", {.quiet = true}).empty());

    write_plain(file("carol"), "");
    reset_log();
    EXPECT_TRUE(LU::load("carol").empty());
    EXPECT_NE(log_text().find("The user file “" + file("carol") + "” is empty."), std::string::npos) << log_text();
    EXPECT_THROW(LU::load_or_die("carol"), Orvane::Exception);

    write_plain(file(std::string(LU::SYSTEM_USER)), "");
    auto sys = LU::load(LU::SYSTEM_USER);
    EXPECT_EQ(sys.get("USER"), std::string(LU::SYSTEM_USER));
    EXPECT_EQ(sys.get("MAX_WP_MANUAL_BACKUPS"), "4");
    EXPECT_EQ(sys.get("RS"), std::string(Orvane::Config::OvUser::DEFAULT_THEME));

    auto other = LU::load("alice", {.file = CF::orvane_users() + "/elsewhere"});
    EXPECT_TRUE(other.empty());
    write_plain(CF::orvane_users() + "/elsewhere", "DNS=e.example\n");
    EXPECT_EQ(LU::load("alice", {.file = CF::orvane_users() + "/elsewhere"}).get("DOMAIN"), "e.example");
    EXPECT_FALSE(std::filesystem::exists(LU::cache_file("alice")));
}

TEST_F(UserFile, OnlyANonEmptyRegularFileCountsAsAUserFile) {
    write_plain(file("full"), "DNS=a.example\n");
    write_plain(file("empty"), "");
    std::filesystem::create_directories(file("dir"));
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0644), 0);
    write_plain(file("private"), "DNS=p.example\n", 0600);
    write_plain(file("root"), "DNS=r.example\n");
    struct Case {
        std::string user;
        bool has;
    };
    for (const Case& c : std::vector<Case>{
             {"full", true}, {"empty", false}, {"dir", false}, {"fifo", false}, {"missing", false}, {"root", true}}) {
        EXPECT_EQ(HU::has_ovuser_file(c.user), c.has) << c.user;
    }
    EXPECT_TRUE(HU::has_readable_ovuser_file("full"));
    EXPECT_FALSE(HU::has_readable_ovuser_file("root"));
    EXPECT_EQ(FilesTest::run_as_nobody([] {
                  return HU::has_ovuser_file("private") && !HU::has_readable_ovuser_file("private") &&
                         HU::has_readable_ovuser_file("full");
              }),
              0);
}

TEST_F(UserFile, AnUnprivilegedReaderParsesTheFileAndWritesNoCache) {
    write_plain(file("alice"), "DNS=a.example\nFEATURELIST=from-file\n");
    EXPECT_EQ(FilesTest::run_as_nobody([] {
                  auto rec = LU::load("alice");
                  return rec.get("DOMAIN") == "a.example" && rec.get("USER") == "alice";
              }),
              0);
    EXPECT_FALSE(std::filesystem::exists(LU::cache_file("alice")));
    EXPECT_FALSE(std::filesystem::exists(CF::orvane_users_cache_dir()));
}

TEST_F(UserFile, ALockedLoadHoldsTheLockAndHandsBackTheFileAtItsStart) {
    const std::string text = "DNS=a.example\nFEATURELIST=x\n";
    write_plain(file("alice"), text);
    {
        auto locked = LU::load_locked("alice");
        ASSERT_TRUE(locked);
        EXPECT_EQ(locked->record.get("DOMAIN"), "a.example");
        EXPECT_EQ(locked->record.get("USER"), "alice");
        EXPECT_TRUE(Orvane::SafeFile::is_locked(file("alice")));
        char buf[64] = {};
        EXPECT_EQ(::read(locked->fh.get(), buf, sizeof buf), ssize_t(text.size()));
        EXPECT_EQ(std::string(buf), text);
        EXPECT_TRUE(locked->release());
    }
    EXPECT_FALSE(Orvane::SafeFile::is_locked(file("alice")));
    {
        auto made = LU::load_locked("newuser");
        ASSERT_TRUE(made);
        EXPECT_TRUE(std::filesystem::exists(file("newuser")));
    }
    EXPECT_FALSE(Orvane::SafeFile::is_locked(file("newuser")));
}

TEST_F(UserFile, TheCacheDirectoryIsMadeAgainWhenSomethingElseTookItsPlace) {
    const std::string dir = CF::orvane_users_cache_dir();
    mode_t old = ::umask(077);
    write_plain(dir, "stray");
    LU::create_users_cache_dir();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(FilesTest::mode_of(dir), 0711u);
    EXPECT_EQ(read_plain(dir + ".moved"), "stray");

    std::filesystem::remove_all(dir);
    const std::string target = tmp / "target";
    std::filesystem::create_directories(target);
    const mode_t target_mode = FilesTest::mode_of(target);
    std::filesystem::create_directory_symlink(target, dir);
    LU::create_users_cache_dir();
    ::umask(old);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(dir)));
    EXPECT_TRUE(std::filesystem::is_symlink(dir + ".moved"));
    EXPECT_EQ(FilesTest::mode_of(target), target_mode);
}

TEST_F(UserFile, TheCurrentUserIsRememberedUntilAnotherIsAskedFor) {
    write_plain(file("alice"), "DNS=a.example\n");
    write_plain(file("bob"), "DNS=b.example\n");
    EXPECT_EQ(LU::CurrentUser::load("alice").get("DOMAIN"), "a.example");
    write_plain(file("alice"), "DNS=changed.example\n");
    EXPECT_EQ(LU::CurrentUser::load("alice").get("DOMAIN"), "a.example");
    EXPECT_EQ(LU::CurrentUser::load("bob").get("DOMAIN"), "b.example");
    EXPECT_EQ(LU::CurrentUser::load("alice").get("DOMAIN"), "changed.example");
}
