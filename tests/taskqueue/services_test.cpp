/*
 * Checks the services plug-in one rule at a time: registration, arguments, deferral tags,
 * duplicates, overrides and the work itself. The fixture registers the plug-in once per process
 * and gives each test its own Panel and Recorder. Work runs directly in the test process, so the
 * Recorder ends up with an ordered list of outside calls to compare. The last test puts the
 * production actions back and sends real signals to sleeping processes, with the pid file and the
 * daemon's program placed under the test root.
 */
#include "taskqueue/OvServicesTasks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "QueueTestSupport.hpp"
#include "core/Paths.hpp"
#include "taskqueue/ServerTasks.hpp"

using namespace QueueTest;
using Orvane::TaskQueue;
using Services = Orvane::TaskProcessors::OvServicesTasks;

namespace {

// Records every outside call in order.
class Recorder : public Services::Actions {
public:
    // Directory changes and commands share one list, so a test can see that the "cd" came before
    // the "run".
    std::vector<std::string> calls;
    bool fpm_fails = false;
    void send_hup_vanterd() override { calls.push_back("hup"); }
    void fpm_checked_reload() override {
        // Recorded before the throw, so a failed reload shows up in the list as well.
        calls.push_back("fpm-reload");
        if (fpm_fails) throw Orvane::PlainError("reload failed");
    }
    void change_directory(const std::string& dir) override { calls.push_back("cd " + dir); }
    int checked_system(const TaskQueue::Processor::SystemArgs& a) override {
        std::string line = "run " + a.cmd;
        // Arguments are joined by single blanks, so the list does not show where one argument ends
        // and the next begins.
        for (const auto& x : a.args) line += " " + x;
        calls.push_back(line);
        return 0;
    }
};

// The services plug-in registered, a panel root, and a recorder in place
// of the outside world.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Registration lasts for the whole process, while SetUp runs for each test. The flag is
        // set only after a successful load, because a failed ASSERT_EQ leaves the function first.
        static bool loaded = false;
        if (!loaded) {
            ASSERT_EQ(TaskQueue::PluginManager::load_plugin_by_name(Services::kComponent), true);
            loaded = true;
        }
        Services::set_actions(recorder);
        // make_script() writes through an ofstream, which does not create missing directories.
        std::filesystem::create_directories(Orvane::Paths::under(Orvane::Paths::Root::Product, "scripts"));
    }
    // Null brings back the production actions, so later code cannot write into the Recorder of a
    // finished test.
    void TearDown() override { Services::set_actions(nullptr); }
    void make_script(const std::string& path) {
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), 0755);
    }
    // Tests that compare two tasks pass different ids, so that equal command lines still make
    // separate tasks.
    static Task task(const std::string& line, int id = 1) { return Task({.cmd = line, .id = id}); }
    static TaskQueue::Processor& processor(const std::string& command) {
        return *TaskQueue::get_task_processor(command);
    }
    void work(const std::string& line) {
        Task t = task(line);
        // Calls the child's body without a fork; in a forked child the Recorder would fill a copy
        // that the test never sees. The cast throws std::bad_cast if the processor is not a
        // ChildProcessor.
        dynamic_cast<TaskQueue::ChildProcessor&>(processor(t.command()))._do_child_task(t, &p.logger);
    }

    Panel p;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

}  // namespace

TEST_F(ServicesTest, RegistersItsFourCommandsInOrder) {
    std::vector<std::string> names;
    for (const auto& e : Services::to_register()) names.push_back(e.command);
    EXPECT_EQ(names, (std::vector<std::string>{"startvanterd", "restartsrv", "setupservice", "hupvanterd"}));
    // The plug-in manager has to list the same names in the same order as to_register().
    EXPECT_EQ(TaskQueue::PluginManager::get_plugins_hash()[Services::kComponent], names);
    for (const auto& n : names)
        EXPECT_TRUE(dynamic_cast<TaskQueue::ChildProcessor*>(TaskQueue::get_task_processor(n).get())) << n;
}

TEST_F(ServicesTest, ArgumentChecks) {
    // Only exim and apache_php_fpm get a restart script, so "restartsrv noscript" fails for want
    // of one.
    make_script(Services::restart_script("exim"));
    make_script(Services::restart_script("apache_php_fpm"));
    struct Case {
        const char* line;
        bool valid;
    };
    // startvanterd and hupvanterd take no arguments. restartsrv needs a service with a script and
    // lets further options through. setupservice needs a known service and at least one value
    // after it.
    const Case cases[] = {
        {"startvanterd", true},          {"startvanterd x", false},
        {"hupvanterd", true},            {"hupvanterd now", false},
        {"restartsrv exim", true},       {"restartsrv exim --hard", true},
        {"restartsrv", false},           {"restartsrv noscript", false},
        {"restartsrv ../../bin/sh", false},
        {"restartsrv .", false},
        {"setupservice ftpserver on", true}, {"setupservice ftpserver on disable", true},
        {"setupservice ftpserver", false},   {"setupservice otherserver on", false},
    };
    for (const auto& c : cases) {
        Task t = task(c.line);
        EXPECT_EQ(processor(t.command()).is_valid_args(t), c.valid) << c.line;
    }
    // The queue refuses a restart of a service without a restart script.
    TaskQueue q({.name = "svc", .state_dir = p.dir, .logger = &p.logger});
    EXPECT_THROW(q.queue_task(std::string("restartsrv noscript")), TaskQueue::InvalidTask);
    EXPECT_TRUE(q.queue_task(std::string("restartsrv exim")));
}

