#include "taskqueue/plugins/Quillbox.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <fstream>

#include "../support/FakeQuillbox.hpp"
#include "PluginTestSupport.hpp"
#include "taskqueue/plugins/Scripts.hpp"

using namespace PluginTest;
using Orvane::Json;
using QB = Orvane::TaskProcessors::Quillbox;
namespace Scripts = Orvane::TaskProcessors::Scripts;

namespace {

// Relies on PluginsTest for check_args, check_dupes, work, `calls`, `fakes` and the temporary tree
// `p`. log_dir() asks the configuration on each use, so the tests build their paths from the same
// directory that the task code is given.
class QuillboxTasks : public PluginsTest {
protected:
    static std::string log_dir() { return Orvane::ConfigFiles::quillbox_install_log_dir(); }
};

}  // namespace

// Every user, domain and instance id is checked before the task is queued;
// a log file may only be a file directly inside the installer's log
// directory.
TEST_F(QuillboxTasks, ArgumentsAreCheckedAtQueueTime) {
    const std::string log = log_dir() + "/bob-1.log";
    // The flag says whether the queue accepts the line. Several paths sit close to the allowed
    // directory on purpose: log_dir() + "x/a.log" begins with the same characters but lies in a
    // sibling directory, so a bare prefix comparison would let it in, and the path ending in "/"
    // has no file name. The id 99999999999999999999 does not fit in 64 bits, and "-rf" as a user
    // could be read as an option.
    check_args({
        {"quillbox_install_on_domain bob bob.example", true, 1},
        {"quillbox_install_on_domain bob bob.example " + log, true, 1},
        {"quillbox_install_on_domain bob", false, 1},
        {"quillbox_install_on_domain bob bob.example " + log + " extra", false, 1},
        {"quillbox_install_on_domain Bob! bob.example", false, 1},
        {"quillbox_install_on_domain ../root bob.example", false, 1},
        {"quillbox_install_on_domain bob ../../etc", false, 1},
        {"quillbox_install_on_domain bob bob.example /etc/passwd", false, 1},
        {"quillbox_install_on_domain bob bob.example " + log_dir() + "/../error_log", false, 1},
        {"quillbox_install_on_domain bob bob.example " + log_dir() + "/sub/x.log", false, 1},
        {"quillbox_install_on_domain bob bob.example " + log_dir() + "/", false, 1},
        {"quillbox_install_on_domain bob bob.example " + log_dir() + "/..", false, 1},
        {"quillbox_install_on_domain bob bob.example " + log_dir() + "x/a.log", false, 1},
        {"quillbox_install_on_domain bob bob.example relative.log", false, 1},
        {"quillbox_remove_from_domain bob bob.example", true, 1},
        {"quillbox_remove_from_domain bob", false, 1},
        {"quillbox_remove_from_domain bob bob_example", false, 1},
        {"quillbox_remove_from_domain -rf bob.example", false, 1},
        {"quillbox_remove_instance bob 12", true, 1},
        {"quillbox_remove_instance bob 0", false, 1},
        {"quillbox_remove_instance bob -1", false, 1},
        {"quillbox_remove_instance bob 12a", false, 1},
        {"quillbox_remove_instance bob 99999999999999999999", false, 1},
        {"quillbox_remove_instance bob", false, 1},
        {"quillbox_remove_instance $(id) 12", false, 1},
        {"quillbox_clear_cache bob 12", true, 1},
        {"quillbox_clear_cache bob 12 object", true, 1},
        {"quillbox_clear_cache bob 12 object more", false, 1},
        {"quillbox_clear_cache bob bob.example", false, 1},
        {"quillbox_clear_cache bob", false, 1},
    });
}

TEST_F(QuillboxTasks, DuplicatesAndOverrides) {
    // The first flag is true exactly where both lines are the same; the second, for overriding, is
    // false in every row. An install therefore does not cancel a waiting remove of the same
    // domain, or the reverse: both stay queued. Clearing "object" and clearing with no type also
    // count as different work.
    check_dupes({
        {"quillbox_install_on_domain bob bob.example", "quillbox_install_on_domain bob bob.example", true, false},
        {"quillbox_install_on_domain bob bob.example", "quillbox_install_on_domain bob other.example", false, false},
        {"quillbox_install_on_domain bob bob.example", "quillbox_remove_from_domain bob bob.example", false, false},
        {"quillbox_remove_from_domain bob bob.example", "quillbox_install_on_domain bob bob.example", false, false},
        {"quillbox_remove_from_domain bob bob.example", "quillbox_remove_from_domain bob bob.example", true, false},
        {"quillbox_remove_instance bob 3", "quillbox_remove_instance bob 3", true, false},
        {"quillbox_remove_instance bob 3", "quillbox_remove_instance bob 4", false, false},
        {"quillbox_clear_cache bob 3 object", "quillbox_clear_cache bob 3 object", true, false},
        {"quillbox_clear_cache bob 3 object", "quillbox_clear_cache bob 3", false, false},
    });
}

