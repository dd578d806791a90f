/*
 * Exercises the guard that loads, completes, validates, locks and saves the main configuration
 * file, along with its JSON cache file and its in-memory copy. The usual path is that a test
 * writes the file, opens a guard in an inner scope, lets the end of that scope write back what
 * changed, and then checks the files, the log and the notices. The guard keeps process-wide state,
 * so tests clear the memory cache before a step that must go to disk. Forked children stand in for
 * other processes and users. The tests must run as root, since they expect files owned by uid 0
 * and switch to an unprivileged user.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigTestSupport.hpp"
#include "config/ConfigFiles.hpp"
#include "config/LoadOvConf.hpp"
#include "config/OvConfGuard.hpp"
#include "core/Exception.hpp"
#include "core/ExceptionTypes.hpp"
#include "files/codec/JSON.hpp"
#include "files/lock/SafeFile.hpp"
#include "notify/Notify.hpp"
#include "os/Hostname.hpp"

using Orvane::Json;
using Orvane::Config::OvConfGuard;
namespace CF = Orvane::ConfigFiles;
namespace LOC = Orvane::Config::LoadOvConf;
using ConfigTest::mtime_of;
using ConfigTest::read_plain;
using ConfigTest::set_mtime;
using ConfigTest::write_plain;

namespace {

class MainConfig : public ConfigTest::Fixture {
protected:
    // A scoped object, so these lock timings end with the fixture. The gap between checks limits
    // how quickly a waiting process notices a released lock, which matters when many savers queue
    // for one.
    Orvane::SafeFile::ScopedSettings locks{{.TIME_BETWEEN_DOTLOCK_CHECKS = 0.02, .LOCK_WAIT_TIME = 30}};
    std::string conf = CF::orvane_config_file();
    std::string cache = CF::orvane_config_cache_file();
    std::vector<Orvane::Notify::Notification> sent;

    MainConfig() {
        // The memory cache and the memory-only map are static and would carry over from the test
        // before; nullopt turns memory-only mode off, so guards work on files again.
        OvConfGuard::clearcache();
        OvConfGuard::set_memory_only(std::nullopt);
        Orvane::Notify::set_delivery([this](const Orvane::Notify::Notification& n) { sent.push_back(n); });
    }
    ~MainConfig() override {
        // The delivery callback captures `this` and appends to `sent`, so it must be removed
        // before the fixture's members are destroyed.
        Orvane::Notify::set_delivery(nullptr);
        OvConfGuard::clearcache();
    }

    // A complete, valid configuration plus `extra` lines.
    void write_complete(const std::string& extra = "") {
        // Holds the keys that otherwise get a default, so a guard finds nothing to add or replace.
        // Lines in `extra` must bring their own line ends.
        write_plain(conf, "cookieipvalidation=strict\ndatabase_prefix=1\nemailarchive=0\nhostname=host.example.com\n"
                          "maxemailsperhour=0\nmaxjobs=4\nminpwstrength=65\nserver_locale=en\n"
                          "session_timeout=3600\nssl_default_key_type=rsa2048\ntweak_unset_vars=\n" + extra);
    }
    std::string lock_file() { return *Orvane::SafeFile::lock_path_for(conf); }
    bool lock_left() { return std::filesystem::exists(lock_file()); }
    // The cache counts: the file's time is exactly the cache's less 1 s.
    bool cache_relation_holds() {
        // A file at 1000.5 s and a cache at 1001.5 s match; a difference of a single nanosecond
        // does not. A cache time of zero seconds is ruled out.
        auto f = mtime_of(conf), c = mtime_of(cache);
        return c.tv_sec != 0 && f.tv_sec + 1 == c.tv_sec && f.tv_nsec == c.tv_nsec;
    }
};

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};
Owner owner_of(const std::string& path) {
    // Zeroed first, so when lstat fails the result is uid 0, gid 0 and mode 0. A missing file
    // therefore looks owned by root, and only a check of the mode tells it apart.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky,
    // so the result compares directly with 0644.
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Waits for a forked child; its exit code, or 128 + signal.
int wait_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 137, well away from the small codes the bodies below
    // return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` in a child and ends it with _exit, so the child never returns into the test and
// never runs the parent's fixture or exit handlers. Locals of `body`, guards included, are still
// destroyed when it returns. No exception may escape, or the child would unwind into its copy of
// the test runner; it becomes code 2 or 3 instead.
template <class F>
pid_t fork_child(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", Orvane::get_string(e).c_str());
            code = 2;
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    return pid;
}

}  // namespace

// ---- Defaults and validation ----

TEST_F(MainConfig, EveryKnownKeyGetsItsDefaultAndAnInvalidValueIsReplacedAndReported) {
    struct Case {
        std::string key, fallback, invalid;
    };
    // Two fallbacks depend on the machine: maxjobs is the number of processors online, with at
    // least 1 because sysconf gives -1 on failure, and hostname is the system's name or
    // “localhost”.
    const std::vector<Case> cases = {
        {"cookieipvalidation", "strict", "sometimes"},
        {"database_prefix", "1", "yes"},
        {"emailarchive", "0", "2"},
        {"maxemailsperhour", "0", "-5"},
        {"minpwstrength", "65", "101"},
        {"server_locale", "en", "EN-us!"},
        {"session_timeout", "3600", "59"},
        {"ssl_default_key_type", "rsa2048", "dsa1024"},
        {"maxjobs", std::to_string(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))), "0"},
        {"hostname", Orvane::Sys::Hostname::gethostname().value_or("localhost"), "bad_host..name"},
    };
    // A file without any of them: every key from its default.
    write_plain(conf, "custom=kept\n");
    {
        OvConfGuard g;
        ASSERT_TRUE(g.data());
        for (const auto& c : cases) EXPECT_EQ(g.data()->value(c.key, "<none>"), c.fallback) << c.key;
        EXPECT_EQ(g.data()->value("custom", ""), "kept");
        // The report tells a computed default (from_dynamic) from a fixed one (from_default).
        EXPECT_EQ(g.changes()["changed_keys"]["hostname"], "from_dynamic");
        EXPECT_EQ(g.changes()["changed_keys"]["minpwstrength"], "from_default");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_FALSE(OvConfGuard::Validate::is_valid(c.key, c.invalid));
        EXPECT_TRUE(OvConfGuard::Validate::is_valid(c.key, c.fallback));
        // Starting from a complete file each time leaves one wrong key, so the report and the log
        // line can only come from that key.
        write_complete();
        std::string text = read_plain(conf);
        // Swaps the text from the key up to its line end, so “minpwstrength=65” becomes
        // “minpwstrength=101” and the other lines stay.
        text.replace(text.find(c.key + "="), text.find('\n', text.find(c.key + "=")) - text.find(c.key + "="),
                     c.key + "=" + c.invalid);
        write_plain(conf, text);
        OvConfGuard::clearcache();
        reset_log();
        {
            // No save() is called here: ending the scope writes the corrected file, which is why
            // the file and the log are read after it.
            OvConfGuard g;
            EXPECT_EQ(g.data()->value(c.key, ""), c.fallback);
            EXPECT_EQ(g.changes()["invalid"][c.key], (Json{{"from", c.invalid}, {"to", c.fallback}}));
        }
        // The leading line break ties the match to the start of a line. It also works for the
        // first key, because a saved file begins with a header.
        EXPECT_NE(read_plain(conf).find("\n" + c.key + "=" + c.fallback + "\n"), std::string::npos);
        EXPECT_NE(log_text().find(c.key + "  " + c.fallback + " (the invalid value “" + c.invalid + "” was replaced)"),
                  std::string::npos)
            << log_text();
    }
}

TEST_F(MainConfig, MissingKeysComeFromTheCacheThenTheDefaultsAndDeadKeysGo) {
    write_complete();
    std::string text = read_plain(conf);
    // Removes a whole line with its line break, hence the + 1. The key must be present in `text`.
    auto drop = [&](const std::string& key) {
        size_t at = text.find(key + "=");
        text.erase(at, text.find('\n', at) - at + 1);
    };
    drop("minpwstrength");
    drop("maxemailsperhour");
    drop("tweak_unset_vars");
    write_plain(conf, text + "tweak_unset_vars=zeta, alpha\nlegacy_backups=1\n");
    // A stale cache: used for the keys it has, not trusted as a whole.
    write_plain(cache, R"({"minpwstrength":"80","server_locale":"de"})", 0644);
    {
        OvConfGuard g;
        // The cache was written just after the file, not exactly one second apart, so it fails as
        // a whole yet still supplies minpwstrength.
        EXPECT_FALSE(g.cache_is_valid());
        const Json& d = *g.data();
        EXPECT_EQ(d["minpwstrength"], "80");
        EXPECT_EQ(d["server_locale"], "en");  // the file's own value wins
        EXPECT_EQ(d["maxemailsperhour"], "0");
        EXPECT_FALSE(d.contains("legacy_backups"));
        // A key filled from a default joins the list, one restored from the cache does not. So
        // “zeta, alpha” gains maxemailsperhour, loses its space and comes out sorted.
        EXPECT_EQ(d["tweak_unset_vars"], "alpha,maxemailsperhour,zeta");
        EXPECT_EQ(g.changes()["from_cache"], Json::array({"minpwstrength"}));
        EXPECT_EQ(g.changes()["from_default"], Json::array({"maxemailsperhour"}));
        EXPECT_EQ(g.changes()["dead_variable"], Json::array({"legacy_backups"}));
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("Keys restored from the cache:"), std::string::npos) << log;
    EXPECT_NE(log.find("  minpwstrength  80"), std::string::npos) << log;
    EXPECT_NE(log.find("  maxemailsperhour  0"), std::string::npos) << log;
    EXPECT_NE(log.find("  legacy_backups"), std::string::npos) << log;
    EXPECT_EQ(read_plain(conf).find("legacy_backups"), std::string::npos);
}

TEST_F(MainConfig, AMissingFileIsMadeAgainFromTheCacheOrTheDefaultsAndReported) {
    for (bool with_cache : {false, true}) {
        SCOPED_TRACE(with_cache);
        std::filesystem::remove(conf);
        std::filesystem::remove(cache);
        if (with_cache) write_plain(cache, R"({"hostname":"from.cache.example","minpwstrength":"70"})", 0644);
        // Without this the second pass could be answered from the memory of the first, and the
        // cache file would go untested.
        OvConfGuard::clearcache();
        sent.clear();
        {
            OvConfGuard g;
            EXPECT_TRUE(g.is_missing());
            // The cache gives 70 where it has the key. It has no session_timeout, so that one is
            // the default in both passes.
            EXPECT_EQ(g.data()->value("minpwstrength", ""), with_cache ? "70" : "65");
            EXPECT_EQ(g.data()->value("session_timeout", ""), "3600");
        }
        Owner o = owner_of(conf);
        EXPECT_EQ(o.uid, 0u);
        EXPECT_EQ(o.gid, 0u);
        EXPECT_EQ(o.mode, 0644u);
        // `sent` is emptied per pass, so this means exactly one notice for each loss of the file.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].class_name, "Config::MainConfigurationMissing");
        EXPECT_EQ(sent[0].constructor_args["critical"]["hostname"],
                  with_cache ? "from.cache.example" : Orvane::Sys::Hostname::gethostname().value_or("localhost"));
        EXPECT_NE(log_text().find("was missing; it was made again from " +
                                  std::string(with_cache ? "its cache and the defaults" : "the defaults")),
                  std::string::npos);
        EXPECT_TRUE(cache_relation_holds());
        EXPECT_FALSE(lock_left());
    }
}

// ---- Changing and saving ----

TEST_F(MainConfig, SetTakesTheKeyOutOfTheUnsetListKeepingTheOthersInOrder) {
    write_complete();
    OvConfGuard g;
    // The blanks around maxjobs are deliberate: the name must still be recognised when the next
    // call takes it out of the list.
    g.set("tweak_unset_vars", "alpha, maxjobs ,zeta");
    g.set("maxjobs", "8");
    EXPECT_EQ(g.data()->value("tweak_unset_vars", ""), "alpha,zeta");
    // A null key counts as success and changes nothing, whatever the value.
    EXPECT_TRUE(g.set(std::nullopt, "ignored"));
    ASSERT_TRUE(g.save());
    EXPECT_NE(read_plain(conf).find("\nmaxjobs=8\n"), std::string::npos) << read_plain(conf);
    EXPECT_NE(read_plain(conf).find("\ntweak_unset_vars=alpha,zeta\n"), std::string::npos) << read_plain(conf);
    // rfind with position 0 can match only at the start, so this checks that the file begins with
    // the header.
    EXPECT_EQ(read_plain(conf).rfind(std::string(Orvane::Config::SaveOvConf::header()), 0), 0u);
}

TEST_F(MainConfig, KeysAndValuesTheFileCannotHoldAreRefusedAndTheFileStaysAsItWas) {
    write_complete();
    {
        OvConfGuard g;
        // Brings the file into the form a save produces, so that later saves can be compared byte
        // for byte.
        g.save();
    }
    const std::string before = read_plain(conf);
    struct Case {
        std::string key;
        std::string value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a=b", "1", "holds a line break, a NUL or “=”"},
        {"a\nb", "1", "holds a line break, a NUL or “=”"},
        {std::string("a\0b", 3), "1", "holds a line break, a NUL or “=”"},
        {"", "1", "The configuration key is empty."},
        {" #note", "1", "would read back as a comment"},
        {"ok", "1\nrogue=1", "holds a line break or a NUL"},
        {"ok", "1\r", "holds a line break or a NUL"},
        {"ok", std::string("1\0", 2), "holds a line break or a NUL"},
    };
    OvConfGuard g;
    // Every refusal must happen before the guard's data changes. One key or value let through,
    // such as “1\nrogue=1”, would add a line of its own to the file.
    for (const auto& c : cases) {
        try {
            g.set(c.key, c.value);
            ADD_FAILURE() << "accepted " << Orvane::JSON::Dump(c.key);
        } catch (const Orvane::Exception::InvalidParameter& e) {
            EXPECT_NE(e.to_string().find(c.message), std::string::npos) << e.to_string();
            EXPECT_NE(e.to_string().find("The configuration is unchanged."), std::string::npos);
        }
    }
    // This save shows that the refused calls left no trace, and it also gives up this guard's lock
    // before `edited` opens the same file.
    ASSERT_TRUE(g.save());
    EXPECT_EQ(read_plain(conf), before);

    // A value that came in from a hand edit with a bare CR inside: the save
    // refuses it rather than write a file that reads back differently.
    write_plain(conf, before + "odd=a\rb\n");
    OvConfGuard::clearcache();
    OvConfGuard edited;
    // The throwing path must release the lock as well; otherwise the next saver would find it
    // still held.
    EXPECT_THROW(edited.save(), Orvane::Exception::InvalidParameter);
    EXPECT_FALSE(edited.is_locked());
    EXPECT_FALSE(lock_left());
    EXPECT_EQ(read_plain(conf), before + "odd=a\rb\n");
}

TEST_F(MainConfig, ModesAndOwnersAreExactWhateverTheUmask) {
    // A mask of 077 would cut a file created with 0644 down to 0600, so finding 0644 under both
    // masks shows that the mode does not depend on the umask.
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        SCOPED_TRACE(mask);
        // The umask belongs to the whole process, so each pass puts the old one back.
        mode_t old = ::umask(mask);
        std::filesystem::remove(conf);
        std::filesystem::remove(cache);
        OvConfGuard::clearcache();
        {
            OvConfGuard g;  // made again from the defaults
        }
        for (const auto& path : {conf, cache}) {
            Owner o = owner_of(path);
            EXPECT_EQ(o.mode, 0644u) << path;
            EXPECT_EQ(o.uid, 0u) << path;
            EXPECT_EQ(o.gid, 0u) << path;
        }
        {
            // The first guard covers files being made, this one files being replaced; both must
            // end with the same modes.
            OvConfGuard g;
            g.set("maxjobs", "3");
            g.save();
        }
        EXPECT_EQ(owner_of(conf).mode, 0644u);
        EXPECT_EQ(owner_of(cache).mode, 0644u);
        ::umask(old);
    }
}

// ---- The caches ----

TEST_F(MainConfig, TheCacheCountsOnlyWhileTheFileIsExactlyOneSecondOlder) {
    write_complete();
    { OvConfGuard g; }
    // The empty guard scope above was enough to write the cache and bring the two times into step.
    ASSERT_TRUE(cache_relation_holds());
    OvConfGuard::clearcache();
    EXPECT_TRUE(OvConfGuard::get_cache().valid);

    // The cache's time is the fixed point and only the file's time moves. With a cache at 1000.5
    // s, 999.5 s is valid, while 999.500000001, 1000.5 and 1005 s are not. The modulo keeps the
    // nanoseconds in range, so 999999999 wraps to 0.
    const auto c = mtime_of(cache);
    struct Case {
        time_t sec;
        long nsec;
        bool valid;
    };
    // The same whole second less one but another nanosecond, the cache's own
    // time, and a later time are all a changed file.
    for (const Case& k : std::vector<Case>{{c.tv_sec - 1, c.tv_nsec, true},
                                           {c.tv_sec - 1, (c.tv_nsec + 1) % 1000000000, false},
                                           {c.tv_sec, c.tv_nsec, false},
                                           {c.tv_sec + 5, 0, false}}) {
        set_mtime(conf, k.sec, k.nsec);
        OvConfGuard::clearcache();
        EXPECT_EQ(OvConfGuard::get_cache().valid, k.valid) << k.sec << "." << k.nsec;
    }
    // A cache of someone else's is never trusted.
    set_mtime(conf, c.tv_sec - 1, c.tv_nsec);
    // The times are put back to a valid pair around this call, which leaves the owner as the only
    // thing wrong.
    ASSERT_EQ(::chown(cache.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    set_mtime(cache, c.tv_sec, c.tv_nsec);
    OvConfGuard::clearcache();
    // Stricter than for a stale cache: there is no map at all, so a foreign cache cannot even fill
    // in missing keys.
    EXPECT_FALSE(OvConfGuard::get_cache().map);
}

TEST_F(MainConfig, AHandEditedFileIsReadAgainAndTheNextRootGuardRewritesTheCache) {
    write_complete();
    { OvConfGuard g; }
    EXPECT_EQ(LOC::loadovconf().value("maxjobs", ""), "4");
    std::string text = read_plain(conf);
    text.replace(text.find("maxjobs=4"), 9, "maxjobs=9");
    const auto before = mtime_of(conf);
    write_plain(conf, text);
    // Moves the file by one nanosecond from its earlier time, downwards when it stands at
    // 999999999 so the value stays legal. The size is unchanged too, since “4” became “9”.
    set_mtime(conf, before.tv_sec, before.tv_nsec + (before.tv_nsec < 999999999 ? 1 : -1));
    EXPECT_FALSE(cache_relation_holds());
    // As root, this plain load also rewrites the cache, as the next checks show.
    EXPECT_EQ(LOC::loadovconf().value("maxjobs", ""), "9");
    EXPECT_TRUE(cache_relation_holds());
    EXPECT_EQ(Orvane::JSON::LoadFile(cache).value("maxjobs", ""), "9");
    EXPECT_FALSE(lock_left());
}

// The memory cache belongs to one version of the file: a change a moment
// later, of the same size and within the same second, is another version.
TEST_F(MainConfig, ASaveWithinTheSameSecondIsSeenByTheNextLoad) {
    write_complete();
    set_mtime(conf, 1700000000, 100);
    auto first = LOC::loadovconf_not_copy();
    EXPECT_EQ(first->value("maxjobs", ""), "4");
    // Compares the returned pointers, not the contents: a warm load must hand out the same object.
    EXPECT_EQ(LOC::loadovconf_not_copy(), first);  // warm: the same map

    // Saving in a child leaves this process's memory cache untouched, so the parent can learn of
    // the change only from the file.
    pid_t pid = fork_child([] {
        OvConfGuard g;
        g.set("maxjobs", "5");
        return g.save() ? 0 : 1;
    });
    ASSERT_EQ(wait_child(pid), 0);
    EXPECT_EQ(LOC::loadovconf().value("maxjobs", ""), "5");

    // Rewritten in place by hand: same inode, same size, same second.
    std::string text = read_plain(conf);
    const auto t = mtime_of(conf);
    text.replace(text.find("maxjobs=5"), 9, "maxjobs=6");
    // Opened without O_TRUNC and overwritten from offset 0, so inode and size stay the same and
    // only the time can give the change away.
    int fd = ::open(conf.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    ::close(fd);
    set_mtime(conf, t.tv_sec, (t.tv_nsec + 1) % 1000000000);
    EXPECT_EQ(LOC::loadovconf().value("maxjobs", ""), "6");
}

// ---- Processes and users ----

TEST_F(MainConfig, AGuardHandedToAChildCannotSaveOrReleaseThere) {
    write_complete();
    const std::string before = read_plain(conf);
    OvConfGuard g;
    // The change stays pending in the parent. The fork copies it along with the guard's idea of
    // holding the lock, but the child is not the owner.
    g.set("maxjobs", "7");
    ASSERT_TRUE(g.is_locked());
    // Code 10 means the save was accepted, 11 that it was refused for some other reason.
    pid_t pid = fork_child([&] {
        try {
            g.save();
            return 10;
        } catch (const Orvane::Exception& e) {
            if (e.to_string().find("can’t save in process") == std::string::npos) return 11;
        }
        // Neither this nor the destructor below may remove the lock file, which still belongs to
        // the parent; the parent checks that and then saves normally.
        g.release_lock();
        g.~OvConfGuard();  // as a child that ends normally would; it then _exits
        return 0;
    });
    EXPECT_EQ(wait_child(pid), 0);
    EXPECT_EQ(read_plain(conf), before);
    EXPECT_TRUE(lock_left());
    EXPECT_TRUE(Orvane::SafeFile::is_locked(conf));
    ASSERT_TRUE(g.save());
    EXPECT_FALSE(lock_left());
    EXPECT_NE(read_plain(conf).find("maxjobs=7"), std::string::npos);
}

// Root took the lock, then the process changed its effective user: the
// lock and the cache are still released and written at the end.
TEST_F(MainConfig, TheLockIsReleasedWhenTheCreatorEndsItAfterChangingItsEffectiveUser) {
    write_complete();
    pid_t pid = fork_child([] {
        {
            OvConfGuard g;
            g.set("maxjobs", "11");
            // With true the save keeps the lock, which leaves the release and the cache to the
            // destructor after the change of user.
            g.save(true);
            // The group goes first, because without an effective uid of 0 the process could no
            // longer change it freely. The -1 arguments leave the real and saved ids at root, so
            // the guard can raise itself again.
            if (::setresgid(-1, FilesTest::kNobody, -1) != 0 || ::setresuid(-1, FilesTest::kNobody, -1) != 0) return 20;
        }
        // Checks that the guard put the unprivileged ids back after its work as root.
        return ::geteuid() == FilesTest::kNobody && ::getegid() == FilesTest::kNobody ? 0 : 21;
    });
    ASSERT_EQ(wait_child(pid), 0);
    EXPECT_FALSE(lock_left());
    EXPECT_TRUE(cache_relation_holds());
    EXPECT_EQ(Orvane::JSON::LoadFile(cache).value("maxjobs", ""), "11");
    OvConfGuard::clearcache();
    EXPECT_TRUE(OvConfGuard::get_cache().valid);
}

TEST_F(MainConfig, AnUnprivilegedUserReadsWithoutLockingAndCannotSave) {
    write_complete();
    { OvConfGuard g; }
    ASSERT_TRUE(cache_relation_holds());
    std::string text = read_plain(conf);
    // The result is 0 when the body returned true.
    auto as_nobody = [&](const std::function<bool()>& body) { return FilesTest::run_as_nobody(body); };
    // From the valid cache.
    EXPECT_EQ(as_nobody([&] {
                  auto c = LOC::loadovconf();
                  OvConfGuard g;
                  // An unprivileged save returns an empty optional, which is different from a save
                  // that returns false.
                  return c.value("maxjobs", "") == "4" && !g.use_lock() && !g.is_locked() && !g.save().has_value();
              }),
              0);
    // A hand-edited file: parsed, nothing written, no lock.
    text.replace(text.find("maxjobs=4"), 9, "maxjobs=2");
    write_plain(conf, text);
    const auto cache_before = mtime_of(cache);
    // The new value comes from parsing the file; the cache is now stale and must stay as it is,
    // since this user may not rewrite it.
    EXPECT_EQ(as_nobody([&] { return LOC::loadovconf().value("maxjobs", "") == "2"; }), 0);
    EXPECT_EQ(mtime_of(cache).tv_nsec, cache_before.tv_nsec);
    EXPECT_FALSE(lock_left());
    // The file lost: the last cache root wrote is all there is; without
    // it, nothing.
    std::filesystem::remove(conf);
    // The expected “4” comes from root's cache. The edited “2” was never cached and is gone with
    // the file.
    EXPECT_EQ(as_nobody([&] { return LOC::loadovconf().value("maxjobs", "") == "4"; }), 0);
    std::filesystem::remove(cache);
    // With neither file left the result is an empty object, not a set of defaults, and nothing is
    // created.
    EXPECT_EQ(as_nobody([&] { return LOC::loadovconf().empty(); }), 0);
    EXPECT_FALSE(std::filesystem::exists(conf));
}

TEST_F(MainConfig, MemoryOnlyModeNeverTouchesFiles) {
    OvConfGuard::set_memory_only(Json{{"maxjobs", "2"}});
    {
        OvConfGuard g;
        EXPECT_EQ(g.data()->value("maxjobs", ""), "2");
        g.set("maxjobs", "3");
        EXPECT_TRUE(g.save());
    }
    // The exact match shows that save() updated the map in memory and that no defaults were added
    // to it.
    EXPECT_EQ(LOC::loadovconf(), (Json{{"maxjobs", "3"}}));
    OvConfGuard::set_memory_only(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(conf));
    EXPECT_FALSE(std::filesystem::exists(cache));
}

// 16 processes change keys of their own while 16 others read in a loop:
// no reader ever sees a torn file, a missing key or a value older than one
// it saw before, every saver's last value is there at the end, and no lock
// is left.
TEST_F(MainConfig, SaversAndReadersInManyProcessesNeverSeeATornOrStaleConfiguration) {
    constexpr int kSavers = 16, kReaders = 16;
    // The lambda is called on the spot and gives each saver its own key, k0 to k15, starting at 0.
    write_complete([&] {
        std::string s;
        for (int i = 0; i < kSavers; ++i) s += "k" + std::to_string(i) + "=0\n";
        return s;
    }());
    { OvConfGuard g; }
    // Makes the values long, so that a cut or mixed value differs visibly from its number plus 48
    // x's.
    const std::string pad(48, 'x');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    const std::string results = tmp.path();

    std::vector<pid_t> savers, readers;
    for (int id = 0; id < kSavers; ++id)
        savers.push_back(fork_child([&, id] {
            int n = 0;
            // At least three saves even on a machine too slow to finish them before the deadline.
            while (std::chrono::steady_clock::now() < deadline || n < 3) {
                // A new guard in each round takes the lock and starts from what the other savers
                // wrote. Saving from an old copy would undo their keys, and the final comparison
                // would show it.
                OvConfGuard g;
                g.set("k" + std::to_string(id), std::to_string(n + 1) + pad);
                if (!g.save()) return 30;
                ++n;
            }
            // A child's memory ends with it, so its count goes to a file that the parent reads at
            // the end.
            write_plain(results + "/last-" + std::to_string(id), std::to_string(n));
            return 0;
        }));
    for (int r = 0; r < kReaders; ++r)
        readers.push_back(fork_child([&] {
            std::vector<long> seen(kSavers, 0);
            long loads = 0;
            // Readers go on 200 ms past the savers' deadline, so they also see the last saves.
            while (std::chrono::steady_clock::now() < deadline + std::chrono::milliseconds(200) || loads < 10) {
                Json c = LOC::loadovconf();
                ++loads;
                if (c.value("session_timeout", "") != "3600") return 40;
                for (int id = 0; id < kSavers; ++id) {
                    std::string v = c.value("k" + std::to_string(id), "");
                    if (v.empty()) return 41;
                    long n = std::stol(v);
                    // stol stops at the first x, so “12xxx…” gives 12, and rebuilding the text
                    // must give the same value. The starting “0” has no padding and is exempt.
                    if (n != 0 && v != std::to_string(n) + pad) return 42;
                    // Each saver only counts upwards, so a smaller number than before means this
                    // reader was handed an older version.
                    if (n < seen[id]) return 43;
                    seen[id] = n;
                }
                // The file itself, read plainly, is always whole.
                std::string raw = read_plain(CF::orvane_config_file());
                if (raw.empty() || raw.back() != '\n' || raw.find("tweak_unset_vars=") == std::string::npos) return 44;
            }
            return 0;
        }));
    // Reaping all the children first makes sure that nobody is still writing when the final state
    // is checked.
    for (pid_t p : savers) EXPECT_EQ(wait_child(p), 0);
    for (pid_t p : readers) EXPECT_EQ(wait_child(p), 0);

    OvConfGuard::clearcache();
    Json final_conf = LOC::loadovconf();
    long saves = 0;
    for (int id = 0; id < kSavers; ++id) {
        std::string last = read_plain(results + "/last-" + std::to_string(id));
        saves += std::atol(last.c_str());
        EXPECT_EQ(final_conf.value("k" + std::to_string(id), ""), last + pad) << id;
    }
    RecordProperty("saves", std::to_string(saves));
    EXPECT_FALSE(lock_left());
    EXPECT_TRUE(cache_relation_holds());
    // Nothing but the file and its cache may remain here, so a leftover temporary or lock file
    // fails the test.
    for (const auto& e : std::filesystem::directory_iterator(Orvane::Paths::root(Orvane::Paths::Root::Var)))
        EXPECT_TRUE(e.path() == conf || e.path() == cache) << e.path();
}

// During installation a missing file is made again without a report; the
// panel's daemon neither completes nor validates what it reads.
TEST_F(MainConfig, InstallationSavesSilentlyAndTheDaemonTakesTheFileAsItIs) {
    ::setenv("ORVANE_BASE_INSTALL", "1", 1);
    {
        // The guard must end while the variable is still set, because the missing file is written
        // when its scope closes.
        OvConfGuard g;
        EXPECT_TRUE(g.is_missing());
    }
    ::unsetenv("ORVANE_BASE_INSTALL");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(log_text().find("was missing"), std::string::npos) << log_text();
    EXPECT_NE(read_plain(conf).find("\nsession_timeout=3600\n"), std::string::npos);

    // The same value is replaced by 65 in the validation test; here it has to survive, with no
    // other key added.
    write_plain(conf, "minpwstrength=101\n");
    OvConfGuard::clearcache();
    OvConfGuard::set_daemon(true);
    {
        OvConfGuard g;
        EXPECT_EQ(*g.data(), (Json{{"minpwstrength", "101"}}));
        EXPECT_FALSE(g.modified());
    }
    // The switch is process-wide and the fixture does not reset it, so leaving it on would turn
    // off defaults and validation for later tests.
    OvConfGuard::set_daemon(false);
    EXPECT_EQ(read_plain(conf), "minpwstrength=101\n");
}
