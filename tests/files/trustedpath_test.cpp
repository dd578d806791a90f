/*
 * Builds small trees with chosen owners, modes and links, and checks which of them TrustedPath
 * accepts for a given user id. distrust_reason gives nullopt for an accepted path or a text naming
 * the component at fault, and check_trusted_directory is expected to throw Permission with that
 * same text. The fixture's helpers lay out entries below tmp, parents before children, and its
 * cases need root because they give entries to other users. The last test uses no fixture and runs
 * for any user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "FilesTestSupport.hpp"
#include "core/Exception.hpp"
#include "files/TrustedPath.hpp"

using namespace Orvane;
using FilesTest::kNobody;
using FilesTest::TempDir;

namespace {

// A tree under a fresh root-owned 0755 directory (in /tmp, root's sticky
// directory): each case builds what it needs below it.
class TrustedPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    }
    // Makes one level, so the parent must exist. The final mode is set by chmod, which the umask
    // does not affect: a plain mkdir with 0777 under umask 022 would give 0755, and the
    // open-directory cases would test nothing.
    std::string mkdir(const std::string& rel, mode_t mode, uid_t owner = 0) {
        std::string p = tmp / rel;
        EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        EXPECT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
        EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
        return p;
    }
    // Stores `to` as given, so the target may be made later, as loop1 needs. lchown changes the
    // link itself, where chown would follow it.
    std::string link(const std::string& rel, const std::string& to, uid_t owner = 0) {
        std::string p = tmp / rel;
        EXPECT_EQ(::symlink(to.c_str(), p.c_str()), 0) << p;
        EXPECT_EQ(::lchown(p.c_str(), owner, owner), 0) << p;
        return p;
    }
    TempDir tmp;
};

}  // namespace

TEST_F(TrustedPathTest, DirectoriesAndLinksOfRootWithNothingOpenToOthersAreTrusted) {
    mkdir("a", 0755);
    mkdir("a/b", 0700);
    mkdir("sticky", 01777);
    mkdir("sticky/mine", 0700);
    // These links reach a/b by an absolute path, relative to the link's own directory (a/rel holds
    // "b"), through "..", and by way of a second link (chain to abs to a/b).
    link("abs", tmp / "a/b");
    link("a/rel", "b");
    link("up", "a/../a/b");
    link("chain", "abs");
    for (const std::string rel : {"a/b", "a/./b", "a/b/", "a/b/../b", "sticky/mine", "abs", "a/rel", "up", "chain"})
        EXPECT_EQ(TrustedPath::distrust_reason(tmp / rel, 0), std::nullopt) << rel;
    EXPECT_EQ(TrustedPath::distrust_reason("/", 0), std::nullopt);
    // Relative to the current directory.
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    EXPECT_EQ(TrustedPath::distrust_reason("a/b", 0), std::nullopt);
    std::filesystem::current_path(cwd);
    EXPECT_NO_THROW(TrustedPath::check_trusted_directory(tmp / "chain", 0));
}

// Each case: what it builds, the path asked about, and the component the
// refusal must name (with a text that says why).
TEST_F(TrustedPathTest, TheFirstComponentAnotherUserCanChangeIsNamed) {
    struct Case {
        const char* what;
        std::function<void()> build;
        std::string path;
        std::string named;
        std::string why;
    } cases[] = {
        {"owned by another user", [&] { mkdir("theirs", 0700, kNobody); }, tmp / "theirs", tmp / "theirs", "user 65534"},
        {"below a directory of another user", [&] { mkdir("t2", 0755, kNobody); mkdir("t2/mine", 0700); },
         tmp / "t2/mine", tmp / "t2", "user 65534"},
        {"world-writable parent", [&] { mkdir("open", 0777); mkdir("open/mine", 0700); }, tmp / "open/mine",
         tmp / "open", "mode 0777"},
        {"group-writable parent", [&] { mkdir("grp", 0775); mkdir("grp/mine", 0700); }, tmp / "grp/mine",
         tmp / "grp", "mode 0775"},
        {"group-writable itself", [&] { mkdir("g770", 0770); }, tmp / "g770", tmp / "g770", "mode 0770"},
        {"sticky, not root's", [&] { mkdir("usticky", 01777, kNobody); mkdir("usticky/mine", 0700); },
         tmp / "usticky/mine", tmp / "usticky", "user 65534"},
        {"another user's directory in a sticky one", [&] { mkdir("st", 01777); mkdir("st/theirs", 0700, kNobody); },
         tmp / "st/theirs", tmp / "st/theirs", "user 65534"},
        {"link of another user", [&] { mkdir("target", 0700); link("planted", tmp / "target", kNobody); },
         tmp / "planted", tmp / "planted", "symbolic link"},
        {"root's link into an open directory",
         [&] { mkdir("open2", 0777); mkdir("open2/x", 0700); link("admin", tmp / "open2/x"); }, tmp / "admin",
         tmp / "open2", "mode 0777"},
        {"link of another user in the middle", [&] { mkdir("t3", 0700); link("mid", tmp / "t3", kNobody); },
         tmp / "mid/.", tmp / "mid", "symbolic link"},
        {"not a directory", [&] { FilesTest::write_plain(tmp / "file", "x"); }, tmp / "file", tmp / "file",
         "not a directory"},
        {"missing", [] {}, tmp / "nothing", tmp / "nothing", std::strerror(ENOENT)},
        {"loop", [&] { link("loop1", tmp / "loop2"); link("loop2", tmp / "loop1"); }, tmp / "loop1", tmp / "loop1",
         "too many levels"},
    };
    // The cases build in one shared tmp and mkdir expects to succeed, so a new case needs names
    // not used above.
    for (const auto& c : cases) {
        c.build();
        auto why = TrustedPath::distrust_reason(c.path, 0);
        ASSERT_TRUE(why.has_value()) << c.what;
        // The closing quote makes the match exact: tmp/t2 is not found in a message that names
        // tmp/t2/mine.
        EXPECT_NE(why->find("“" + c.named + "”"), std::string::npos) << c.what << ": " << *why;
        EXPECT_NE(why->find(c.why), std::string::npos) << c.what << ": " << *why;
        try {
            TrustedPath::check_trusted_directory(c.path, 0);
            ADD_FAILURE() << c.what << " was trusted";
        } catch (const Exception::Permission& e) {
            // The exception holds the path asked about, not the component: t2/mine here, while the
            // text names t2.
            EXPECT_EQ(e.get("path"), c.path) << c.what;
            EXPECT_NE(std::string(e.what()).find(*why), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// Files of a user may sit in his own directories and behind his own links,
// never in those of a third one.
TEST_F(TrustedPathTest, TheUserWhoseFilesGoThereMayOwnTheWay) {
    mkdir("home", 0755, kNobody);
    mkdir("home/state", 0700, kNobody);
    link("home/link", "state", kNobody);
    EXPECT_EQ(TrustedPath::distrust_reason(tmp / "home/state", kNobody), std::nullopt);
    EXPECT_EQ(TrustedPath::distrust_reason(tmp / "home/link", kNobody), std::nullopt);
    // The same tree is refused for root and for a third user: nobody's ownership counts only when
    // nobody is the user asked about.
    EXPECT_TRUE(TrustedPath::distrust_reason(tmp / "home/state", 0).has_value());
    EXPECT_TRUE(TrustedPath::distrust_reason(tmp / "home/state", 1000).has_value());
}

TEST(TrustedPath, KeepsErrnoAndRefusesAnEmptyPath) {
    // A marker that a failed lookup would replace with ENOENT if the function did not restore
    // errno.
    errno = EXDEV;
    EXPECT_TRUE(TrustedPath::distrust_reason("", 0).has_value());
    EXPECT_TRUE(TrustedPath::distrust_reason("/no/such/dir", 0).has_value());
    EXPECT_EQ(errno, EXDEV);
}