TEST_F(ServicesTest, DeferralTags) {
    auto tags = [&](const std::string& line) {
        Task t = task(line);
        return processor(t.command()).deferral_tags(t);
    };
    // Only the number of tags is checked: a restart of apache_php_fpm or httpd_apache carries one
    // more than a restart of exim.
    EXPECT_EQ(tags("restartsrv exim").size(), 1u);
    EXPECT_EQ(tags("restartsrv apache_php_fpm").size(), 2u);
    EXPECT_EQ(tags("restartsrv httpd_apache").size(), 2u);
    EXPECT_EQ(tags("hupvanterd").size(), 1u);
    EXPECT_EQ(tags("startvanterd").size(), 1u);
    EXPECT_EQ(tags("setupservice ftpserver on").size(), 1u);
}

TEST_F(ServicesTest, DuplicatesAndOverrides) {
    auto& start = processor("startvanterd");
    auto& hup = processor("hupvanterd");
    auto& restart = processor("restartsrv");
    Task s1 = task("startvanterd", 1), s2 = task("startvanterd", 2), h1 = task("hupvanterd", 3),
         h2 = task("hupvanterd", 4), rv = task("restartsrv vanterd", 5), rx = task("restartsrv exim", 6);
    // The new task comes first and the older one second: true means that s2 removes the waiting
    // s1.
    EXPECT_TRUE(start.overrides(s2, s1));
    EXPECT_TRUE(start.overrides(s1, h1));
    EXPECT_TRUE(start.overrides(s1, rv));
    EXPECT_FALSE(start.overrides(s1, rx));
    EXPECT_TRUE(hup.overrides(h2, h1));
    // A HUP does not remove a waiting start; it counts as its duplicate instead, as checked below,
    // and is itself dropped.
    EXPECT_FALSE(hup.overrides(h1, s1));
    // A newer HUP both overrides the older one and duplicates it. The scheduler test below shows
    // that replacing wins: the second call still gets an id.
    EXPECT_TRUE(hup.is_dupe(h2, h1));
    EXPECT_TRUE(hup.is_dupe(h1, rv));  // a restart makes a HUP pointless
    EXPECT_TRUE(hup.is_dupe(h1, s1));
    EXPECT_FALSE(hup.is_dupe(h1, rx));
    EXPECT_TRUE(restart.overrides(rv, h1));
    EXPECT_TRUE(restart.overrides(rv, s1));
    EXPECT_FALSE(restart.overrides(rx, h1));
    // The two blanks make no difference, so tasks are compared by their parsed arguments and not
    // by the raw line.
    EXPECT_TRUE(restart.overrides(rx, task("restartsrv  exim", 7)));
}

TEST_F(ServicesTest, ScheduledHupOrStartReplacesTheOlderEntry) {
    TaskQueue::Scheduler::DupeSupport s({.name = "svc", .state_dir = p.dir, .logger = &p.logger});
    // The order matters. The first round leaves one HUP, the first start then removes it, and the
    // second start removes the first, so one entry remains.
    for (const char* line : {"hupvanterd", "startvanterd"}) {
        auto first = s.schedule_task(std::string(line), {{"delay_seconds", 5}});
        auto second = s.schedule_task(std::string(line), {{"delay_seconds", 5}});
        ASSERT_TRUE(first && second) << line;
        EXPECT_NE(*first, *second);
        EXPECT_FALSE(s.is_task_scheduled(*first)) << line;
        EXPECT_TRUE(s.is_task_scheduled(*second)) << line;
    }
    // The start removed the HUP; a HUP behind a scheduled start is refused.
    EXPECT_EQ(s.how_many_scheduled(), 1u);
    EXPECT_EQ(s.schedule_task(std::string("hupvanterd"), Json::object()), std::nullopt);
}