TEST_F(QuillboxTasks, WorkBuildsTheInstallerForItsArguments) {
    // The directory has to exist before the second task, which opens its log file there.
    std::filesystem::create_directories(log_dir());
    const std::string log = log_dir() + "/bob-1.log";
    work("quillbox_install_on_domain bob bob.example");
    work("quillbox_install_on_domain bob bob.example " + log);
    work("quillbox_remove_from_domain bob bob.example", false);  // the logger may be absent
    work("quillbox_remove_instance bob 12");
    work("quillbox_clear_cache bob 12 object");
    work("quillbox_clear_cache bob 12");
    // Six tasks give seven entries, because the install with a log file adds a quillbox-log line.
    // That line stands before its quillbox-install line, which fixes the order: the log is opened
    // first, then the installer runs. A cache task without a type passes an empty one.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "quillbox-install bob domain=bob.example",
                         "quillbox-log bob domain=bob.example " + log,
                         "quillbox-install bob domain=bob.example",
                         "quillbox-remove bob domain=bob.example (no logger)",
                         "quillbox-remove bob id=12",
                         "quillbox-clear-cache bob 12 type=object",
                         "quillbox-clear-cache bob 12 type=",
                     }));
    // The event stream went into the log file, which only root can read.
    EXPECT_EQ(OrvaneTest::slurp(log), "event: install bob domain=bob.example\n");
    EXPECT_EQ(QueueTest::mode_of(log), 0600u);

    // A failed install fails the task rather than passing as done.
    fakes.quillbox->install_result = false;
    // Kept until after `calls` has been compared, since the fake goes on reporting failure from
    // here.
    EXPECT_THROW(work("quillbox_install_on_domain bob bob.example"), Orvane::PlainError);
}

// A task that reached the queue file some other way is checked again before
// its values reach the installer or the tool.
TEST_F(QuillboxTasks, WorkRefusesWhatTheQueueWouldRefuse) {
    // These lines go straight to work() without passing the queue's own check. Each breaks a
    // different rule: a negative id, a user with a path in it, a domain that is a path, and a log
    // file outside the log directory.
    for (const char* line : {"quillbox_remove_instance bob -1", "quillbox_clear_cache ../x 3",
                             "quillbox_remove_from_domain bob /etc", "quillbox_install_on_domain bob b.example /tmp/x"}) {
        const std::string err = QueueTest::thrown_text([&] { work(line); });
        EXPECT_TRUE(QueueTest::contains(err, "Invalid arguments for the task")) << line << ": " << err;
    }
    EXPECT_TRUE(calls.empty());
}

// Whatever is planted at the log path (a link to a file root must not
// write, a FIFO that would hold the task, a directory) is refused before
// the installer runs, and nothing outside the directory changes.
TEST_F(QuillboxTasks, LogFileIsNeverFollowedOrBlockedOn) {
    std::filesystem::create_directories(log_dir());
    const std::string victim = p.tmp / "victim";
    std::ofstream(victim) << "keep\n";
    const std::string link = log_dir() + "/link.log", fifo = log_dir() + "/fifo.log", dir = log_dir() + "/dir.log";
    std::filesystem::create_symlink(victim, link);
    // Opening a FIFO for writing normally waits until a reader appears, and there is none here, so
    // code that simply opened the path would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir);
    for (const auto& path : {link, fifo, dir}) {
        const std::string err = QueueTest::thrown_text([&] { work("quillbox_install_on_domain bob bob.example " + path); });
        EXPECT_TRUE(QueueTest::contains(err, path)) << err;
    }
    // Neither a quillbox-log nor a quillbox-install entry may appear, so the refusal comes before
    // any action is called.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(OrvaneTest::slurp(victim), "keep\n");

    // As root, a log directory that others may change is not trusted.
    if (::geteuid() == 0) {
        ::chmod(log_dir().c_str(), 0777);
        // The file name a.log is valid and nothing exists there yet, so the mode of the directory
        // is the one thing left to refuse. The file must not have been created by the time the
        // error is raised.
        const std::string err =
            QueueTest::thrown_text([&] { work("quillbox_install_on_domain bob bob.example " + log_dir() + "/a.log"); });
        EXPECT_TRUE(QueueTest::contains(err, log_dir())) << err;
        EXPECT_FALSE(QueueTest::exists(log_dir() + "/a.log"));
    }
}

