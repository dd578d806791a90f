// The plug-in installer's tasks, the server-profile task and the
// feature-service task.
#include "taskqueue/plugins/PluginTasks.hpp"

#include <fstream>

#include "PluginTestSupport.hpp"
#include "config/ServerType.hpp"
#include "taskqueue/plugins/MorrowTasks.hpp"
#include "taskqueue/plugins/Scripts.hpp"
#include "taskqueue/plugins/ServerProfile.hpp"

using namespace PluginTest;
namespace TP = Orvane::TaskProcessors;
namespace Scripts = Orvane::TaskProcessors::Scripts;

namespace {

// Adds the server type to the plug-in fixture. The type is remembered by the process while its
// record lives below the temporary root, so it has to be reset whenever the root or the record
// changes.
class PluginTasks : public PluginsTest {
protected:
    void SetUp() override {
        PluginsTest::SetUp();
        Orvane::Server::Type::reset();
    }
    // Resetting again keeps a type read from this test's root from reaching the next test.
    void TearDown() override {
        PluginsTest::TearDown();
        Orvane::Server::Type::reset();
    }
    // The server's product type, through its record.
    void set_type(const std::string& node_mode) {
        // An empty `node_mode` writes a record without that line, which the profile tests see as
        // “STANDARD”. The stream is a temporary, closed at the end of its statement, so the record
        // is complete on disk before the reset makes the next question read it.
        const std::string file = Orvane::ConfigFiles::server_type_file();
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file) << "products=orvane\n" << (node_mode.empty() ? "" : "node_mode=" + node_mode + "\n");
        Orvane::Server::Type::reset();
    }
    // A script that writes its argv, one "[word]" each, as one line of `rec`.
    static std::string argv_recorder(const std::string& rec, const std::string& then = "") {
        // `then` runs after the line is recorded, so even a call that is made to fail leaves its
        // arguments in `rec`. It also decides the exit status; when empty, the status is that of
        // the last echo.
        return "for a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done >> " + rec + "; echo >> " + rec + "\n" + then;
    }
};

// The server-profile and feature-service plug-ins, with the same set-up.
class ProfileTasks : public PluginTasks {};
// Separate classes give each group its own suite, which is what lets the name
// DuplicatesAndOverrides be used three times in this file.
class FeatureServiceTasks : public PluginTasks {};

}  // namespace

TEST_F(PluginTasks, ArgumentsAndDeferralTags) {
    // The installer tasks want exactly one known plug-in name, so an unknown word, a path and a
    // quoted "veyra;reboot" are all refused. "profile_changed" takes any arguments, and it and
    // "update_morrow_data" carry no deferral tag.
    check_args({
        {"install_plugin veyra", true, 1},
        {"install_plugin monitoring_agent", true, 1},
        {"install_plugin", false, 1},
        {"install_plugin veyra quillbox", false, 1},
        {"install_plugin unknown_thing", false, 1},
        {"install_plugin ../../../tmp/x", false, 1},
        {"install_plugin 'veyra;reboot'", false, 1},
        {"install_veyra_plugin", true, 1},
        {"install_veyra_plugin veyra", false, 1},
        {"uninstall_plugin quillbox", true, 1},
        {"uninstall_plugin", false, 1},
        {"uninstall_plugin -rf", false, 1},
        {"profile_changed", true, 0},
        {"profile_changed anything at all", true, 0},
        {"update_morrow_data", true, 0},
        {"update_morrow_data now", false, 0},
    });
    // Both commands can install the same plug-in, so an equal tag lets one deferral hold back
    // both.
    EXPECT_EQ(tags("install_veyra_plugin"), tags("install_plugin veyra"));
}

