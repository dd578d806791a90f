/*
 * Checks how a root process takes on a user's ids for good, and how commands and functions run
 * under such ids. Tests that change identity directly do so in a child made by in_child, which
 * sends back text through a pipe and its wait status for the parent to compare. AccessIdsTest also
 * gives each test a private root and confirms that the parent's ids have not moved. Where a
 * misbehaving kernel is needed, FakeIdCalls stands in for the id calls. Other tests cover giving
 * up a terminal, SIGCHLD settings, and values or exceptions carried back from a child.
 */
#include "process/AccessIds.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Text.hpp"
#include "files/UniqueFd.hpp"
#include "os/SysId.hpp"
#include "process/SafeRun.hpp"

#include "../support/Child.hpp"

using Orvane::AccessIds::GroupList;
using Orvane::AccessIds::Ids;
namespace Utils = Orvane::AccessIds::Utils;
using Orvane::Exception;

namespace {

const std::string kProbe = std::string(ORVANE_SUPPORT_DIR) + "/child_probe";
// Used as both user and group number; the tests expect the account "nobody" to have this uid and
// this primary gid.
constexpr uid_t kNobody = 65534;

// What a forked test child reported: its wait status and what it wrote to
// the report pipe.
struct ChildReport {
    // A raw wait status, so exit code 99 reads as 99 << 8, or 25344. It stays -1 when no pipe
    // could be made, which no check for 0 accepts.
    int status = -1;
    std::string text;
};

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Runs `body` in a forked child, so that identity changes never reach the
// test process. The body writes its findings to the descriptor it is given;
// an exception is reported as "THROWN: <text>" and exit status 99.
ChildReport in_child(const std::function<void(int report)>& body) {
    int fds[2];
    // Close-on-exec keeps the pipe out of programs the body starts. A long-lived one would
    // otherwise hold the write end open and keep the parent's read loop from ending.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    Orvane::UniqueFd read_end(fds[0]), write_end(fds[1]);
    // Empties the stdio buffers first, so that text waiting in them is not copied into the child
    // and possibly printed twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        read_end.reset();
        int code = 0;
        // An exception must not leave this branch: the child would unwind into the test runner and
        // go on running tests as a second process. For the same reason it ends with _exit, which
        // also skips exit handlers and static destructors.
        try {
            body(write_end.get());
        } catch (const std::exception& e) {
            write_all(write_end.get(), "THROWN: " + Orvane::get_string(e));
            code = 99;
        }
        ::_exit(code);
    }
    // The parent has to give up its own write end, or the loop below would never see the end of
    // the pipe. Reading to the end comes before waitpid, because a child with more text than the
    // pipe holds would block while we waited for it.
    write_end.reset();
    ChildReport r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) r.text.append(buf, static_cast<std::size_t>(n));
    ::waitpid(pid, &r.status, 0);
    return r;
}

// The Uid:, Gid: and Groups: lines of /proc/self/status, as words.
std::map<std::string, std::vector<std::string>> status_ids(const std::string& text) {
    // A line "Uid:" with 0, 4242, 0 and 4242 gives out["Uid:"] those four words: real, effective,
    // saved and filesystem id. A "Groups:" line without numbers still makes an entry, an empty
    // one.
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, w;
        words >> key;
        if (key != "Uid:" && key != "Gid:" && key != "Groups:") continue;
        auto& list = out[key];
        while (words >> w) list.push_back(w);
    }
    return out;
}

std::string own_status() {
    std::ifstream in("/proc/self/status");
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string errno_of_opening(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return "OK";
    }
    // Gives the error by its symbolic name, such as "EACCES" or "ENXIO", which the tests compare
    // as text; strerrorname_np is a GNU extension.
    return strerrorname_np(errno);
}

struct Identity {
    uid_t r, e, s;
    gid_t rg, eg, sg;
    // Compared in order by the defaulted operator, so a reordering of the groups counts as a
    // change too.
    std::vector<gid_t> groups;
    bool operator==(const Identity&) const = default;
};

Identity current_identity() {
    Identity id{};
    ::getresuid(&id.r, &id.e, &id.s);
    ::getresgid(&id.rg, &id.eg, &id.sg);
    int n = ::getgroups(0, nullptr);
    id.groups.resize(static_cast<std::size_t>(n));
    ::getgroups(n, id.groups.data());
    return id;
}

// The name of this group depends on the distribution, for example nogroup or nobody, so it is
// looked up. An empty string means that the system has no such group.
std::string nobody_group() {
    struct group* g = ::getgrgid(kNobody);
    return g ? g->gr_name : "";
}

class AccessIdsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/accessids.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        root_ = std::make_unique<Orvane::Paths::ScopedTestRoot>(dir_);
        before_ = current_identity();
    }
    void TearDown() override {
        root_.reset();
        std::filesystem::remove_all(dir_);
        // Only children change identity.
        EXPECT_TRUE(current_identity() == before_);
    }
    void need_root() {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    std::string dir_;
    std::unique_ptr<Orvane::Paths::ScopedTestRoot> root_;
    Identity before_{};
};

}  // namespace

// ===== Names and numbers to ids ==========================================

TEST(AccessIdsNormalize, TurnsUsersAndGroupsIntoIds) {
    using Orvane::AccessIds::normalize_user_and_groups;
    std::string nogroup = nobody_group();
    ASSERT_FALSE(nogroup.empty());
    // The first group is the primary one, and later repeats fall away in order: "5", "6", "5"
    // gives {5, 6}. Without groups the primary gid comes from the password entry, which works for
    // "65534" as well because that number has one.
    struct Case {
        const char* what;
        std::string user;
        GroupList groups;
        Ids expected;
    } cases[] = {
        // A numeric pair is taken as it is: 4242 has no password entry.
        {"numeric pair without lookup", "4242", {"4243"}, {4242, {4243}}},
        {"name gives uid and primary gid", "nobody", {}, {kNobody, {kNobody}}},
        {"two equal groups become one", "nobody", {"5", "5"}, {kNobody, {5}}},
        {"repeats dropped, first kept", "nobody", {"5", "6", "5"}, {kNobody, {5, 6}}},
        {"group names are looked up", "4242", {nogroup, "7"}, {4242, {kNobody, 7}}},
        {"numeric user with a password entry and no groups", "65534", {}, {kNobody, {kNobody}}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_user_and_groups(c.user, c.groups), c.expected) << c.what;
}

// The number 4294967296 is 2 to the power of 32, one more than 32 bits hold: cut down to an id it
// would become 0, which is root. A bare 4242 fails for want of a password entry to take the
// primary gid from.
TEST(AccessIdsNormalize, RefusesWhatWouldGiveTheWrongIdentity) {
    using Orvane::AccessIds::normalize_user_and_groups;
    EXPECT_THROW(normalize_user_and_groups("no-such-user-here"), Exception::UserNotFound);
    // A numeric user needs groups when it has no password entry.
    EXPECT_THROW(normalize_user_and_groups("4242"), Exception::UserNotFound);
    // An unknown group name is an error, not a group quietly left out.
    EXPECT_THROW(normalize_user_and_groups("nobody", {"no-such-group-here"}), Exception::InvalidParameter);
    // A group without a value is refused even beside valid ones.
    EXPECT_THROW(normalize_user_and_groups("nobody", {"5", std::nullopt, "6"}), Exception::InvalidParameter);
    EXPECT_THROW(normalize_user_and_groups("4242", {"4243", std::nullopt}), Exception::InvalidParameter);
    // Ids beyond the range of ids.
    EXPECT_THROW(normalize_user_and_groups("4294967296", {"1"}), Exception::InvalidParameter);
}

TEST(AccessIdsNormalize, NormalizeToUid) {
    using Orvane::PwUtils::normalize_to_uid;
    EXPECT_EQ(normalize_to_uid("nobody"), kNobody);
    // No password entry is needed here, unlike above, because a number is already the uid and no
    // group is asked for.
    EXPECT_EQ(normalize_to_uid("4242"), 4242u);
    EXPECT_THROW(normalize_to_uid(""), Exception::Empty);
    EXPECT_THROW(normalize_to_uid("no-such-user-here"), Exception::UserNotFound);
}

// ===== The read-back check and the single setters ========================

TEST(AccessIdsUtils, ValidateVarSetComparesExactSets) {
    // The first word is the primary id and must match by itself; the rest are compared as a set.
    // "5 5 6" and "5 6 5" both start with 5 and then hold {5, 6}, so they agree. "5 5 6" and "6 5
    // 6" hold the same rest but start differently, so they do not.
    struct Case {
        const char* wanted;
        const char* got;
        bool same;
    } cases[] = {
        {"12", "12", true},
        {"12", "012", true},  // numeric comparison
        {"12", "13", false},
        {"5 5 6", "5 6 5", true},      // order and repeats do not matter
        {"5 5", "5 5", true},
        {"5 5 6", "5 5 6 7", false},  // an extra group left over
        {"5 5 6 7", "5 5 6", false},  // a group missing
        {"5 5 6", "6 5 6", false},    // wrong primary group
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.wanted) + " / " + c.got);
        if (c.same) {
            EXPECT_TRUE(Utils::validate_var_set("egid", c.wanted, c.got));
        } else {
            try {
                Utils::validate_var_set("egid", c.wanted, c.got, "0 0");
                ADD_FAILURE() << "accepted";
            } catch (const Orvane::PlainError& e) {
                std::string text = e.what();
                EXPECT_NE(text.find("egid"), std::string::npos) << text;
                EXPECT_NE(text.find(c.wanted), std::string::npos) << text;
                EXPECT_NE(text.find("0 0"), std::string::npos) << text;
            }
        }
    }
}