// The production installer runs the fixed program with an argument vector;
// with a log file its output goes there, not to the task's log.
TEST_F(QuillboxTasks, ProductionInstallerRunsTheFixedProgram) {
    // Takes the recording fake away, so work() reaches the production installer and the evidence
    // is in the script's own record, not in `calls`.
    QB::set_actions(nullptr);
    const std::string rec = p.tmp / "argv";
    // The script appends one line per run with $0 and every argument in its own brackets, so a
    // split or joined argument would show. It writes one line to stdout and one to stderr, and
    // exits with 5 when an argument contains "fail", as fail.example does.
    make_script(Scripts::kQuillboxInstall, "for a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done >> " + rec +
                                               "; echo >> " + rec + "\necho 'data: step 1'; echo 'data: warn' >&2\n"
                                               "case \"$*\" in *fail*) exit 5;; esac; exit 0");
    std::filesystem::create_directories(log_dir());
    const std::string log = log_dir() + "/bob.log";
    work("quillbox_install_on_domain bob bob.example " + log);
    work("quillbox_remove_from_domain bob bob.example");
    work("quillbox_remove_instance bob 9");
    EXPECT_THROW(work("quillbox_install_on_domain bob fail.example", false), Orvane::PlainError);
    // Without a log file the program's output is the one clue to a failure, so the error has to
    // carry its stderr text as well as its path.
    const std::string err = QueueTest::thrown_text([&] { work("quillbox_remove_from_domain bob fail.example"); });
    EXPECT_TRUE(QueueTest::contains(err, Scripts::path(Scripts::kQuillboxInstall)) &&
                QueueTest::contains(err, "data: warn"))
        << err;
    const std::string s = "[" + Scripts::path(Scripts::kQuillboxInstall) + "]";
    // Failed runs are recorded too, which gives five lines for five tasks. The first task's log
    // path is missing from its arguments: the caller handles the log and the program is not told
    // of it.
    EXPECT_EQ(OrvaneTest::slurp(rec), s + "[--install][--user][bob][--domain][bob.example]\n" + s +
                                          "[--remove][--user][bob][--domain][bob.example]\n" + s +
                                          "[--remove][--user][bob][--instance-id][9]\n" + s +
                                          "[--install][--user][bob][--domain][fail.example]\n" + s +
                                          "[--remove][--user][bob][--domain][fail.example]\n");
    // Both streams of the first run are here, once. The four later runs had no log file and added
    // nothing.
    EXPECT_EQ(OrvaneTest::slurp(log), "data: step 1\ndata: warn\n");
}

// The production cache clearing goes through the management tool's client,
// which runs the tool as the instance's owner, not as root.
TEST_F(QuillboxTasks, ProductionClearCacheRunsTheToolAsTheAccount) {
    QB::set_actions(nullptr);
    // The client acts only on instances the account owns.
    const std::string dir = Orvane::ConfigFiles::userdata_dir() + "/nobody";
    std::filesystem::create_directories(dir);
    // Gives the account instances 7, 8 and 9, the ids used below. The account is "nobody" because
    // the tool is run under that name and the system has to know it.
    std::ofstream(dir + "/main") << "main_domain: a.example\n"
                                    "quillboxids:\n  a.example: '7'\n  b.example: '8'\n  c.example: '9'\n";
    // One reply for each run, in order. The third has cli_status 0 with a message, which has to
    // turn into a task failure that carries the message.
    OrvaneTest::FakeQuillbox tool(Json::array({Json{{"json", Json::object()}}, Json{{"json", Json::object()}},
                                               Json{{"json", {{"cli_status", 0}, {"cli_msg", "no such instance"}}}}}));
    work("quillbox_clear_cache nobody 7 object");
    work("quillbox_clear_cache nobody 8");
    const std::string err = QueueTest::thrown_text([&] { work("quillbox_clear_cache nobody 9 object"); });
    EXPECT_TRUE(QueueTest::contains(err, "no such instance")) << err;
    auto runs = tool.records();
    ASSERT_EQ(runs.size(), 3u);
    // The type "object" becomes the option -only-object; with no type, as in the next run, the
    // option is left out altogether.
    EXPECT_EQ(runs[0]["argv"], Json::array({"--clear-cache", "-format", "json", "-instance-id", "7", "-only-object"}));
    EXPECT_EQ(runs[1]["argv"], Json::array({"--clear-cache", "-format", "json", "-instance-id", "8"}));
    // Changing to another user needs root, so the effective uid is compared just in that case.
    if (::geteuid() == 0) {
        struct passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        for (const auto& r : runs) EXPECT_EQ(r["euid"], nobody->pw_uid);
    }
}