TEST_F(PluginTasks, DuplicatesAndOverrides) {
    // "install_veyra_plugin" and "install_plugin veyra" stay separate tasks although they share a
    // tag. Installing and removing the same plug-in do not cancel each other: no row overrides, so
    // both stay queued.
    check_dupes({
        {"install_plugin veyra", "install_plugin veyra", true, false},
        {"install_plugin veyra", "install_plugin quillbox", false, false},
        {"install_plugin veyra", "uninstall_plugin veyra", false, false},
        {"install_veyra_plugin", "install_veyra_plugin", true, false},
        {"install_veyra_plugin", "install_plugin veyra", false, false},
        {"uninstall_plugin veyra", "uninstall_plugin veyra", true, false},
        {"uninstall_plugin veyra", "install_plugin veyra", false, false},
    });
}

TEST_F(ProfileTasks, DuplicatesAndOverrides) {
    // Trailing blanks vanish when the line is split into words, so the second row compares two
    // tasks without arguments; a real argument such as "x" makes them differ.
    check_dupes({
        {"profile_changed", "profile_changed", true, false},
        {"profile_changed", "profile_changed  ", true, false},
        {"profile_changed", "profile_changed x", false, false},
        {"profile_changed", "update_morrow_data", false, false},
    });
}

TEST_F(FeatureServiceTasks, DuplicatesAndOverrides) {
    check_dupes({
        {"update_morrow_data", "update_morrow_data", true, false},
        {"update_morrow_data", "profile_changed", false, false},
    });
}

// An installer failure is a warning: the task is done either way.
TEST_F(PluginTasks, InstallAndUninstallLogFailuresAndSucceed) {
    work("install_plugin quillbox");
    work("uninstall_plugin morrow");
    // This one switch makes both operations fail, as the two log messages checked below show.
    fakes.plugins->install_fails = true;
    EXPECT_NO_THROW(work("install_plugin veyra"));
    EXPECT_NO_THROW(work("uninstall_plugin veyra"));
    EXPECT_EQ(calls, (std::vector<std::string>{"plugin-install quillbox", "plugin-uninstall morrow",
                                               "plugin-install veyra", "plugin-uninstall veyra"}));
    const std::string log = p.error_log();
    EXPECT_TRUE(QueueTest::contains(log, "“veyra” could not be installed")) << log;
    EXPECT_TRUE(QueueTest::contains(log, "“veyra” could not be removed")) << log;
}