TEST_F(AccessIdsTest, SingleSettersCheckTheirArgumentsAndReadBack) {
    // These calls are to fail on their arguments before any id changes, so they run in the test
    // process itself. set_rgid takes one id, while set_egid takes a list. "-1" must not get
    // through, since the kernel reads that value as "leave this id alone" and the call would
    // succeed without a change.
    EXPECT_THROW(Utils::set_rgid({"5", "6"}), Orvane::PlainError);
    EXPECT_THROW(Utils::set_euid("12a"), Orvane::PlainError);
    EXPECT_THROW(Utils::set_ruid(""), Orvane::PlainError);
    EXPECT_THROW(Utils::set_egid({}), Orvane::PlainError);
    EXPECT_THROW(Utils::set_egid({"5", "-1"}), Orvane::PlainError);
    need_root();
    ChildReport r = in_child([](int report) {
        // The user id goes last: once the effective uid is 4242, the process lacks the right to
        // set groups. The list gives 5 as effective gid and {5, 6} as supplementary groups.
        Utils::set_egid({"5", "6", "5"});
        Utils::set_rgid({"5"});
        Utils::set_euid("4242");
        write_all(report, own_status());
    });
    ASSERT_EQ(r.status, 0) << r.text;
    auto ids = status_ids(r.text);
    // The columns are real, effective, saved and filesystem id. The single setters leave the saved
    // id at 0, and the filesystem id follows the effective one.
    EXPECT_EQ(ids["Gid:"], (std::vector<std::string>{"5", "5", "0", "5"}));
    EXPECT_EQ(ids["Groups:"], (std::vector<std::string>{"5", "6"}));
    EXPECT_EQ(ids["Uid:"], (std::vector<std::string>{"0", "4242", "0", "4242"}));
}

// ===== The drop itself ===================================================

