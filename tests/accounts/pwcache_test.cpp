#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "accounts/PwCache.hpp"
#include "core/Exception.hpp"
#include "core/LoadModule.hpp"
#include "core/Paths.hpp"
#include "core/Text.hpp"
#include "files/UniqueFd.hpp"
#include "files/codec/JSON.hpp"

#include "../files/FilesTestSupport.hpp"
#include "../support/Child.hpp"

namespace PC = Orvane::PwCache;
namespace P = Orvane::Paths;

namespace {

const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "bob:x:1000:1000:Bob,,,:/home/bob:/bin/bash\n"
    "bobby:x:1001:1001::/home/bobby:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
const char* kShadow =
    "root:$6$rootsalt$roothash:19000:0:99999:7:::\n"
    "bob:$6$bobsalt$bobhash:19001:0:99999:7:::\n"
    "bobby:!:19002:0:99999:7:::\n";

void set_mtime(const std::string& path, time_t sec) {
    struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

class PwFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::make_unique<P::ScopedTestRoot>(dir_.path());
        conf_ = std::make_unique<PC::Helpers::ScopedConfDir>(dir_ / "etc");
        for (const char* d : {"etc", "var", "var/orvane", "var/run", "var/run/nscd"}) ::mkdir((dir_ / d).c_str(), 0755);
        write_passwd(kPasswd);
        FilesTest::write_plain(shadow(), kShadow, 0640);
        PC::Cache::clear();
        PC::Helpers::deinit();
        PC::Helpers::uid_cache();
        Orvane::NSCD::Check::clear_cache();
    }
    void TearDown() override {
        PC::Cache::clear();
        PC::Helpers::deinit();
        PC::Helpers::uid_cache();
        Orvane::NSCD::Check::clear_cache();
        conf_.reset();
        root_.reset();
    }
    std::string passwd() { return dir_ / "etc/passwd"; }
    std::string shadow() { return dir_ / "etc/shadow"; }
    void write_passwd(const std::string& text, time_t mtime = 1700000000) {
        FilesTest::write_plain(passwd(), text);
        set_mtime(passwd(), mtime);
    }

    FilesTest::TempDir dir_;
    std::unique_ptr<P::ScopedTestRoot> root_;
    std::unique_ptr<PC::Helpers::ScopedConfDir> conf_;
};

}  // namespace