TEST_F(ServicesTest, WorkCallsTheOutsideWorldAsDocumented) {
    const std::string dir = Services::work_directory();
    work("hupvanterd");
    work("startvanterd");
    // An argument given by the caller is passed on to the script, whereas the plain httpd restart
    // below gets --graceful.
    work("restartsrv exim --force");
    work("restartsrv httpd");
    // A successful checked reload is the whole job, with no script run. When the reload throws, as
    // in the next call, the work falls back to the restart script without options.
    work("restartsrv apache_php_fpm");
    recorder->fpm_fails = true;
    work("restartsrv apache_php_fpm");
    work("setupservice ftpserver pure");
    // The trailing "disable" becomes a second run of the same script with --disable-others, after
    // a single change of directory.
    work("setupservice mailserver dove disable");
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{
                                   "hup",
                                   "run " + Services::start_vanterd_command(),
                                   "cd " + dir,
                                   "run " + Services::restart_script("exim") + " --force",
                                   "cd " + dir,
                                   "run " + Services::restart_script("httpd") + " --graceful",
                                   "fpm-reload",
                                   "fpm-reload",
                                   "cd " + dir,
                                   "run " + Services::restart_script("apache_php_fpm"),
                                   "cd " + dir,
                                   "run " + Services::setup_script("ftpserver") + " pure",
                                   "cd " + dir,
                                   "run " + Services::setup_script("mailserver") + " dove",
                                   "run " + Services::setup_script("mailserver") + " --disable-others",
                               }));
    // A service name that is not one node name never reaches a path.
    recorder->calls.clear();
    EXPECT_THROW(work("restartsrv ../../bin/sh"), Orvane::Exception);
    // Not even a "cd" was recorded, so the name is refused before the first outside call.
    EXPECT_TRUE(recorder->calls.empty());
}

namespace {

// Starts `program` with "30" (a sleep); the caller reaps it.
pid_t start_sleeper(const std::string& program) {
    // Both programs get the same argument list, so the processes differ in the file they execute.
    // Until the exec succeeds, the child still runs the test binary.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Waits until `pid` runs `program` (after its exec), at most ten seconds.
bool runs(pid_t pid, const std::string& program) {
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        // The error_code form gives an empty path for a process that cannot be read, which counts
        // as not yet running. canonical() is needed because /proc shows the resolved path: where
        // /bin is a link to /usr/bin, "/bin/sleep" itself would never match.
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
            std::filesystem::canonical(program))
            return true;
        ::usleep(10000);
    }
    return false;
}

int end_of(pid_t pid) {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Gives the signal that really ended the process. If a HUP had already killed it, the SIGKILL
    // changes nothing and SIGHUP is returned; -1 means an ordinary exit.
    return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
}

}  // namespace

// The production HUP reads the daemon's pid file and signals that process
// only when it runs the daemon's program: a pid reused by any other process
// gets nothing, and the error names the stale pid file.
TEST_F(ServicesTest, ProductionHupSignalsOnlyTheDaemonNamedByItsPidFile) {
    Services::set_actions(nullptr);
    const std::string pid_file = Orvane::Paths::under(Orvane::Paths::Root::Run, "vanterd.pid");
    // Only the directory is made, so the first call finds no pid file and has to name the path in
    // its error.
    std::filesystem::create_directories(std::filesystem::path(pid_file).parent_path());
    try {
        Services::actions().send_hup_vanterd();
        FAIL() << "no error without a pid file";
    } catch (const std::exception& e) {
        EXPECT_TRUE(contains(e.what(), pid_file)) << e.what();
    }
    // The real process table under the test root.
    std::filesystem::create_directory_symlink("/proc", Orvane::Paths::root(Orvane::Paths::Root::Proc));
    const std::string daemon_program = Services::daemon_program();
    std::filesystem::create_directories(std::filesystem::path(daemon_program).parent_path());
    // The same program under the daemon's path, so the bystander and the daemon differ by the file
    // they run and not by what they do.
    std::filesystem::copy_file("/bin/sleep", daemon_program);

    pid_t bystander = start_sleeper("/bin/sleep");
    // Before its exec the child would be refused as the test binary, which would not show that
    // /bin/sleep is refused.
    ASSERT_TRUE(runs(bystander, "/bin/sleep"));
    std::ofstream(pid_file) << bystander << "\n";
    try {
        Services::actions().send_hup_vanterd();
        // ADD_FAILURE does not leave the test, unlike FAIL, so the bystander is still killed and
        // reaped below.
        ADD_FAILURE() << "a process that is not the daemon was signalled";
    } catch (const Orvane::PlainError& e) {
        EXPECT_TRUE(contains(e.what(), "stale")) << e.what();
        EXPECT_TRUE(contains(e.what(), pid_file)) << e.what();
    }
    EXPECT_EQ(end_of(bystander), SIGKILL);  // still alive until now: no HUP reached it

    pid_t daemon = start_sleeper(daemon_program);
    ASSERT_TRUE(runs(daemon, daemon_program));
    std::ofstream(pid_file) << daemon << "\n";
    Services::actions().send_hup_vanterd();
    // No other signal is sent here, so the sleeper has to die of the HUP alone. Without it the
    // sleep would end by itself after 30 seconds and fail the check.
    int st = 0;
    ::waitpid(daemon, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << st;

    // A pid that names nobody any more.
    std::ofstream(pid_file) << daemon << "\n";
    // waitpid has already reaped the daemon, so not even a zombie holds this pid.
    EXPECT_THROW(Services::actions().send_hup_vanterd(), Orvane::PlainError);
    // For kill(), 0 and -5 mean process groups and 1 is the init process, so none of them may get
    // through. The last value does not fit in a 32-bit pid.
    for (const char* junk : {"", "abc", "0", "1", "-5", "99999999999"}) {
        std::ofstream(pid_file) << junk;
        EXPECT_THROW(Services::actions().send_hup_vanterd(), Orvane::PlainError) << junk;
    }
}