// The questions are asked in their order and the first "no" ends the task
// (successfully); only when all allow it is the plug-in installed.
TEST_F(PluginTasks, InstallVeyraOnlyWhereTheServerFitsIt) {
    // The line the fake records when asked about the feature flag; every row expects it first.
    const std::string flag = "flag? no_auto_install_veyra";
    struct Case {
        const char* name;
        bool flag_on;
        const char* node_mode;
        bool role;
        bool installed;
        std::vector<std::string> calls;
    };
    // Each row's list ends at the question that stopped the task. The two node rows stop after the
    // flag because the server type is read from its record and not asked through the fakes, so it
    // leaves no entry. The last row alone reaches "plugin-install veyra".
    const std::vector<Case> cases = {
        {"flag on", true, "", true, false, {flag}},
        {"DNS-only node", false, "DNSONLY", true, false, {flag}},
        {"web node", false, "WEBNODE", true, false, {flag}},
        {"no web server role", false, "", false, false, {flag, "webserver-role?"}},
        {"already installed", false, "", true, true, {flag, "webserver-role?", "plugin-installed? veyra"}},
        {"allowed", false, "", true, false,
         {flag, "webserver-role?", "plugin-installed? veyra", "plugin-install veyra"}},
    };
    for (const auto& c : cases) {
        calls.clear();
        // The fakes and the record outlive a row, so each of these answers is set anew; otherwise
        // the flag of the first row would stop all the later ones.
        fakes.plugins->flags = c.flag_on ? std::set<std::string>{"no_auto_install_veyra"} : std::set<std::string>{};
        fakes.plugins->role_enabled = c.role;
        fakes.plugins->installed = c.installed ? std::set<std::string>{"veyra"} : std::set<std::string>{};
        set_type(c.node_mode);
        EXPECT_NO_THROW(work("install_veyra_plugin")) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
    // The log gathers the output of all rows, so this is asked once after the loop.
    EXPECT_TRUE(QueueTest::contains(p.error_log(), "Installing the “veyra” plug-in.")) << p.error_log();
}

TEST_F(PluginTasks, PluginProductionFormsRunTheInstallerWithArgv) {
    // From here on the production actions run, and what they do is seen through the scripts
    // instead of `calls`.
    TP::PluginTasks::set_actions(nullptr);
    const std::string rec = p.tmp / "argv";
    // The plug-in name is the third argument, after the option and "--". "veyra" exits 0 and
    // "quillbox" exits 1, the two plain answers. Asking whether "morrow" is installed exits 7,
    // while uninstalling "morrow" falls through to the last exit 0.
    make_script(Scripts::kManagePlugins, argv_recorder(rec, "case \"$3\" in veyra) exit 0;; quillbox) exit 1;; esac; "
                                                            "[ \"$1\" = --is-installed ] && exit 7; exit 0"));
    make_script(Scripts::kServerRoles, argv_recorder(rec, "exit 1"));
    auto& a = TP::PluginTasks::actions();
    a.install_plugins("monitoring_agent");
    a.uninstall_plugins("morrow");
    EXPECT_TRUE(a.is_plugin_installed("veyra"));
    EXPECT_FALSE(a.is_plugin_installed("quillbox"));
    // Neither yes nor no: an error naming the program.
    const std::string err = QueueTest::thrown_text([&] { a.is_plugin_installed("morrow"); });
    EXPECT_TRUE(QueueTest::contains(err, Scripts::path(Scripts::kManagePlugins))) << err;
    // The roles script exits 1, which here means "no" and not an error.
    EXPECT_FALSE(a.web_server_role_enabled());
    const std::string m = "[" + Scripts::path(Scripts::kManagePlugins) + "]";
    // Six lines in call order. The question about "morrow" is among them although it threw,
    // because the script records before it exits.
    EXPECT_EQ(OrvaneTest::slurp(rec), m + "[--install][--][monitoring_agent]\n" + m + "[--uninstall][--][morrow]\n" +
                                          m + "[--is-installed][--][veyra]\n" + m + "[--is-installed][--][quillbox]\n" +
                                          m + "[--is-installed][--][morrow]\n" + "[" +
                                          Scripts::path(Scripts::kServerRoles) + "][--is-enabled][--][WebServer]\n");

    // A feature flag is a file of its name; a name that is not one node
    // name is refused.
    EXPECT_FALSE(a.is_feature_enabled("no_auto_install_veyra"));
    std::filesystem::create_directories(Orvane::ConfigFiles::feature_flags_dir());
    std::ofstream(Orvane::ConfigFiles::feature_flags_dir() + "/no_auto_install_veyra");
    EXPECT_TRUE(a.is_feature_enabled("no_auto_install_veyra"));
    // The slashes make this a path and not a file name, so it has to throw instead of answering
    // yes or no.
    EXPECT_THROW(a.is_feature_enabled("../feature_flags/no_auto_install_veyra"), Orvane::Exception);
}

// ---- ServerProfile ----

TEST_F(ProfileTasks, ChangeActivatesOnlyProfilesWithRoles) {
    struct Case {
        const char* node_mode;
        bool roles_fail;
        std::vector<std::string> calls;
        const char* logged;
    };
    // The first two profiles only log their name and ask for no roles. "WEBNODE" reads its
    // optional roles and passes them on to the activation, followed by 1. For "MAILNODE" the
    // reading fails, so nothing is activated, and the task still ends without an error.
    const std::vector<Case> cases = {
        {"", false, {}, "The server profile is “STANDARD”"},
        {"DNSONLY", false, {}, "The server profile is “DNSONLY”"},
        {"WEBNODE", false, {"profile-roles WEBNODE", "profile-activate WEBNODE MailReceive DNS 1"},
         "its log is “activation-log-42”"},
        {"MAILNODE", true, {"profile-roles MAILNODE"}, "could not be read: no such profile"},
    };
    for (const auto& c : cases) {
        calls.clear();
        fakes.profile->roles_fail = c.roles_fail;
        set_type(c.node_mode);
        EXPECT_NO_THROW(work("profile_changed")) << c.node_mode;
        EXPECT_EQ(calls, c.calls) << c.node_mode;
        // The log grows from row to row, so every row looks for a text that no earlier row writes.
        EXPECT_TRUE(QueueTest::contains(p.error_log(), c.logged)) << c.node_mode << "\n" << p.error_log();
    }
}

TEST_F(ProfileTasks, ProductionFormRunsTheProfileProgram) {
    TP::ServerProfile::set_actions(nullptr);
    const std::string rec = p.tmp / "argv";
    // The blank line between the role names must be dropped by the reader. The closing "exit 0" is
    // needed because the last bracket test fails for "--optional-roles" and would otherwise become
    // the exit status.
    make_script(Scripts::kServerProfile,
                argv_recorder(rec, "[ \"$1\" = --optional-roles ] && printf 'MailReceive\\n\\nDNS\\n'; "
                                   "[ \"$1\" = --activate ] && echo log-7; exit 0"));
    auto& a = TP::ServerProfile::actions();
    EXPECT_EQ(a.get_optional_roles_for_profile("WEBNODE"), (std::vector<std::string>{"MailReceive", "DNS"}));
    // The answer is the script's output without its newline. In the record each role follows its
    // own "--optional-role", and the final 1 appears as "--background".
    EXPECT_EQ(a.start_profile_activation("WEBNODE", {"MailReceive", "DNS"}, 1), "log-7");
    const std::string s = "[" + Scripts::path(Scripts::kServerProfile) + "]";
    EXPECT_EQ(OrvaneTest::slurp(rec), s + "[--optional-roles][--][WEBNODE]\n" + s +
                                          "[--activate][WEBNODE][--optional-role][MailReceive][--optional-role][DNS]"
                                          "[--background]\n");
    // Replaces the script, so the next call fails; the error must hold both the program's path and
    // what it wrote to standard error.
    make_script(Scripts::kServerProfile, "echo 'unknown profile' >&2; exit 3");
    const std::string err = QueueTest::thrown_text([&] { a.get_optional_roles_for_profile("WEBNODE"); });
    EXPECT_TRUE(QueueTest::contains(err, Scripts::path(Scripts::kServerProfile)) &&
                QueueTest::contains(err, "unknown profile"))
        << err;
    // Success without any output is still an error for an activation, since there is no identifier
    // to return.
    make_script(Scripts::kServerProfile, "exit 0");
    EXPECT_THROW(a.start_profile_activation("WEBNODE", {}, 1), Orvane::PlainError);  // no log identifier
}

// ---- MorrowTasks ----

TEST_F(FeatureServiceTasks, UpdatePromotesTheStagedConfiguration) {
    // The first run goes through the fake and the later ones through the production action, so the
    // same task is checked on both sides.
    work("update_morrow_data");
    EXPECT_EQ(calls, std::vector<std::string>{"morrow-promote"});
    TP::MorrowTasks::set_actions(nullptr);
    const std::string rec = p.tmp / "argv";
    make_script(Scripts::kMorrowPromote, argv_recorder(rec));
    work("update_morrow_data");
    // The program is run without arguments, so the line holds its path alone.
    EXPECT_EQ(OrvaneTest::slurp(rec), "[" + Scripts::path(Scripts::kMorrowPromote) + "]\n");
    // Unlike an installer failure, which is only logged, a failed promotion leaves the task as an
    // error carrying the program's message.
    make_script(Scripts::kMorrowPromote, "echo 'staged configuration missing' >&2; exit 2");
    const std::string err = QueueTest::thrown_text([&] { work("update_morrow_data"); });
    EXPECT_TRUE(QueueTest::contains(err, "staged configuration missing")) << err;
}
