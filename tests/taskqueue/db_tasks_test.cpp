/*
 * Checks the database-related task processors from both sides of their replaceable actions. Most
 * tests give a command line to the fixture's helpers, let the processor run in the test's own
 * process, and compare the `calls` list that the recording fakes fill. The last test drops the
 * fakes and calls the production actions directly against small shell scripts that write down
 * their arguments. Both kinds depend on the fixture's temporary root, where the passwd file, the
 * scripts and the error log live.
 */
#include "taskqueue/plugins/OvDBTasks.hpp"

#include <fstream>

#include "PluginTestSupport.hpp"
#include "core/Paths.hpp"
#include "taskqueue/plugins/Scripts.hpp"

using namespace PluginTest;
using DB = Orvane::TaskProcessors::OvDBTasks;
namespace Scripts = Orvane::TaskProcessors::Scripts;

namespace {

class DBTasks : public PluginsTest {
protected:
    // Opening the stream truncates the file, so a second call replaces the earlier users instead
    // of adding to them. The rows differ only in name and home directory.
    void write_passwd(const std::vector<std::string>& users) {
        const std::string etc = Orvane::Paths::root(Orvane::Paths::Root::Etc);
        std::filesystem::create_directories(etc);
        std::ofstream f(etc + "/passwd");
        for (const auto& u : users) f << u << ":x:1000:1000::/home/" << u << ":/bin/sh\n";
    }
};

}  // namespace

TEST_F(DBTasks, ArgumentsAndDeferralTags) {
    check_args({
        {"ftpupdate", true, 1},
        {"ftpupdate now", false, 1},
        {"update_userdata_cache", true, 1},
        {"update_userdata_cache bob", false, 1},
        {"build_global_cache", true, 1},
        {"build_global_cache x", false, 1},
        {"update_domain_ips", true, 2},
        {"update_domain_ips 192.0.2.1", false, 2},
        {"updateuserdomains", true, 1},
        {"updateuserdomains --force", true, 1},
        {"updateuserdomains --forced", false, 1},
        {"updateuserdomains force", false, 1},
        {"updateuserdomains --force --force", false, 1},
        {"rebuildippool", true, 1},
        {"rebuildippool all", false, 1},
    });
    // The addresses share the maps' tag: deferring the maps defers both.
    EXPECT_EQ(tags("update_domain_ips")[1], tags("updateuserdomains")[0]);
}

TEST_F(DBTasks, DuplicatesAndOverrides) {
    // The plain and the forced map update are no duplicates in either direction, so neither
    // swallows the other while it waits in the queue.
    check_dupes({
        {"ftpupdate", "ftpupdate", true, false},
        {"update_userdata_cache", "update_userdata_cache", true, false},
        {"update_userdata_cache", "ftpupdate", false, false},
        {"build_global_cache", "build_global_cache", true, false},
        {"update_domain_ips", "update_domain_ips", true, false},
        {"updateuserdomains", "updateuserdomains", true, false},
        {"updateuserdomains --force", "updateuserdomains", false, false},
        {"updateuserdomains", "updateuserdomains --force", false, false},
        {"rebuildippool", "rebuildippool", true, false},
        {"rebuildippool", "updateuserdomains", false, false},
    });
}

// Full entries remove the domain's FTP entries; a user alone is written
// again only while the system account exists; fields past the third are
// ignored. The FTP server's files are rebuilt afterwards in every case.
TEST_F(DBTasks, FtpUpdateRemovesOrRewritesEachQueuedEntry) {
    // "ghost" is left out on purpose: its entry below has to end without a call. "erin" has no
    // account either but is still removed, because removal does not ask for one.
    write_passwd({"carol", "dave"});
    fakes.ovdb->ftp_entries = {
        "bob\tbob.example\t192.0.2.10",
        "carol",
        "ghost",
        "\torphan.example\t192.0.2.11",
        "dave\tdave.example\t",
        "erin\terin.example\t192.0.2.12\tspare",
        "",
    };
    work("ftpupdate");
    const std::string rebuild = "run " + Scripts::path(Scripts::kFtpUpdate);
    EXPECT_EQ(calls, (std::vector<std::string>{"ftp-harvest", "ftp-remove bob 192.0.2.10", "ftp-create carol",
                                               "ftp-create dave", "ftp-remove erin 192.0.2.12", rebuild}));

    // A queue that cannot be read is a warning; the rebuild still runs.
    calls.clear();
    // The fake still records the harvest before it fails, so the expected list keeps "ftp-harvest"
    // and then goes straight to the rebuild.
    fakes.ovdb->ftp_fails = true;
    work("ftpupdate");
    EXPECT_EQ(calls, (std::vector<std::string>{"ftp-harvest", rebuild}));
    EXPECT_TRUE(QueueTest::contains(p.error_log(), "FTP queue unreadable")) << p.error_log();
}

TEST_F(DBTasks, UserDataCacheUpdatesUntilARoundYieldsNobody) {
    // The empty third round must end the loop; "never" sits behind it and would show up as another
    // update if the processor went on.
    fakes.ovdb->userdata_rounds = {{"bob", "carol"}, {"dave"}, {}, {"never"}};
    work("update_userdata_cache");
    EXPECT_EQ(calls, (std::vector<std::string>{"userdata-harvest", "userdata-update bob carol", "userdata-harvest",
                                               "userdata-update dave", "userdata-harvest"}));
    // A failed update is logged and the next round still comes.
    calls.clear();
    // No empty round is listed here: the third harvest finds the rounds used up, yields nobody and
    // ends the loop.
    fakes.ovdb->userdata_rounds = {{"bob"}, {"carol"}};
    fakes.ovdb->update_fails = true;
    work("update_userdata_cache");
    EXPECT_EQ(calls, (std::vector<std::string>{"userdata-harvest", "userdata-update bob", "userdata-harvest",
                                               "userdata-update carol", "userdata-harvest"}));
    const std::string log = p.error_log();
    EXPECT_TRUE(QueueTest::contains(log, "bob") && QueueTest::contains(log, "cache update failed")) << log;
}

