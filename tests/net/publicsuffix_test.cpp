#include "net/PublicSuffix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpsl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "files/Write.hpp"
#include "files/codec/AdminBinSerializer.hpp"
#include "process/SafeRun.hpp"
#include "../files/FilesTestSupport.hpp"
#include "../support/Child.hpp"

namespace PS = Orvane::PublicSuffix;
namespace fs = std::filesystem;

namespace {

const char* kSystemList = "/usr/share/publicsuffix/public_suffix_list.dat";

// The public suffix of each name as the command-line tool reports it.
std::map<std::string, std::string> psl_tool(const std::vector<std::string>& names) {
    std::vector<std::string> cmd = {"/usr/bin/psl", "--print-unreg-domain"};
    cmd.insert(cmd.end(), names.begin(), names.end());
    auto out = Orvane::SafeRun::Simple::saferun(cmd);
    std::map<std::string, std::string> answers;
    if (!out) return answers;
    size_t pos = 0;
    while (pos < out->size()) {
        size_t nl = out->find('\n', pos);
        std::string line = out->substr(pos, nl - pos);
        pos = nl == std::string::npos ? out->size() : nl + 1;
        auto colon = line.rfind(": ");
        if (colon != std::string::npos) answers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return answers;
}

// A test root with a copy of the system's list and a home for root's cache.
struct Bed {
    OrvaneTest::TempDir tmp;
    Orvane::Paths::ScopedTestRoot root{tmp.path()};
    std::string source = tmp / "usr/share/publicsuffix/public_suffix_list.dat";
    Bed() {
        fs::create_directories(tmp / "usr/share/publicsuffix");
        fs::create_directories(tmp / "root");
        fs::copy_file(kSystemList, source);
    }
    std::string cache() const { return PS::cache_file().value(); }
    void set_mtime(const std::string& path, time_t sec, long nsec) {
        struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    }
    Orvane::Json cached_record() const {
        return Orvane::AdminBin::Serializer::LoadFile(cache());
    }
    void write_record(const Orvane::Json& rec, mode_t mode = 0640) {
        Orvane::FileUtils::Write::overwrite(cache(), Orvane::AdminBin::Serializer::Dump(rec), {.mode = mode});
    }
};

}  // namespace

TEST(PublicSuffix, ASingleLabelOrSimpleTldIsAnsweredWithoutTheList) {
    // In a child whose test root has no list at all, a look-up would throw.
    // First in this file, so that no earlier test has loaded the handle the
    // child inherits.
    auto r = OrvaneTest::run_child([] {
        OrvaneTest::TempDir tmp;
        Orvane::Paths::ScopedTestRoot root(tmp.path());
        if (!PS::domain_isa_tld("localhost") || !PS::domain_isa_tld("org")) return 1;
        try {
            PS::domain_isa_tld("example.co.uk");
            return 2;
        } catch (const Orvane::Exception::IO::FileNotFound&) {
            return 0;
        }
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST(PublicSuffix, AnswersAgreeWithThePslToolOnPlainWildcardExceptionAndIdnNames) {
    const std::vector<std::string> names = {
        "www.example.co.uk", "co.uk", "uk", "example.com", "com", "a.b.c.example.org",
        "foo.kawasaki.jp",   "a.foo.kawasaki.jp", "city.kawasaki.jp", "a.city.kawasaki.jp",  // wildcard, exception
        "a.b.ck", "www.ck", "x.www.ck",                                                       // wildcard, exception
        "x.blogspot.com", "blogspot.com",                                                     // private section
        "食狮.公司.cn", "xn--85x722f.xn--55qx5d.cn", "www.example.みんな", "example.xn--q9jyb4c",  // IDNs
        "unknown-tld-zzz", "host.unknown-tld-zzz",
    };
    auto expected = psl_tool(names);
    ASSERT_EQ(expected.size(), names.size());
    auto& psl = PS::get_io_socket_ssl_publicsuffix_handle();
    for (const auto& n : names) EXPECT_EQ(psl.public_suffix(n).value_or("(none)"), expected[n]) << n;
}

TEST(PublicSuffix, NamesAreLowerCasedAndLoseATrailingDotBeforeTheLookUp) {
    auto& psl = PS::get_io_socket_ssl_publicsuffix_handle();
    EXPECT_EQ(psl.public_suffix("WWW.Example.CO.UK."), "co.uk");
    EXPECT_EQ(PS::normalize("ÄB.Example.COM."), "äb.example.com");
    EXPECT_TRUE(psl.is_public_suffix("CO.UK."));
    EXPECT_FALSE(psl.public_suffix(""));
}

TEST(PublicSuffix, TopLevelDomainsIncludeSingleLabelsSimpleTldsAndOwnSuffixes) {
    struct Case {
        const char* name;
        bool tld;
    } cases[] = {{"localhost", true}, {"COM", true}, {"co.uk", true}, {"city.kawasaki.jp", false},
                 {"foo.kawasaki.jp", true}, {"example.com", false}, {"example.co.uk", false}, {"com.", true}};
    for (const auto& c : cases) EXPECT_EQ(PS::domain_isa_tld(c.name), c.tld) << c.name;
}

TEST(PublicSuffix, TheCacheIsWrittenOnceAndThenServesTheNextLoad) {
    Bed bed;
    EXPECT_FALSE(PS::load_list().from_cache());
    struct stat st {};
    ASSERT_EQ(::stat(bed.cache().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    auto rec = bed.cached_record();
    EXPECT_EQ(rec["VERSION"], PS::VERSION);
    EXPECT_EQ(rec["size"], static_cast<long long>(fs::file_size(bed.source)));

    auto again = PS::load_list();
    EXPECT_TRUE(again.from_cache());
    EXPECT_STREQ(psl_unregistrable_domain(again.ctx(), "a.b.kawasaki.jp"), "b.kawasaki.jp");
    EXPECT_STREQ(psl_unregistrable_domain(again.ctx(), "x.blogspot.com"), "blogspot.com");

    PS::clear_cache();
    EXPECT_FALSE(fs::exists(bed.cache()));
    EXPECT_FALSE(PS::load_list().from_cache());
}

TEST(PublicSuffix, AChangedSourceOrAnotherVersionMakesTheCacheBeRebuilt) {
    Bed bed;
    PS::load_list();
    struct stat st {};
    ASSERT_EQ(::stat(bed.source.c_str(), &st), 0);

    // Touched, even to an older time than the cache's: the source changed.
    bed.set_mtime(bed.source, st.st_mtim.tv_sec - 3600, 0);
    EXPECT_FALSE(PS::load_list().from_cache());
    EXPECT_TRUE(PS::load_list().from_cache());

    // A time that differs only in its nanoseconds.
    ASSERT_EQ(::stat(bed.source.c_str(), &st), 0);
    bed.set_mtime(bed.source, st.st_mtim.tv_sec, (st.st_mtim.tv_nsec + 1) % 1000000000);
    EXPECT_FALSE(PS::load_list().from_cache());

    // Replaced by another file of the same size and time (a new inode).
    ASSERT_EQ(::stat(bed.source.c_str(), &st), 0);
    PS::load_list();
    fs::copy_file(bed.source, bed.source + ".new");
    fs::rename(bed.source + ".new", bed.source);
    bed.set_mtime(bed.source, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    EXPECT_FALSE(PS::load_list().from_cache());

    // Written by another version of this component.
    auto rec = bed.cached_record();
    rec["VERSION"] = PS::VERSION + 1;
    bed.write_record(rec);
    EXPECT_FALSE(PS::load_list().from_cache());
    EXPECT_EQ(bed.cached_record()["VERSION"], PS::VERSION);
    EXPECT_TRUE(PS::load_list().from_cache());
}

TEST(PublicSuffix, ACacheOthersCouldWriteIsNotTrusted) {
    Bed bed;
    PS::load_list();
    // A planted list that would make an ordinary name public.
    auto rec = bed.cached_record();
    rec["data"] = "com\nexample.com\n";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        bool trusted;
    } cases[] = {
        {"private to root", 0640, 0, true},
        {"group-writable", 0660, 0, false},
        {"world-writable", 0646, 0, false},
        {"owned by another user", 0640, 65534, false},
    };
    for (const auto& c : cases) {
        bed.write_record(rec, c.mode);
        ASSERT_EQ(::chown(bed.cache().c_str(), c.owner, 0), 0);
        auto list = PS::load_list();
        EXPECT_EQ(list.from_cache(), c.trusted) << c.what;
        EXPECT_EQ(psl_is_public_suffix(list.ctx(), "example.com") != 0, c.trusted) << c.what;
    }
}

TEST(PublicSuffix, AnUnreadableCacheIsRebuiltAndAMissingListThrows) {
    Bed bed;
    PS::load_list();
    Orvane::FileUtils::Write::overwrite(bed.cache(), "not a serialised record", {.mode = 0640});
    EXPECT_FALSE(PS::load_list().from_cache());
    EXPECT_TRUE(PS::load_list().from_cache());

    fs::remove(bed.source);
    fs::remove(bed.tmp / "usr/share/publicsuffix/effective_tld_names.dat");
    EXPECT_THROW(PS::load_list(), Orvane::Exception::IO::FileNotFound);
}

TEST(PublicSuffix, AnUnwritableCacheOnlyWarns) {
    Bed bed;
    // The datastore directory is a file: no cache can be written there.
    fs::create_directories(bed.tmp / "root/.orvane");
    { std::ofstream(bed.tmp / "root/.orvane/datastore") << "x"; }
    auto list = PS::load_list();
    EXPECT_FALSE(list.from_cache());
    EXPECT_STREQ(psl_unregistrable_domain(list.ctx(), "www.example.co.uk"), "co.uk");
}

TEST(PublicSuffix, AnUnprivilegedUserKeepsItsOwnCacheAndTrustsRootsButNoOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    Bed bed;
    ::chmod(bed.tmp.path().c_str(), 0755);
    const std::string home = bed.tmp / "nonexistent";  // the home of uid 65534 below the test root
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    // Its own cache: written, then used.
    EXPECT_EQ(FilesTest::run_as_nobody([&] {
                  if (PS::load_list().from_cache()) return false;
                  return PS::load_list().from_cache();
              }),
              0);
    const std::string cache = home + "/.orvane/datastore/" + fs::path(PS::cache_file().value()).filename().string();
    struct stat st {};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, FilesTest::kNobody);
    // Given to root (and readable) it is still trusted; given to a third user it is not.
    ASSERT_EQ(::chown(cache.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(cache.c_str(), 0644), 0);
    EXPECT_EQ(FilesTest::run_as_nobody([] { return PS::load_list().from_cache(); }), 0);
    ASSERT_EQ(::chown(cache.c_str(), 12345, 0), 0);
    EXPECT_EQ(FilesTest::run_as_nobody([] { return !PS::load_list().from_cache(); }), 0);
}