TEST_F(PwFiles, LookupsByNameAndId) {
    auto bob = PC::getpwnam_noshadow("bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->uid, 1000u);
    EXPECT_EQ(bob->gid, 1000u);
    EXPECT_EQ(bob->gecos, "Bob,,,");
    EXPECT_EQ(bob->dir, "/home/bob");
    EXPECT_EQ(bob->shell, "/bin/bash");
    EXPECT_EQ(bob->password, "x");
    EXPECT_EQ(bob->expire, -1);
    EXPECT_EQ(bob->cachetime, 1700000000);
    EXPECT_EQ(PC::getpwuid_noshadow(1001)->name, "bobby");
    EXPECT_EQ(PC::getpwuid_noshadow(std::string_view("1001"))->name, "bobby");
    EXPECT_FALSE(PC::getpwuid_noshadow(std::string_view("10x")));
    EXPECT_EQ(PC::getpwnam_uid("bobby"), 1001u);
    EXPECT_EQ(PC::gethomedir("1000"), "/home/bob") << "a numeric argument is a uid";
    EXPECT_EQ(PC::gethomedir("bobby"), "/home/bobby");
    EXPECT_EQ(PC::getusername(65534), "nobody");
    for (const char* bad : {"", "bo", "bob:x", "bob\n", "b/b", "nosuchuser"})
        EXPECT_FALSE(PC::getpwnam_noshadow(bad)) << bad;
    EXPECT_FALSE(PC::getpwnam_noshadow(std::string_view("bob\0x", 5)));
    EXPECT_FALSE(PC::getpwuid_noshadow(4242));
}

TEST_F(PwFiles, TheShadowHashIsForTheSuperuserOnly) {
    auto bob = PC::getpwnam("bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->password, "$6$bobsalt$bobhash");
    EXPECT_EQ(bob->lastchange, 19001);
    EXPECT_EQ(bob->expire, 7);
    EXPECT_FALSE(PC::Cache::is_safe());
    EXPECT_EQ(PC::getpwnam_noshadow("bob")->password, PC::PASSWORD_PLACEHOLDER) << "never the hash without asking";

    // Even a readable shadow file gives an unprivileged caller no hash.
    ::chmod(shadow().c_str(), 0644);
    PC::Cache::clear();
    auto r = OrvaneTest::run_child_as_nobody([] {
        auto b = PC::getpwnam("bob");
        return b && b->password == "x" && b->expire == -1 ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST_F(PwFiles, AChangedFileTimeClearsTheCache) {
    EXPECT_EQ(PC::getpwnam_noshadow("bob")->dir, "/home/bob");
    // Same time: the cached answer stands.
    write_passwd(std::string(kPasswd).replace(std::string(kPasswd).find("/home/bob:"), 10, "/home/BOB:"));
    EXPECT_EQ(PC::getpwnam_noshadow("bob")->dir, "/home/bob");
    set_mtime(passwd(), 1700000001);
    EXPECT_EQ(PC::getpwnam_noshadow("bob")->dir, "/home/BOB");
    EXPECT_EQ(PC::getpwnam_noshadow("bob")->cachetime, 1700000001);
}

TEST_F(PwFiles, UidZeroIsTheSuperuserWhateverTheLineOrder) {
    write_passwd("toor:x:0:0:other root:/toor:/bin/sh\n" + std::string(kPasswd));
    EXPECT_EQ(PC::getpwuid_noshadow(0)->name, "root");
    EXPECT_EQ(PC::getpwnam_noshadow("toor")->uid, 0u);
    EXPECT_EQ(PC::getpwuid_noshadow(0)->name, "root") << "looking toor up by name does not take the uid key";
    EXPECT_EQ(PC::getusername(0), "root");
    PC::Cache::clear();
    PC::Build::init_passwdless_pwcache();
    EXPECT_EQ(PC::Cache::get_cache().at(PC::uid_key(0))->contents.name, "root");
    EXPECT_EQ(PC::getpwuid_noshadow(0)->name, "root");
}

TEST_F(PwFiles, AfterTheCacheIsMadeSafeTheShadowIsReadAgain) {
    EXPECT_EQ(PC::getpwnam("bob")->password, "$6$bobsalt$bobhash");
    PC::Build::pwmksafecache();
    EXPECT_TRUE(PC::Cache::is_safe());
    for (const auto& [k, e] : PC::Cache::get_cache())
        EXPECT_EQ(e->contents.password, PC::PASSWORD_PLACEHOLDER) << k;
    // A new hash with the shadow file's time kept: only a real re-read sees it.
    struct stat st {};
    ::stat(shadow().c_str(), &st);
    FilesTest::write_plain(shadow(), std::string(kShadow).replace(std::string(kShadow).find("bobhash"), 7, "newhash"));
    struct timespec t[2] = {st.st_mtim, st.st_mtim};
    ::utimensat(AT_FDCWD, shadow().c_str(), t, 0);
    EXPECT_EQ(PC::getpwnam("bob")->password, "$6$bobsalt$newhash");
}

TEST_F(PwFiles, TheRightsDropMakesTheCacheSafe) {
    PC::getpwnam("root");
    ASSERT_FALSE(PC::Cache::is_safe());
    auto r = OrvaneTest::run_child([] {
        // What the privilege code calls before it gives root up.
        PC::Build::pwmksafecache();
        for (const auto& [k, e] : PC::Cache::get_cache())
            if (e->contents.password.find("hash") != std::string::npos) return 1;
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0);
}

TEST_F(PwFiles, FullBuildAndItsPrivateDiskCopy) {
    Orvane::LoadModule::load_module(Orvane::JSON::kModuleName);
    PC::Build::init_pwcache();
    EXPECT_EQ(PC::Build::pwcache_is_initted(), 2);
    const std::string file = PC::Build::cache_file(true, true);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    const auto users = PC::Build::fetch_pwcache();
    EXPECT_EQ(users.size(), 5u);

    // A copy that says otherwise is used only while it is root's private file.
    Orvane::Json copy = Orvane::JSON::LoadFile(file);
    copy[PC::name_key("bob")]["contents"][7] = "/from-the-copy";
    FilesTest::write_plain(file, copy.dump(), 0600);
    ::chmod(file.c_str(), 0600);
    PC::Cache::clear();
    PC::Build::init_pwcache();
    EXPECT_EQ(PC::Cache::get_cache().at(PC::name_key("bob"))->contents.dir, "/from-the-copy");

    FilesTest::write_plain(file, copy.dump());
    ::chmod(file.c_str(), 0644);
    PC::Cache::clear();
    PC::Build::init_pwcache();
    EXPECT_EQ(PC::Cache::get_cache().at(PC::name_key("bob"))->contents.dir, "/home/bob") << "a readable copy is not trusted";

    // A copy older than the password file is stale.
    ::chmod(file.c_str(), 0600);
    set_mtime(file, 1600000000);
    PC::Cache::clear();
    PC::Build::init_pwcache();
    EXPECT_EQ(PC::Cache::get_cache().at(PC::name_key("bob"))->contents.dir, "/home/bob");
}

// A damaged copy holding numbers of the wrong kind where ids and times
// belong is not used: the build reads the files again rather than convert
// a number that has no value of the field's type.
TEST_F(PwFiles, ADiskCopyWithNumbersOfTheWrongKindIsRebuiltFromTheFiles) {
    Orvane::LoadModule::load_module(Orvane::JSON::kModuleName);
    PC::Build::init_pwcache();
    const std::string file = PC::Build::cache_file(true, true);
    const Orvane::Json good = Orvane::JSON::LoadFile(file);
    struct Case {
        const char* name;
        size_t field;  // of the record's contents; 13: the entry's cachetime
        Orvane::Json value;
    };
    const Case cases[] = {
        {"uid beyond any number", 2, 1e30},
        {"uid with a fraction", 2, 1000.5},
        {"negative uid", 2, -1},
        {"uid beyond its type", 2, uint64_t{1} << 32},
        {"gid beyond any number", 3, -1e30},
        {"expiry as a fraction", 9, 1e300},
        {"entry time as a fraction", 13, 1e30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Orvane::Json copy = good;
        Orvane::Json& bob = copy[PC::name_key("bob")];
        bob["contents"][7] = "/from-the-copy";
        if (c.field == 13) {
            bob["cachetime"] = c.value;
        } else {
            bob["contents"][c.field] = c.value;
        }
        FilesTest::write_plain(file, copy.dump(), 0600);
        ::chmod(file.c_str(), 0600);
        PC::Cache::clear();
        PC::Build::init_pwcache();
        const auto entry = PC::Cache::get_cache().at(PC::name_key("bob"));
        EXPECT_EQ(entry->contents.dir, "/home/bob");
        EXPECT_EQ(entry->contents.uid, 1000u);
    }
}

TEST_F(PwFiles, AFullBuildNeedsThreeUsers) {
    write_passwd("root:x:0:0:root:/root:/bin/bash\nbob:x:1000:1000::/home/bob:/bin/sh\n");
    EXPECT_THROW(PC::Build::fetch_pwcache(), Orvane::Exception);
    write_passwd("");
    PC::Cache::clear();
    EXPECT_THROW(PC::Build::init_passwdless_pwcache(), Orvane::Exception);
}

TEST_F(PwFiles, SkippingUidKeysAndAnExternalProvider) {
    PC::Helpers::no_uid_cache();
    PC::Build::init_passwdless_pwcache();
    EXPECT_FALSE(PC::Cache::get_cache().count(PC::uid_key(1000)));
    EXPECT_TRUE(PC::Cache::get_cache().count(PC::name_key("bob")));

    auto provided = std::make_shared<PC::EntryMap>();
    auto e = std::make_shared<PC::Entry>();
    e->contents.name = "ghost";
    e->contents.uid = 4000;
    (*provided)[PC::name_key("ghost")] = e;
    PC::Helpers::init(provided);
    EXPECT_TRUE(PC::Helpers::istied());
    EXPECT_EQ(PC::getpwnam_noshadow("ghost")->uid, 4000u);
    EXPECT_FALSE(PC::getpwnam_noshadow("bob")) << "the provider alone answers";
    PC::Helpers::deinit();
    EXPECT_TRUE(PC::getpwnam_noshadow("bob"));
}

TEST_F(PwFiles, FieldSearch) {
    std::string big;
    for (int i = 0; i < 8000; ++i) big += "user" + std::to_string(i) + ":x:" + std::to_string(20000 + i) + ":100::/home/u:/bin/sh\n";
    big += "Target:x:100:100::/home/t:/bin/sh\n";
    ASSERT_GT(big.size(), 2 * PC::Find::PW_CHUNK_SIZE);
    FilesTest::write_plain(dir_ / "big", big);
    struct Case {
        int field;
        const char* value;
        bool lowercase;
        const char* name;  // "" for no line
    } cases[] = {
        {0, "Target", false, "Target"}, {0, "target", false, ""},  {0, "target", true, "Target"},
        {2, "100", false, "Target"},    {2, "10", false, ""},       {2, "20001", false, "user1"},
        {3, "100", false, "user0"},     {0, "user1", false, "user1"}, {0, "user", false, ""},
        {0, "a:b", false, ""},
    };
    for (const auto& c : cases) {
        Orvane::UniqueFd fd(::open((dir_ / "big").c_str(), O_RDONLY | O_CLOEXEC));
        auto f = PC::Find::field_with_value_in_pw_file(fd.get(), c.field, c.value, c.lowercase);
        if (*c.name) {
            ASSERT_TRUE(f) << c.value;
            EXPECT_EQ((*f)[0], c.name) << c.value;
            EXPECT_EQ(f->size(), 7u);
        } else {
            EXPECT_FALSE(f) << c.value;
        }
    }
}

TEST_F(PwFiles, AgreesWithTheSystemsOwnDatabase) {
    conf_.reset();  // the machine's real files
    auto r = OrvaneTest::run_child([] {
        ::execl("/usr/bin/getent", "getent", "passwd", static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_EQ(r.exit_code(), 0);
    int checked = 0;
    for (const std::string& line : Orvane::Text::split(r.out, '\n')) {
        auto f = Orvane::Text::split(line, ':', Orvane::Text::KeepEmpty::Yes);
        ASSERT_GE(f.size(), 7u) << line;
        auto pw = PC::getpwnam_noshadow(f[0]);
        ASSERT_TRUE(pw) << f[0];
        EXPECT_EQ(std::to_string(pw->uid), f[2]) << f[0];
        EXPECT_EQ(std::to_string(pw->gid), f[3]) << f[0];
        EXPECT_EQ(pw->dir, f[5]) << f[0];
        EXPECT_EQ(pw->shell, f[6]) << f[0];
        ++checked;
    }
    EXPECT_GT(checked, 3);
}

TEST_F(PwFiles, NameServiceCacheDaemonCheck) {
    EXPECT_FALSE(Orvane::NSCD::Check::nscd_is_running());
    Orvane::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string path = Orvane::NSCD::Check::socket_path();
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    EXPECT_FALSE(Orvane::NSCD::Check::nscd_is_running()) << "the answer is kept";
    Orvane::NSCD::Check::clear_cache();
    EXPECT_TRUE(Orvane::NSCD::Check::nscd_is_running());
}