// The global cache builder is a real program here: 141 (its reader went
// away) counts as success, any other failure is the runner's error.
TEST_F(DBTasks, BuildGlobalCacheTakesExit141AsSuccess) {
    struct Case {
        const char* body;
        bool ok;
    };
    // 141 is what a shell reports for SIGPIPE, 128 + 13. Its neighbour 140 shows that the
    // exception covers that one code, and the kill row covers a script ended by a signal instead
    // of an exit status.
    const Case cases[] = {{"exit 0", true}, {"exit 141", true}, {"exit 1", false}, {"exit 140", false},
                          {"kill -TERM $$", false}};
    for (const auto& c : cases) {
        make_script(Scripts::kBuildGlobalCache, c.body);
        if (c.ok)
            EXPECT_NO_THROW(work("build_global_cache")) << c.body;
        else
            EXPECT_THROW(work("build_global_cache"), Orvane::Exception) << c.body;  // the runner's own error
    }
    // With the script gone the program cannot start at all, which has to be an error as well.
    std::filesystem::remove(Scripts::path(Scripts::kBuildGlobalCache));
    EXPECT_THROW(work("build_global_cache"), Orvane::Exception);
}

TEST_F(DBTasks, AddressesMapsAndPoolCallTheirOperations) {
    work("update_domain_ips");
    work("updateuserdomains");
    work("updateuserdomains --force");
    work("rebuildippool");
    // The list is not cleared between the four runs, so this also checks that each makes exactly
    // one call.
    EXPECT_EQ(calls, (std::vector<std::string>{"dip-update", "updateuserdomains", "updateuserdomains --force",
                                               "ippool-rebuild"}));
}

// The production forms run the fixed programs with an argument vector:
// values from the queues arrive as single arguments after "--", however
// they look; a failing program is an error that names it.
TEST_F(DBTasks, ProductionFormsRunTheFixedProgramsWithArgv) {
    // A null pointer brings back the production actions; with the fakes still in place the scripts
    // below would not be run.
    DB::set_actions(nullptr);
    const std::string rec = p.tmp / "argv";
    // Brackets make the word boundaries visible: a script at /s called with "a b" and "c" appends
    // "[/s][a b][c]". The four scripts share one file, and $0 tells their lines apart.
    const std::string record = "for a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done >> " + rec + "; echo >> " + rec;
    for (const char* s : {Scripts::kFtpPasswd, Scripts::kUpdateUserdataCache, Scripts::kUpdateUserDomains,
                          Scripts::kRebuildIpPool})
        make_script(s, record);
    // The blank line between the two entries must not reach the callback, hence two entries below
    // and not three.
    make_script(Scripts::kFtpUpdateQueue, "printf 'bob\\tbob.example\\t192.0.2.1\\n\\ncarol\\n'");
    make_script(Scripts::kUserdataCacheQueue, "printf 'bob\\n'");
    make_script(Scripts::kUpdateDedicatedIps, "echo 'no addresses' >&2; exit 4");

    auto& a = DB::actions();
    std::vector<std::string> entries;
    a.harvest_ftp_queue([&](const std::string& e) { entries.push_back(e); });
    EXPECT_EQ(entries, (std::vector<std::string>{"bob\tbob.example\t192.0.2.1", "carol"}));
    std::vector<std::string> users;
    a.harvest_userdata_cache_queue([&](const std::string& u) { users.push_back(u); });
    EXPECT_EQ(users, std::vector<std::string>{"bob"});
    // The leading dash and the semicolon would matter to an option parser or a shell; the record
    // must show the value as one word after "--".
    a.ftp_passwd_remove("-rf; rm x", "192.0.2.1");
    a.ftp_passwd_create("carol");
    a.update_userdata_cache({"bob", "$(id)"});
    // "--force" is an option itself, so it is passed without a "--" before it.
    a.updateuserdomains({"--force"});
    a.rebuild_ip_pool();
    const auto path = [](const char* s) { return "[" + Scripts::path(s) + "]"; };
    EXPECT_EQ(OrvaneTest::slurp(rec), path(Scripts::kFtpPasswd) + "[--remove][--][-rf; rm x][192.0.2.1]\n" +
                                          path(Scripts::kFtpPasswd) + "[--create][--][carol]\n" +
                                          path(Scripts::kUpdateUserdataCache) + "[--][bob][$(id)]\n" +
                                          path(Scripts::kUpdateUserDomains) + "[--force]\n" +
                                          path(Scripts::kRebuildIpPool) + "\n");

    // The dedicated-address update warns itself and never throws.
    EXPECT_NO_THROW(a.update_dedicated_ips_and_dependencies_or_warn());
    // The text comes from the script's standard error, so the warning has to carry the program's
    // own output.
    EXPECT_TRUE(QueueTest::contains(p.error_log(), "no addresses")) << p.error_log();
    std::filesystem::remove(Scripts::path(Scripts::kRebuildIpPool));
    const std::string err = QueueTest::thrown_text([&] { a.rebuild_ip_pool(); });
    EXPECT_TRUE(QueueTest::contains(err, Scripts::path(Scripts::kRebuildIpPool))) << err;
}