TEST_F(AccessIdsTest, DropsExactlyToTheWantedIdsForGood) {
    need_root();
    // The expected words are the four columns of /proc/self/status, so a saved or filesystem id
    // left behind shows up as well. In the second case the repeated 4243 is dropped, and the first
    // group becomes the gid.
    struct Case {
        const char* what;
        std::string user;
        GroupList groups;
        std::vector<std::string> uid, gid, groups_line;
    } cases[] = {
        {"nobody by name", "nobody", {}, {"65534", "65534", "65534", "65534"},
         {"65534", "65534", "65534", "65534"}, {"65534"}},
        {"a numeric id without a password entry", "4242", {"4243", "4244", "4243"},
         {"4242", "4242", "4242", "4242"}, {"4243", "4243", "4243", "4243"}, {"4243", "4244"}},
    };
    // The caller's supplementary groups must not survive the drop.
    gid_t extra[] = {0, 4, 27};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChildReport r = in_child([&](int report) {
            if (::setgroups(3, extra) != 0) throw std::runtime_error("setgroups for the set-up failed");
            uid_t got = Orvane::AccessIds::setuids(c.user, c.groups);
            std::string out = own_status();
            out += "shadow " + errno_of_opening("/etc/shadow") + "\n";
            // setuid(0) would succeed if 0 had stayed behind as the saved uid, so its failure
            // shows the drop to be permanent. The file check above covers the effective ids in
            // use.
            out += std::string("setuid0 ") + (::setuid(0) == 0 ? "SUCCEEDED" : "FAILED") + "\n";
            out += std::string("setgid0 ") + (::setgid(0) == 0 ? "SUCCEEDED" : "FAILED") + "\n";
            out += "returned " + std::to_string(got) + "\n";
            write_all(report, out);
        });
        ASSERT_EQ(r.status, 0) << r.text;
        auto ids = status_ids(r.text);
        EXPECT_EQ(ids["Uid:"], c.uid);
        EXPECT_EQ(ids["Gid:"], c.gid);
        EXPECT_EQ(ids["Groups:"], c.groups_line);
        EXPECT_NE(r.text.find("shadow EACCES\n"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("setuid0 FAILED\n"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("setgid0 FAILED\n"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("returned " + c.uid[0] + "\n"), std::string::npos) << r.text;
    }
}

TEST_F(AccessIdsTest, RefusesRootAnywhereInTheTargetAndKeepsTheIdsUnchanged) {
    need_root();
    // Root appears as a number, as a name, as the primary group, and as a later group behind
    // ordinary ones.
    struct Case {
        std::string user;
        GroupList groups;
    } cases[] = {
        {"0", {"65534"}}, {"root", {}}, {"65534", {"0"}}, {"65534", {"65534", "0"}}, {"nobody", {"100", "0", "5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        ChildReport r = in_child([&](int report) {
            Identity before = current_identity();
            try {
                Orvane::AccessIds::setuids(c.user, c.groups);
                write_all(report, "changed identity\n");
            } catch (const Orvane::PlainError& e) {
                write_all(report, std::string("refused: ") + e.what() + "\n");
            }
            // Refusing is not enough: a check made after the first id call would leave the child
            // half changed, and this line would report it.
            if (!(current_identity() == before)) write_all(report, "ids changed\n");
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.text.rfind("refused: ", 0), 0u) << r.text;
        EXPECT_NE(r.text.find("ID 0 is not allowed"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("ids changed"), std::string::npos) << r.text;
    }
}

TEST_F(AccessIdsTest, AnUnprivilegedProcessCannotChangeIdentityAndSaysWhy) {
    need_root();
    ChildReport r = in_child([](int report) {
        gid_t g = kNobody;
        if (::setgroups(1, &g) || ::setresgid(g, g, g) || ::setresuid(kNobody, kNobody, kNobody))
            throw std::runtime_error("could not become nobody");
        try {
            Orvane::AccessIds::setuids("4242", {"4242"});
            write_all(report, "changed identity\n");
        } catch (const Orvane::PlainError& e) {
            write_all(report, std::string("refused: ") + e.what() + "\n");
        }
        write_all(report, own_status());
    });
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text.rfind("refused: ", 0), 0u) << r.text;
    EXPECT_NE(r.text.find("65534"), std::string::npos) << r.text;
    EXPECT_EQ(status_ids(r.text)["Uid:"], (std::vector<std::string>{"65534", "65534", "65534", "65534"}));
}

// A stand-in for the kernel's id calls: the ids as plain numbers, changed
// by the kernel's rules (an unprivileged caller may only pick among its
// real, effective and saved ids), with one fault of the kind a broken
// kernel, or a filter that fakes success, could show.
class FakeIdCalls : public Orvane::Sys::Id::Calls {
public:
    // Apart from None, each fault returns success while some id keeps its old value, so only
    // reading the ids back can reveal it.
    enum class Fault { None, SavedUidStaysRoot, SavedGidStaysRoot, GroupsUnchanged, UidCallChangesNothing };
    explicit FakeIdCalls(Fault f) : fault_(f) {}

    int setresuid(uid_t r, uid_t e, uid_t s) override {
        if (!allowed({r, e, s}, {ru_, eu_, su_})) return refuse();
        if (fault_ == Fault::UidCallChangesNothing) return 0;
        set(ru_, r), set(eu_, e);
        if (fault_ != Fault::SavedUidStaysRoot) set(su_, s);
        return 0;
    }
    int setresgid(gid_t r, gid_t e, gid_t s) override {
        if (!allowed({r, e, s}, {rg_, eg_, sg_})) return refuse();
        set(rg_, r), set(eg_, e);
        if (fault_ != Fault::SavedGidStaysRoot) set(sg_, s);
        return 0;
    }
    int setgroups(std::size_t n, const gid_t* gids) override {
        if (eu_ != 0) return refuse();
        if (fault_ != Fault::GroupsUnchanged) groups_.assign(gids, gids + n);
        return 0;
    }
    // Follows the system call: 0 asks for the count, and a buffer that is too small gives EINVAL
    // and not a shortened list.
    int getgroups(int n, gid_t* out) override {
        if (n == 0) return static_cast<int>(groups_.size());
        if (n < static_cast<int>(groups_.size())) {
            errno = EINVAL;
            return -1;
        }
        std::copy(groups_.begin(), groups_.end(), out);
        return static_cast<int>(groups_.size());
    }
    int getresuid(uid_t* r, uid_t* e, uid_t* s) override {
        *r = ru_, *e = eu_, *s = su_;
        return 0;
    }
    int getresgid(gid_t* r, gid_t* e, gid_t* s) override {
        *r = rg_, *e = eg_, *s = sg_;
        return 0;
    }

private:
    static constexpr unsigned kKeep = static_cast<unsigned>(-1);
    static void set(unsigned& id, unsigned wanted) {
        if (wanted != kKeep) id = wanted;
    }
    // With ids 4242, 4242 and 0, a request for 0 is allowed, because 0 is still among the three;
    // with 4242 in all places it is refused. That difference is what SavedUidStaysRoot is about.
    // kKeep passes in either case, as it asks for no change.
    bool allowed(std::initializer_list<unsigned> wanted, std::initializer_list<unsigned> have) const {
        if (eu_ == 0) return true;
        for (unsigned w : wanted)
            if (w != kKeep && std::find(have.begin(), have.end(), w) == have.end()) return false;
        return true;
    }
    static int refuse() {
        errno = EPERM;
        return -1;
    }

    Fault fault_;
    uid_t ru_ = 0, eu_ = 0, su_ = 0;
    gid_t rg_ = 0, eg_ = 0, sg_ = 0;
    std::vector<gid_t> groups_{0};
};

// Every id is read back after the drop; a drop the kernel did not carry out
// in full is refused, above all one that leaves root as the saved id (the
// user's code could take root back with one call).
TEST(SetUidsReadBack, ADropTheKernelDidNotCarryOutInFullIsRefused) {
    using Fault = FakeIdCalls::Fault;
    struct Case {
        const char* what;
        Fault fault;
        // The group list is written with the gid in front, so gid 4243 with the one group 4243
        // appears as "4243 4243".
        std::string expected;  // in the report
    } cases[] = {
        {"a kernel that does it all", Fault::None, "changed to 4242"},
        {"the saved user id stays 0", Fault::SavedUidStaysRoot,
         "The system failed to set the user IDs to “4242”: real “4242”, effective “4242”, saved “0”."},
        {"the saved group id stays 0", Fault::SavedGidStaysRoot,
         "The system failed to set the group IDs to “4243”: real “4243”, effective “4243”, saved “0”."},
        {"the groups stay as they were", Fault::GroupsUnchanged, "The system failed to set “egid” to “4243 4243"},
        {"the uid call changes nothing", Fault::UidCallChangesNothing, "The system failed to set “ruid” to “4242”"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In a child all the same: a call that missed the stand-in must not
        // change the test's own ids.
        ChildReport r = in_child([&](int report) {
            Identity before = current_identity();
            FakeIdCalls fake(c.fault);
            {
                Orvane::Sys::Id::ScopedCalls use(fake);
                try {
                    uid_t got = Orvane::AccessIds::setuids("4242", {"4243"});
                    Orvane::Sys::Id::ResUid u = Orvane::Sys::Id::getresuid();
                    write_all(report, "changed to " + std::to_string(got) + ", saved " + std::to_string(u.saved) + "\n");
                } catch (const Orvane::PlainError& e) {
                    write_all(report, std::string("refused: ") + e.what() + "\n");
                }
            }
            if (!(current_identity() == before)) write_all(report, "the real ids changed\n");
        });
        EXPECT_EQ(r.status, 0) << r.text;
        EXPECT_NE(r.text.find(c.expected), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("the real ids changed"), std::string::npos) << r.text;
        if (c.fault == Fault::None) {
            EXPECT_EQ(r.text, "changed to 4242, saved 4242\n");
        } else {
            EXPECT_EQ(r.text.rfind("refused: ", 0), 0u) << r.text;
        }
    }
}

// ===== Giving up the terminal ============================================

TEST(FastSetsid, GivesUpARealTerminalOnceAndRemembersWhenThereIsNone) {
    // A session of our own with a pseudo-terminal as its controlling
    // terminal; the work runs in a member of the session (a session leader
    // that gives up its terminal would hang up its own group).
    ChildReport r = in_child([](int report) {
        if (::setsid() < 0) throw std::runtime_error("setsid");
        // O_NOCTTY keeps the master from becoming the controlling terminal; that is the slave's
        // part. The setsid() above is needed first, because only a session leader without a
        // terminal can acquire one.
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) || ::unlockpt(master)) throw std::runtime_error("no pty");
        int slave = ::open(::ptsname(master), O_RDWR | O_CLOEXEC);  // becomes the controlling terminal
        if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) throw std::runtime_error("no controlling terminal");
        std::fflush(nullptr);
        pid_t member = ::fork();
        if (member == 0) {
            namespace F = Orvane::Sys::Setsid::Fast;
            std::string out;
            // What fast_setsid remembers is kept in process memory, which a fork copies, so it is
            // cleared before the first call.
            F::reset_for_tests();
            auto first = F::fast_setsid();
            out += "first " + (first ? std::to_string(*first) : std::string("none")) + "\n";
            // A forked process starts in its parent's group, so "yes" shows that the call moved
            // the member into a group of its own. Opening /dev/tty gives ENXIO when a process has
            // no controlling terminal.
            out += std::string("own group ") + (::getpgrp() == ::getpid() ? "yes" : "no") + "\n";
            out += "tty " + errno_of_opening("/dev/tty") + "\n";
            // The terminal is gone now: the next call finds none, the one
            // after that remembers it.
            auto second = F::fast_setsid();
            // The answers differ in meaning: 1 for a terminal given up, 0 for a look that found
            // none, and no value at all once that result is remembered.
            out += "second " + (second ? std::to_string(*second) : std::string("none")) + "\n";
            auto third = F::fast_setsid();
            out += "third " + (third ? std::to_string(*third) : std::string("none")) + "\n";
            // With no terminal from the start: 0, then nothing.
            F::reset_for_tests();
            auto none = F::fast_setsid();
            out += "no terminal " + (none ? std::to_string(*none) : std::string("none")) + "\n";
            auto again = F::fast_setsid();
            out += "no terminal again " + (again ? std::to_string(*again) : std::string("none")) + "\n";
            write_all(report, out);
            ::_exit(0);
        }
        // The member writes to the same pipe and ends by itself. A nonzero status adds a line,
        // which makes the exact comparison below fail.
        int st = 0;
        ::waitpid(member, &st, 0);
        if (st != 0) write_all(report, "member status " + std::to_string(st) + "\n");
    });
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text,
              "first 1\nown group yes\ntty ENXIO\nsecond 0\nthird none\nno terminal 0\nno terminal again none\n");
}

// ===== Running a command as a user =======================================

TEST_F(AccessIdsTest, RunAsUserGivesTheChildOnlyTheUsersIdentityEnvironmentAndStandardDescriptors) {
    need_root();
    std::string out_path = dir_ + "/out";
    // Nobody may not be able to search the build tree.
    OrvaneTest::TraversableCopy probe(kProbe);
    ChildReport r = in_child([&](int report) {
        // The command writes where our stdout points.
        Orvane::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // The copy at 1 is not close-on-exec, so the commands inherit it, and they can write
        // because the file was already opened as root.
        if (!out || ::dup2(out.get(), 1) < 0) throw std::runtime_error("cannot redirect");
        // Left inheritable on purpose: the descriptor list checked below must still read "0 1 2".
        int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
        (void)leaked;
        ::setenv("ORVANE_TEST_SECRET", "leak", 1);
        std::string text;
        for (const char* mode : {"ids", "fds"}) {
            int st = Orvane::AccessIds::run_as_user("nobody", {probe.path(), mode});
            text += std::string(mode) + " status " + std::to_string(st) + "\n";
        }
        int st = Orvane::AccessIds::runasusergroup("nobody", nobody_group(), {"/usr/bin/env"});
        text += "env status " + std::to_string(st) + "\n";
        text += "kept " + std::to_string(Orvane::SafeRun::last_child_status()) + "\n";
        text += std::string("still root ") + (::geteuid() == 0 ? "yes" : "no") + "\n";
        write_all(report, text);
    });
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text, "ids status 0\nfds status 0\nenv status 0\nkept 0\nstill root yes\n");
    std::ifstream in(out_path);
    std::string out((std::istreambuf_iterator<char>(in)), {});
    auto ids = status_ids(out);
    EXPECT_EQ(ids["Uid:"], (std::vector<std::string>{"65534", "65534", "65534", "65534"}));
    EXPECT_EQ(ids["Gid:"], (std::vector<std::string>{"65534", "65534", "65534", "65534"}));
    EXPECT_EQ(ids["Groups:"], (std::vector<std::string>{"65534"}));
    EXPECT_NE(out.find("\n0 1 2\n"), std::string::npos) << out;
    // HOME must be the one from the password entry of nobody, not the value the caller had.
    struct passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    EXPECT_NE(out.find("\nHOME=" + std::string(pw->pw_dir) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ORVANE_TEST_SECRET"), std::string::npos) << out;
}

TEST_F(AccessIdsTest, ARunAsUserChildThatFailsPrintsAndEndsWithoutReturningIntoTheCaller) {
    need_root();
    // The numbers are wait statuses: 127 << 8 is 32512 for an identity that was refused, and
    // ENOENT << 8 is 512 for a program that could not be found.
    struct Case {
        const char* what;
        std::string user, group;
        std::vector<std::string> command;
        int status;
        std::string message;
    } cases[] = {
        {"root refused", "root", "0", {"/usr/bin/id"}, 127 << 8, "ID 0 is not allowed"},
        {"unknown group", "nobody", "no-such-group-here", {"/usr/bin/id"}, 127 << 8, "no-such-group-here"},
        {"missing program", "nobody", "65534", {"/nonexistent/prog", "a"}, ENOENT << 8, "/nonexistent/prog a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err_path = dir_ + "/err";
        ChildReport r = in_child([&](int report) {
            Orvane::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!err || ::dup2(err.get(), 2) < 0) throw std::runtime_error("cannot redirect");
            int st = Orvane::AccessIds::runasusergroup(c.user, c.group, c.command);
            // Written once by the caller; a failed child that returned here
            // would write it a second time.
            write_all(report, "returned " + std::to_string(st) + " as " + std::to_string(::geteuid()) + "\n");
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.text, "returned " + std::to_string(c.status) + " as 0\n");
        std::ifstream in(err_path);
        std::string err((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// glibc's execvpe reads an empty PATH entry as the current directory; the
// command of a bare name must come from the PATH's absolute entries only.
TEST_F(AccessIdsTest, RunAsUserNeverRunsABareNameFromTheCurrentDirectory) {
    need_root();
    // mkdtemp makes the directory with mode 0700. Without this change the user nobody could not
    // search it, and the script would stay unrun for that reason and not because of the PATH rule.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string here = dir_ + "/orvane_probe_here";
    {
        std::ofstream script(here);
        // Running it by mistake would show as status 42 << 8, or 10752.
        script << "#!/bin/sh\nexit 42\n";
    }
    ASSERT_EQ(::chmod(here.c_str(), 0755), 0);
    // An empty entry and "." both stand for the current directory, where the script lies. The last
    // row has an empty entry too, yet "true" must still be found in /usr/bin or /bin.
    struct Case {
        const char* path;
        std::string command;
        int status;
    } cases[] = {
        {":/usr/bin:/bin", "orvane_probe_here", ENOENT << 8},
        {"/usr/bin:.:/bin", "orvane_probe_here", ENOENT << 8},
        {":/usr/bin:/bin", "true", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.command);
        ChildReport r = in_child([&](int report) {
            if (::chdir(dir_.c_str()) != 0) throw std::runtime_error("cannot change directory");
            ::setenv("PATH", c.path, 1);
            Orvane::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            if (!null || ::dup2(null.get(), 2) < 0) throw std::runtime_error("cannot redirect");
            int st = Orvane::AccessIds::runasusergroup("nobody", nobody_group(), {c.command});
            write_all(report, "status " + std::to_string(st) + "\n");
        });
        ASSERT_EQ(r.status, 0) << r.text;
        EXPECT_EQ(r.text, "status " + std::to_string(c.status) + "\n");
    }
}

TEST_F(AccessIdsTest, RunAsUserGivesTheCommandTheSystemsAllowListOfVariables) {
    need_root();
    std::string out_path = dir_ + "/env";
    ChildReport r = in_child([&](int report) {
        Orvane::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out || ::dup2(out.get(), 1) < 0) throw std::runtime_error("cannot redirect");
        for (const char* name : {"TMPDIR", "LOGNAME", "TEAM_USER", "LC_TIME"}) ::setenv(name, "x", 1);
        int st = Orvane::AccessIds::runasusergroup("nobody", nobody_group(), {"/usr/bin/env"});
        write_all(report, "status " + std::to_string(st) + "\n");
    });
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text, "status 0\n");
    // The newline in front lets the first variable match too, as the searches for kept variables
    // look for whole lines. LC_TIME is searched without one, so the name must not occur at all.
    std::string env = "\n" + OrvaneTest::slurp(out_path);
    for (const char* kept : {"TMPDIR=x", "LOGNAME=x", "TEAM_USER=x"}) EXPECT_NE(env.find(std::string("\n") + kept + "\n"), std::string::npos) << kept << env;
    EXPECT_EQ(env.find("LC_TIME"), std::string::npos) << env;
}

extern "C" void reap_every_child(int) {
    // A handler can run between a failed call and the reading of errno, so errno is put back. The
    // loop is needed because several ended children may raise one signal.
    int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// Whatever the caller set for SIGCHLD (a handler that reaps every child, an
// ignored SIGCHLD, SA_NOCLDWAIT), the command's status is collected, and the
// caller's setting is back afterwards.
TEST_F(AccessIdsTest, RunAsUserReportsAFailedCommandWhateverTheCallerSetForSigchld) {
    need_root();
    struct Setting {
        const char* name;
        void (*handler)(int);
        int flags;
    };
    // All three can make a plain waitpid lose the status: the handler may collect the child first,
    // and with SIG_IGN or SA_NOCLDWAIT the kernel keeps no status at all.
    const Setting settings[] = {{"reaping handler", reap_every_child, SA_RESTART},
                                {"ignored", SIG_IGN, 0},
                                {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT}};
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.name);
        ChildReport r = in_child([&](int report) {
            struct sigaction sa {};
            sa.sa_handler = setting.handler;
            sa.sa_flags = setting.flags;
            sigemptyset(&sa.sa_mask);
            ::sigaction(SIGCHLD, &sa, nullptr);
            int st = Orvane::AccessIds::runasusergroup("nobody", nobody_group(), {"/bin/sh", "-c", "exit 3"});
            struct sigaction now {};
            ::sigaction(SIGCHLD, nullptr, &now);
            // The handler and SA_NOCLDWAIT are compared, the other flags are not. Exit code 3
            // arrives as 3 << 8, or 768.
            bool back = now.sa_handler == setting.handler && (now.sa_flags & SA_NOCLDWAIT) == (setting.flags & SA_NOCLDWAIT);
            write_all(report, "status " + std::to_string(st) + (back ? " setting back\n" : "\n"));
        });
        EXPECT_EQ(r.status, 0) << r.text;
        EXPECT_EQ(r.text, "status " + std::to_string(3 << 8) + " setting back\n");
    }
}

// ===== Running a function as a user ======================================

TEST_F(AccessIdsTest, AMapOrListThrownInTheChildComesBackAsThatValue) {
    need_root();
    using Orvane::Json;
    for (const Json& thrown : {Json{{"code", 7}, {"why", "x"}}, Json::array({1, "two", nullptr})}) {
        try {
            // The lambda needs a written return type, as its body only throws and would otherwise
            // count as returning void. The value must arrive as Json; one turned into text would
            // end in the handler for std::exception.
            Orvane::AccessIds::do_as_user_with_exception("nobody", {}, [&]() -> Orvane::ForkSync::Values { throw thrown; });
            ADD_FAILURE() << "nothing thrown";
        } catch (const Json& j) {
            EXPECT_EQ(j, thrown);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "thrown as text: " << e.what();
        }
    }
}

// An unknown user or group gives nothing and no log line.
TEST_F(AccessIdsTest, AnUnknownUserOrGroupGivesNothingAndLogsNothing) {
    need_root();
    using namespace Orvane::AccessIds;
    auto code = [] { return Orvane::ForkSync::Values{1}; };
    Orvane::Logger::clear_singleton_stash();
    EXPECT_FALSE(do_as_user("no-such-user-here", code));
    EXPECT_FALSE(do_as_user_group("nobody", {"no-such-group-here"}, code));
    EXPECT_EQ(OrvaneTest::slurp(Orvane::Logger::std_log_file()), "");
    Orvane::Logger::clear_singleton_stash();
}

TEST_F(AccessIdsTest, FunctionsRunAsTheUserInAChildAndTheirAnswersComeBack) {
    need_root();
    using namespace Orvane::AccessIds;
    // Evaluated in the child, so the answers tell which ids were in force there: the real uid, the
    // effective gid, and the result of opening a file that an ordinary user may not read.
    auto ids = [] {
        return Orvane::ForkSync::Values{Orvane::Json(::getuid()), Orvane::Json(::getegid()), Orvane::Json(errno_of_opening("/etc/shadow"))};
    };
    auto r = do_as_user("nobody", ids);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Orvane::ForkSync::Values{kNobody, kNobody, "EACCES"}));
    auto g = do_as_user_group("4242", {"4243", "4244"}, ids);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, (Orvane::ForkSync::Values{4242, 4243, "EACCES"}));
    // Unknown names give nothing; root is refused outright.
    EXPECT_FALSE(do_as_user("no-such-user-here", ids));
    EXPECT_FALSE(do_as_user_group("nobody", {"no-such-group-here"}, ids));
    // A target with root is an error of the caller and throws even from the functions that answer
    // an unknown name with nothing. The second call hides the 0 behind a valid group.
    EXPECT_THROW(do_as_user("root", ids), Exception::InvalidParameter);
    EXPECT_THROW(do_as_user_group("65534", {"65534", "0"}, ids), Exception::InvalidParameter);
    // The child's failure comes back as a nothing here and as its own class below.
    auto failing = []() -> Orvane::ForkSync::Values {
        Orvane::throw_exception("UserNotFound", Orvane::Json{{"name", "inner"}});
    };
    EXPECT_FALSE(do_as_user("nobody", failing));
    // The same failing function as above: do_as_user turns its exception into no value, while this
    // variant throws it again in the caller with its own class.
    EXPECT_THROW(do_as_user_with_exception("nobody", {}, failing), Exception::UserNotFound);
    EXPECT_THROW(do_as_user_with_exception("no-such-user-here", {}, ids), Exception::UserNotFound);
    EXPECT_THROW(do_as_user_with_exception("root", {}, ids), Exception::InvalidParameter);
    EXPECT_EQ(do_as_user_with_exception("nobody", {}, ids).at(0), kNobody);
}
