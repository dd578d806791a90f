// The WordPress command-line wrapper against the fake interpreter: what each
// operation sends (argv, directory, user, environment, standard input), how
// the answers become responses, and what is refused before anything runs.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WPTestSupport.hpp"
#include "core/Exception.hpp"
#include "notify/Notify.hpp"
#include "wptool/PluginsCache.hpp"

namespace {

using Orvane::Json;
using Orvane::Binaries::WP;
using Strings = std::vector<std::string>;

// Tests script the fake's output with answers(), run an operation on an object from wp(), and read
// back what was recorded: calls() gives the full record of each run, tool_args() only the
// arguments after the tool's path. Records pile up until clear_calls(), so a test that counts runs
// in several steps clears them in between.
class WPCli : public WPTest::Fixture {};

TEST_F(WPCli, TheToolRunsInTheSiteAsItsOwnerWithTheInterpreterOptions) {
    WP w = wp();
    auto r = w.set_option("blogname", "My -- blog");
    ASSERT_TRUE(r.success()) << r.error();
    auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    // The order matters: PHP takes options for itself only before the script path, and passes what
    // follows to the script. With display_errors=stderr, PHP's own messages stay out of standard
    // output, where the answers are parsed.
    EXPECT_EQ(c[0]["argv"], (Strings{fake_php.path(), "-d", "display_errors=stderr", "-dmemory_limit=512M", wp_binary,
                                     "option", "update", "blogname"}));
    // The value travels on standard input: it can never become an option.
    EXPECT_EQ(c[0]["stdin"], "My -- blog");
    EXPECT_EQ(c[0]["cwd"], site);
    // Real and effective ids are checked separately, because a process that changed only its
    // effective ids would still hold its old real ones.
    for (const char* id : {"uid", "euid", "gid", "egid"}) EXPECT_EQ(c[0][id], WPTest::kNobody) << id;
    const Json& env = c[0]["env"];
    EXPECT_EQ(env["WP_CLI_PHP"], fake_php.path());
    // The same interpreter options again, here joined by spaces into one string, as an environment
    // variable cannot hold a list.
    EXPECT_EQ(env["WP_CLI_PHP_ARGS"], "-d display_errors=stderr -dmemory_limit=512M");
    EXPECT_EQ(env["WP_CLI_DISABLE_AUTO_CHECK_UPDATE"], "1");
    // USER and HOME have to belong to the account the run switched to, otherwise the tool would
    // look for its files in the caller's home.
    EXPECT_EQ(env["USER"], "nobody");
    EXPECT_EQ(env["HOME"], "/nonexistent");
}

// One row of the command table. The expected value is a list of runs, not a single command,
// because an operation such as switch_language starts the tool twice.
struct OpCase {
    const char* name;
    std::function<void(WP&)> op;
    std::vector<Strings> want;  // tool arguments of each run, in order
};

TEST_F(WPCli, EveryOperationSendsItsCommand) {
    // One answer with an empty match list serves whichever command runs. It carries a success line
    // because the checked operations count a run without one as failed. The responses are mostly
    // ignored here, so it does not matter that this text is not JSON.
    answers(Json::array({Json{{"match", Json::array()}, {"stdout", "Success: done\n"}}}));
    // The rows also fix where the JSON option goes: directly after the first word, even when the
    // command has more words, as in "user --format=json application-password list". Values that
    // belong to a flag are joined to it with "=", so they stay one argument.
    const std::vector<OpCase> cases = {
        {"set_rewrite_structure", [](WP& w) { w.set_rewrite_structure(); },
         {{"rewrite", "structure", "/%postname%/"}}},
        {"search_replace", [](WP& w) { w.search_replace("http://a", "https://b", {"--all-tables"}); },
         {{"search-replace", "http://a", "https://b", "--all-tables"}}},
        {"install_theme", [](WP& w) { w.install_theme("astra", true); }, {{"theme", "install", "--activate", "astra"}}},
        {"get_theme_path", [](WP& w) { w.get_theme_path(); }, {{"theme", "path"}}},
        {"theme_delete", [](WP& w) { w.theme_delete("old"); }, {{"theme", "delete", "old"}}},
        {"update_theme", [](WP& w) { w.update_theme("astra"); }, {{"theme", "update", "astra"}}},
        {"update_all_themes", [](WP& w) { w.update_all_themes(); }, {{"theme", "update", "--all"}}},
        {"update_all_plugins", [](WP& w) { w.update_all_plugins(); }, {{"plugin", "update", "--all"}}},
        {"enable_autoupdate_all_plugins", [](WP& w) { w.enable_autoupdate_all_plugins(); },
         {{"plugin", "auto-updates", "enable", "--all"}}},
        {"set_autoupdate_theme", [](WP& w) { w.set_autoupdate_theme("astra", false); },
         {{"theme", "auto-updates", "disable", "astra"}}},
        {"set_autoupdate_plugin", [](WP& w) { w.set_autoupdate_plugin("akismet", true); },
         {{"plugin", "auto-updates", "enable", "akismet"}}},
        {"get_config_list", [](WP& w) { w.get_config_list(); }, {{"config", "--format=json", "list"}}},
        {"config_set", [](WP& w) { w.config_set({"WP_DEBUG", "false", "--raw"}); },
         {{"config", "set", "WP_DEBUG", "false", "--raw"}}},
        {"disable_clpro_banner", [](WP& w) { w.disable_clpro_banner(); },
         {{"config", "set", "CLSOP_DISABLE_BANNER", "true", "--raw"}}},
        {"get_info", [](WP& w) { w.get_info(); }, {{"cli", "--format=json", "info"}}},
        {"update_plugin", [](WP& w) { w.update_plugin({"a", "b"}); }, {{"plugin", "update", "a", "b"}}},
        {"plugin_activate", [](WP& w) { w.plugin_activate({"a"}); }, {{"plugin", "activate", "a"}}},
        {"plugin_deactivate", [](WP& w) { w.plugin_deactivate({"a"}); }, {{"plugin", "deactivate", "a"}}},
        {"plugin_delete", [](WP& w) { w.plugin_delete({"a", "b"}); }, {{"plugin", "delete", "a", "b"}}},
        {"plugin_is_installed", [](WP& w) { EXPECT_TRUE(w.plugin_is_installed("a")); }, {{"plugin", "is-installed", "a"}}},
        {"plugin_is_active", [](WP& w) { EXPECT_TRUE(w.plugin_is_active("a")); }, {{"plugin", "is-active", "a"}}},
        {"plugin_install_and_activate", [](WP& w) { w.plugin_install_and_activate({"a", "b"}); },
         {{"plugin", "install", "a", "b", "--activate"}}},
        {"plugin_install", [](WP& w) { w.plugin_install(false, {"a"}); }, {{"plugin", "install", "a"}}},
        {"get_plugin_list", [](WP& w) { w.get_plugin_list(); },
         {{"plugin", "--format=json", "list", "--fields=name,title,status,update,version,file"}}},
        {"user_list", [](WP& w) { w.user_list({.fields = {"ID", "user_login"}, .role = "editor"}); },
         {{"user", "--format=json", "list", "--fields=ID,user_login", "--role=editor"}}},
        {"user_get_main_admin", [](WP& w) { w.user_get_main_admin(); },
         {{"user", "--format=json", "list", "--role=administrator"}}},
        {"switch_language", [](WP& w) { w.switch_language("de_DE"); },
         {{"language", "core", "install", "de_DE"}, {"site", "switch-language", "de_DE"}}},
        {"user_delete", [](WP& w) { w.user_delete("12", "1"); }, {{"user", "delete", "12", "--yes", "--reassign=1"}}},
        {"user_update", [](WP& w) { w.user_update("12", {.role = "author", .display_name = "Ann"}); },
         {{"user", "update", "12", "--role=author", "--display_name=Ann"}}},
        {"maintenance_mode_deactivate", [](WP& w) { w.maintenance_mode_deactivate(); },
         {{"maintenance-mode", "deactivate"}}},
        {"get_db_size_bytes", [](WP& w) { w.get_db_size_bytes(); }, {{"db", "--format=json", "size"}}},
        {"get_theme_autoupdate_config", [](WP& w) { w.get_theme_autoupdate_config(); },
         {{"theme", "auto-updates", "status", "--all", "--fields=name,status"}}},
        {"get_option_list", [](WP& w) { w.get_option_list(); },
         {{"option", "list", "--fields=option_name,option_value"}}},
        {"get_application_uuid", [](WP& w) { w.get_application_uuid("admin", "panel"); },
         {{"user", "--format=json", "application-password", "list", "admin", "--name=panel", "--fields=uuid"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_calls();
        // Each row needs its own object. A plain call such as get_theme_path switches the JSON
        // format off for the object it ran on, and a shared object would carry that into the rows
        // after it.
        WP w = wp();
        c.op(w);
        // The whole list is compared, so an extra run, a missing one or a changed order fails as
        // well as a wrong argument.
        EXPECT_EQ(tool_args(), c.want) << c.name;
        for (const Json& call : calls()) EXPECT_EQ(call["uid"], WPTest::kNobody) << c.name;
    }
}

// The format setting is state of the object, not of the single call: the same "core version" goes
// out without the option on the object that ran get_theme_path, and with it on a new one. Code
// that needs JSON after such a call must take a fresh object.
TEST_F(WPCli, APlainCallLeavesTheObjectWithoutTheJsonFormat) {
    WP w = wp();
    w.get_theme_path();
    w.call({"core", "version"});
    // The last record is the one to compare, since get_theme_path has already left a run of its
    // own.
    EXPECT_EQ(tool_args().back(), (Strings{"core", "version"}));
    WP fresh = wp();
    fresh.call({"core", "version"});
    EXPECT_EQ(tool_args().back(), (Strings{"core", "--format=json", "version"}));
}

// One scripted answer and the response it must become. Besides "" for success, the error text
// "exit" is a marker: it stands for the description of the exit status, which is compared with
// terse_autopsy() instead of fixed words.
struct AnswerCase {
    const char* name;
    Json answer;  // stdout, stderr, exit
    std::function<WP::Response(WP&)> op;
    std::string error;  // "" for success
    Json data;          // null: not checked
};

// A zero exit is not enough for success: an "Error:" line on standard error fails the run too.
// Checked operations such as install_theme also need a "Success:" line, and user_create needs a
// numeric id and an empty standard error.
TEST_F(WPCli, AnswersBecomeResponses) {
    // The error text differs by case. A failed call gives standard output followed by standard
    // error, so "out" and "Error: broken" both appear, while set_option gives standard error alone
    // and drops "noise". Failures that only mean nothing had to change get a sentence of their
    // own, but they still count as errors.
    const std::vector<AnswerCase> cases = {
        {"JSON after blank lines", {{"stdout", "\n  \n\n[{\"a\":1}]\n"}}, [](WP& w) { return w.call({"x"}); }, "",
         Json::array({{{"a", 1}}})},
        {"JSON scalar gives no data", {{"stdout", "42\n"}}, [](WP& w) { return w.call({"x"}); }, "", Json()},
        {"failed run: its output", {{"stdout", "out\n"}, {"stderr", "Error: broken\n"}, {"exit", 1}},
         [](WP& w) { return w.call({"x"}); }, "out\nError: broken\n", Json()},
        {"failed run without output: the exit", {{"exit", 3}}, [](WP& w) { return w.call({"x"}); }, "exit", Json()},
        {"exit 0 with an error on stderr", {{"stdout", "[]"}, {"stderr", "Error: late\n"}},
         [](WP& w) { return w.call({"x"}); }, "Error: late\n", Json()},
        {"checked without a success line", {{"stdout", "Installing...\n"}},
         [](WP& w) { return w.install_theme("astra"); }, "Installing...\n", Json()},
        {"checked with a success line", {{"stdout", "Installing...\nSuccess: Installed 1 of 1 themes.\n"}},
         [](WP& w) { return w.install_theme("astra"); }, "", Json()},
        {"no themes updated", {{"stderr", "Error: No themes updated.\n"}, {"exit", 1}},
         [](WP& w) { return w.update_all_themes(); }, "No theme needed an update.", Json()},
        {"no plugins updated", {{"stderr", "Error: No plugins updated.\n"}, {"exit", 1}},
         [](WP& w) { return w.update_all_plugins(); }, "No plugin needed an update.", Json()},
        {"auto-updates unchanged", {{"stderr", "Warning: Auto-updates already enabled for plugin a.\n"}, {"exit", 1}},
         [](WP& w) { return w.set_autoupdate_plugin("a", true); }, "The automatic updates already had that setting.",
         Json()},
        {"option update fails: its stderr", {{"stdout", "noise\n"}, {"stderr", "Error: Could not update.\n"}, {"exit", 1}},
         [](WP& w) { return w.set_option("k", "v"); }, "Error: Could not update.\n", Json()},
        {"user created", {{"stdout", "15\n"}}, [](WP& w) { return w.user_create("ann", "ann@example.org"); }, "",
         Json{{"id", 15}}},
        {"user create without an id", {{"stdout", "oops\n"}},
         [](WP& w) { return w.user_create("ann", "ann@example.org"); }, "The user was not created: the tool gave no user id.",
         Json()},
        {"user create with a warning", {{"stdout", "15\n"}, {"stderr", "Warning: weak.\n"}},
         [](WP& w) { return w.user_create("ann", "ann@example.org"); }, "15\nWarning: weak.\n", Json()},
    };
    for (const auto& c : cases) {
        // The answer names no match, so it serves whatever command the row's operation sends.
        answers(Json::array({c.answer}));
        WP w = wp();
        WP::Response r = c.op(w);
        if (c.error.empty()) {
            EXPECT_TRUE(r.success()) << c.name << ": " << r.error();
        } else if (c.error == "exit") {
            EXPECT_FALSE(r.success()) << c.name;
            // A run that fails silently, here with exit 3, must still give a non-empty error, as
            // an empty one means success. The description of the exit status takes that place.
            EXPECT_EQ(r.error(), r.terse_autopsy()) << c.name;
            EXPECT_NE(r.CHILD_ERROR(), 0) << c.name;
        } else {
            // The comparison is exact and includes the final newline, so the tool's text has to
            // arrive untrimmed.
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
        // The outer check matters because many rows expect no particular data, and a null there
        // must not be compared.
        if (!c.data.is_null()) {
            EXPECT_EQ(r.data(), c.data) << c.name;
        }
    }
}

// One raw output with its exit status, shared by the table parser and the key and value parser
// below.
struct ParseCase {
    const char* name;
    std::string out;
    int exit;
    std::string error;  // "" for success
    Json data;
};

// Both parsers return an object keyed by the first column. An output that is not a table is an
// error that repeats the output, whereas "No themes installed." is a valid, empty result.
TEST_F(WPCli, TablesAndKeyValueListsAreParsed) {
    // In the first row, "old" ends in a tab, so its version is an empty string, whereas "lone" has
    // no further cells and gets null for each. The blank line ends the table, which is why the row
    // "ignored" does not appear in the result.
    const std::vector<ParseCase> tables = {
        {"rows by first column", "name\tstatus\tversion\nastra\tactive\t4.1\nold\tinactive\t\n\nignored\tx\ty\n", 0, "",
         {{"astra", {{"status", "active"}, {"version", "4.1"}}}, {"old", {{"status", "inactive"}, {"version", ""}}}}},
        {"short row", "name\tstatus\tversion\nlone\n", 0, "", {{"lone", {{"status", nullptr}, {"version", nullptr}}}}},
        {"nothing installed", "No themes installed.\n", 0, "", Json::object()},
        {"header without rows", "name\tstatus\n", 0, "The command did not give a table: name\tstatus\n", Json()},
        {"one column", "name\nastra\n", 0, "The command did not give a table: name\nastra\n", Json()},
        {"failed run", "boom\n", 1, "boom\n", Json()},
    };
    for (const auto& c : tables) {
        answers(Json::array({Json{{"stdout", c.out}, {"exit", c.exit}}}));
        WP w = wp();
        auto r = w.call_table_response({"theme", "list"});
        // error() is empty on success, so this one comparison covers both the good and the failing
        // rows.
        EXPECT_EQ(r.error(), c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(r.data(), c.data) << c.name;
        }
    }
    // The first line is taken as the header and does not become a key. "enabled" turns into 1 and
    // "disabled" into 0, while another word such as "maybe" is kept as it is. A line with an empty
    // key is skipped, and "d", which has no value, gets null. Exactly two columns are accepted.
    const std::vector<ParseCase> lists = {
        {"on and off words", "name\tstatus\na\tenabled\nb\tdisabled\nc\tmaybe\n\tskipped\nd\n", 0, "",
         {{"a", 1}, {"b", 0}, {"c", "maybe"}, {"d", nullptr}}},
        {"nothing installed", "No plugins installed.\n", 0, "", Json::object()},
        {"no lines", "", 0, "The command gave no output where a list was expected.", Json()},
        {"three columns", "a\tb\tc\n1\t2\t3\n", 0, "The command did not give a table: a\tb\tc\n1\t2\t3\n", Json()},
    };
    for (const auto& c : lists) {
        answers(Json::array({Json{{"stdout", c.out}, {"exit", c.exit}}}));
        WP w = wp();
        auto r = w.call_keyvalue_response({"plugin", "auto-updates", "status"});
        EXPECT_EQ(r.error(), c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(r.data(), c.data) << c.name;
        }
    }
}

// Refusal means an exception and no recorded run, not an error response. The checks therefore have
// to come before the process is started, also in operations that take several values.
TEST_F(WPCli, ValuesThatCouldBecomeOptionsOrPathsAreRefusedBeforeAnythingRuns) {
    // One bad entry refuses the whole list: with "ok" and "--url=evil", the first plugin is not
    // installed either. In config_set the trailing "--raw" is allowed, but a value that looks like
    // an option is not. A password may hold no line break, because it is sent as one line of
    // standard input and the rest would be read as further input.
    const std::vector<std::pair<const char*, std::function<void(WP&)>>> cases = {
        {"theme slug with a dash", [](WP& w) { w.install_theme("--exec=x"); }},
        {"theme slug with a slash", [](WP& w) { w.install_theme("a/b"); }},
        {"theme slug with dots", [](WP& w) { w.install_theme(".."); }},
        {"theme name to delete", [](WP& w) { w.theme_delete("../x"); }},
        {"plugin with a dash", [](WP& w) { w.plugin_install(true, {"ok", "--url=evil"}); }},
        {"plugin with a slash", [](WP& w) { w.plugin_delete({"a/b.php"}); }},
        {"no plugins", [](WP& w) { w.plugin_activate({}); }},
        {"option name", [](WP& w) { w.set_option("--path=/", "v"); }},
        {"search text", [](WP& w) { w.search_replace("--dry-run", "x"); }},
        {"language", [](WP& w) { w.switch_language("../../x"); }},
        {"user login", [](WP& w) { w.user_create("--role=administrator", "a@b"); }},
        {"user to delete", [](WP& w) { w.user_delete("-1"); }},
        {"role", [](WP& w) { w.user_list({.role = "Administrator"}); }},
        {"role of a new user", [](WP& w) { w.user_create("ann", "a@b", {.role = "root"}); }},
        {"password with a line break", [](WP& w) { w.user_create("ann", "a@b", {.user_pass = "x\n--role=administrator"}); }},
        {"application login", [](WP& w) { w.get_application_password("--all", "panel"); }},
        {"configuration value", [](WP& w) { w.config_set({"WP_DEBUG", "--exec=1", "--raw"}); }},
        {"set_theme option", [](WP& w) { w.set_theme("astra", {{"zeta", 1}, {"clear_cache", 0}, {"alpha", 1}}); }},
    };
    for (const auto& [name, op] : cases) {
        clear_calls();
        WP w = wp();
        EXPECT_THROW(op(w), Orvane::Exception) << name;
        // The exception alone would not prove enough, since it could also come after a run. The
        // empty record shows that nothing was started.
        EXPECT_TRUE(calls().empty()) << name;
    }
    WP w = wp();
    try {
        // Unknown options are reported together and sorted: zeta is given before alpha, yet the
        // message must read "alpha, zeta". The known clear_cache is not listed.
        w.set_theme("astra", {{"zeta", 1}, {"alpha", 1}, {"clear_cache", 0}});
        ADD_FAILURE() << "no exception";
    } catch (const Orvane::Exception& e) {
        EXPECT_NE(e.to_string().find("alpha, zeta"), std::string::npos) << e.to_string();
    }
}

// set_theme installs and activates the theme, deletes the others and then drops the cached plugin
// list of the instance. The sections below break one step at a time and check what still happens.
TEST_F(WPCli, SetThemeInstallsRemovesTheOthersAndClearsThePluginCache) {
    namespace QI = Orvane::Quillbox::Instance;
    // The number is the id of the instance that the fixture's wp() works on, so this is the very
    // file set_theme has to remove.
    const std::string cache = QI::wp_plugins_cache_file(7);
    std::filesystem::create_directories(std::filesystem::path(cache).parent_path());
    ConfigTest::write_plain(cache, "{}");
    // The two steps need separate answers, told apart by a word of their command, so that a later
    // section can let one succeed and the other fail.
    answers(Json::array({Json{{"match", {"install"}}, {"stdout", "Success: Installed.\n"}},
                         Json{{"match", {"delete"}}, {"stdout", "Success: Deleted.\n"}}}));
    WP w = wp();
    auto r = w.set_theme("astra");
    ASSERT_TRUE(r.success()) << r.error();
    // Activation has to come first: "theme delete --all" spares only the active theme, so in the
    // other order the previous theme would survive.
    EXPECT_EQ(tool_args(), (std::vector<Strings>{{"theme", "install", "--activate", "astra"}, {"theme", "delete", "--all"}}));
    EXPECT_FALSE(std::filesystem::exists(cache));
    // With the file already gone, clearing again returns false and does not throw.
    EXPECT_FALSE(QI::clear_wp_plugins_cache_for_id(7));
    // Zero is not a valid instance id and is refused before a path is built from it.
    EXPECT_THROW(QI::wp_plugins_cache_file(0), Orvane::Exception);

    // A failed install does nothing more; the options turn the steps off.
    clear_calls();
    answers(Json::array({Json{{"match", {"install"}}, {"stderr", "Error: nope\n"}, {"exit", 1}}}));
    EXPECT_FALSE(w.set_theme("astra").success());
    // Only the install was run. Deleting after a failed install would remove themes although the
    // new one is not active.
    EXPECT_EQ(tool_args().size(), 1u);
    // The others cannot be removed: that error is the answer, and the cache
    // still goes, as the active theme did change.
    clear_calls();
    // The first section removed the file, so it has to exist again for its disappearance to prove
    // anything.
    ConfigTest::write_plain(cache, "{}");
    answers(Json::array({Json{{"match", {"install"}}, {"stdout", "Success: Installed.\n"}},
                         Json{{"match", {"delete"}}, {"stderr", "Error: busy\n"}, {"exit", 1}}}));
    EXPECT_EQ(w.set_theme("astra").error(), "Error: busy\n");
    EXPECT_FALSE(std::filesystem::exists(cache));
    clear_calls();
    answers(Json::array({Json{{"stdout", "Success: ok\n"}}}));
    ConfigTest::write_plain(cache, "{}");
    // Both the number 0 and false switch a step off. The single run and the surviving file show
    // that each option stops its own step.
    EXPECT_TRUE(w.set_theme("astra", {{"remove_other_themes", 0}, {"clear_cache", false}}).success());
    EXPECT_EQ(tool_args().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(cache));
}

// Arguments can be read by other local users in the process list, so the password has to stay out
// of them. The tool is told to prompt for it and reads the answer from standard input.
TEST_F(WPCli, PasswordsTravelOnStandardInputOnly) {
    answers(Json::array({Json{{"stdout", "21\n"}}}));
    WP w = wp();
    auto r = w.user_create("ann", "ann@example.org",
                           {.role = "editor", .user_pass = "s3cret pass", .display_name = "Ann", .first_name = "A"});
    ASSERT_TRUE(r.success()) << r.error();
    auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    // The other optional fields become ordinary options, but user_pass appears only as the name to
    // prompt for. Fields that were not set are left out.
    EXPECT_EQ(c[0]["tool"], (Strings{"user", "create", "ann", "ann@example.org", "--porcelain", "--role=editor",
                                     "--display_name=Ann", "--first_name=A", "--prompt=user_pass"}));
    // The newline ends the answer to the prompt and is not part of the password.
    EXPECT_EQ(c[0]["stdin"], "s3cret pass\n");
    // The full argument list is searched as text, so the password would also be found as a part of
    // a longer argument.
    EXPECT_EQ(c[0]["argv"].dump().find("s3cret"), std::string::npos);
    EXPECT_EQ(c[0]["env"].dump().find("s3cret"), std::string::npos);
    clear_calls();
    // An update is judged by its success line, whereas creating a user is judged by the printed
    // id, hence the different answer.
    answers(Json::array({Json{{"stdout", "Success: Updated user 21.\n"}}}));
    EXPECT_TRUE(w.user_update("21", {.user_pass = "n3w"}).success());
    EXPECT_EQ(calls()[0]["tool"], (Strings{"user", "update", "21", "--prompt=user_pass"}));
    EXPECT_EQ(calls()[0]["stdin"], "n3w\n");
}

TEST_F(WPCli, ANewApplicationPasswordExistsBeforeTheOldOneIsDeleted) {
    // An old password of that name: the new one is made under a name of
    // its own, the old one deleted, and the new one renamed.
    answers(Json::array({
        Json{{"match", {"list", "--name=panel"}}, {"stdout", R"([{"uuid":"old-uuid"}])"}, {"once", true}},
        Json{{"match", {"create"}}, {"stdout", "NEWPASSWORD\n"}},
        Json{{"match", {"list", "--name=panel (replacing)"}}, {"stdout", R"([{"uuid":"new-uuid"}])"}},
        Json{{"match", {"delete"}}, {"stdout", "Success: Deleted.\n"}},
        Json{{"match", {"update"}}, {"stdout", "Success: Updated.\n"}},
    }));
    WP w = wp();
    // The create run prints "NEWPASSWORD" with a newline, and the caller gets it without one.
    EXPECT_EQ(w.get_application_password("admin", "panel"), "NEWPASSWORD");
    // Creating prints only the password, but delete and update need a uuid. The second list finds
    // it by the temporary name, which tells the new entry from the old one. The old password is
    // deleted only when the new one exists, so a failure on the way does not leave the account
    // without any.
    EXPECT_EQ(tool_args(), (std::vector<Strings>{
                               {"user", "--format=json", "application-password", "list", "admin", "--name=panel", "--fields=uuid"},
                               {"user", "application-password", "create", "admin", "panel (replacing)", "--porcelain"},
                               {"user", "--format=json", "application-password", "list", "admin",
                                "--name=panel (replacing)", "--fields=uuid"},
                               {"user", "application-password", "delete", "admin", "old-uuid"},
                               {"user", "application-password", "update", "admin", "new-uuid", "--name=panel"},
                           }));

    // No old one: created under its name, nothing deleted.
    clear_calls();
    answers(Json::array({Json{{"match", {"list"}}, {"stdout", "[]"}}, Json{{"match", {"create"}}, {"stdout", "PW2\n"}}}));
    EXPECT_EQ(w.get_application_password("admin", "panel"), "PW2");
    // Without an old entry there is nothing to replace, so the temporary name, the second list and
    // the rename are all skipped: one list and one create.
    EXPECT_EQ(tool_args().size(), 2u);
    EXPECT_EQ(tool_args()[1], (Strings{"user", "application-password", "create", "admin", "panel", "--porcelain"}));

    // The creation fails: the old password stays, nothing is deleted.
    clear_calls();
    answers(Json::array({Json{{"match", {"list"}}, {"stdout", R"([{"uuid":"old-uuid"}])"}},
                         Json{{"match", {"create"}}, {"stderr", "Error: refused\n"}, {"exit", 1}}}));
    // A failed creation gives an empty result instead of an exception, so the caller has to test
    // it before use.
    EXPECT_FALSE(w.get_application_password("admin", "panel"));
    for (const auto& a : tool_args()) EXPECT_EQ(std::find(a.begin(), a.end(), "delete"), a.end());
}

TEST_F(WPCli, SmallAnswersOfUsersAndTheDatabase) {
    // One id is a string and the other a number on purpose: both forms have to be compared as
    // numbers.
    answers(Json::array({Json{{"match", {"user"}}, {"stdout", R"([{"ID":"7","user_login":"b"},{"ID":3,"user_login":"a"}])"}},
                         Json{{"match", {"db"}}, {"stdout", R"([{"Name":"wp","Size":"123456 B"}])"}}}));
    WP w = wp();
    auto admin = w.user_get_main_admin();
    ASSERT_TRUE(admin);
    // The main administrator is the one with the lowest id, here 3 before 7, not the first in the
    // list.
    EXPECT_EQ((*admin)["user_login"], "a");
    // The size comes as text with its unit, "123456 B", and is returned as the bare number of
    // bytes.
    EXPECT_EQ(w.get_db_size_bytes(), 123456);
    answers(Json::array({Json{{"stdout", "[]"}}}));
    EXPECT_FALSE(w.user_get_main_admin());
    // An empty list and, below, a failed run both give no value rather than 0, which could be
    // taken for an empty database.
    EXPECT_FALSE(w.get_db_size_bytes());
    answers(Json::array({Json{{"stderr", "Error: db\n"}, {"exit", 1}}}));
    EXPECT_FALSE(w.get_db_size_bytes());
}

// The check runs an "eval" command and compares the printed number with a limit: 97.5 is above it
// and 12.5 below. Two things hold back repeats, a flag in the object and a marker file in the
// site, and the steps below test them separately.
TEST_F(WPCli, TheMemoryWatchNotifiesOncePerObjectAndHonoursItsMarker) {
    std::vector<Orvane::Notify::Notification> sent;
    // The delivery function is replaced for the whole process, so notifications are collected here
    // instead of being sent.
    Orvane::Notify::set_delivery([&](const Orvane::Notify::Notification& n) { sent.push_back(n); });
    answers(Json::array({Json{{"match", {"eval"}}, {"stdout", "97.5\n"}}}));
    auto o = options();
    o.check_memory = true;
    WP w(o);  // the check runs once on construction
    ASSERT_EQ(sent.size(), 1u);
    // The identifier ends in the instance id, so notifications about different instances stay
    // distinct.
    EXPECT_EQ(sent[0].constructor_args["identifier"], "quillbox_memory_peak_limit_7");
    EXPECT_EQ(sent[0].constructor_args["instance_id"], 7);
    EXPECT_EQ(sent[0].constructor_args["level"], "error");
    EXPECT_EQ(calls()[0]["tool"][0], "eval");
    EXPECT_FALSE(w.check_memory_peak_limit());  // once per object
    struct stat st {};
    // The marker belongs to the site's user, not to the user running the test, because it is
    // written inside the site.
    ASSERT_EQ(::stat((site + "/.quillbox_memory_check").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, WPTest::kNobody);

    // A fresh marker: no run at all.
    clear_calls();
    // This is a new object, so its own flag is still unset. Only the marker left by the first
    // object can hold the check back.
    WP again(o);
    EXPECT_TRUE(calls().empty());
    std::filesystem::remove(site + "/.quillbox_memory_check");

    // Below the limit, or output that is not a number: no notification.
    for (const char* out : {"12.5\n", "Warning: x\n"}) {
        answers(Json::array({Json{{"match", {"eval"}}, {"stdout", out}}}));
        // Without removing the marker first, the check would be skipped and the unchanged count
        // would prove nothing.
        std::filesystem::remove(site + "/.quillbox_memory_check");
        WP w2(o);
        EXPECT_EQ(sent.size(), 1u) << out;
    }
    // A run that ran out of memory notifies too.
    answers(Json::array({Json{{"stderr", "PHP Fatal error:  Allowed memory size of 134217728 bytes exhausted\n"},
                              {"exit", 255}}}));
    WP w3 = wp();
    // This notification comes from an ordinary command, recognised by PHP's message about
    // exhausted memory in its output. The count therefore rises from 1 to 2.
    EXPECT_FALSE(w3.call({"plugin", "list"}).success());
    EXPECT_EQ(sent.size(), 2u);
    // The function holds a reference to the local vector, so it must be taken out before the
    // vector is destroyed.
    Orvane::Notify::set_delivery(nullptr);
}

// The user a run switches to is the owner of the instance. Two rules are tested: root is refused
// as an owner, and a process that is not root can work only for itself.
TEST_F(WPCli, TheToolNeverRunsAsRootAndOnlyForItsOwner) {
    // A site whose owner is root: refused, nothing runs.
    userdata("root", "main_domain: r.example\nquillboxids:\n  r.example: '3'\n", {{"r.example", site}});
    WP as_root({.role = {.user = "root", .instance_id = 3}, .wp_binary = wp_binary, .php_binary = fake_php.path(),
                .check_memory = false});
    auto r = as_root.call({"core", "version"});
    // This refusal arrives as an error in the response, not as an exception like the refused
    // arguments above.
    EXPECT_NE(r.error().find("never runs as the root user"), std::string::npos) << r.error();
    EXPECT_TRUE(calls().empty());

    // As nobody: the site of nobody runs as nobody, another owner's site is
    // refused.
    userdata("daemon", "main_domain: d.example\nquillboxids:\n  d.example: '4'\n", {{"d.example", site}});
    site_file("wp-includes/version.php", "<?php\n$wp_version = '6.1';\n");
    const std::string php = fake_php.path(), tool = wp_binary;
    // Giving up root cannot be undone, so this part runs in a child process. Its assertions would
    // not reach the parent's test result, so each failing step returns a number of its own, from
    // 10 to 14, and the parent checks for 0.
    auto child = OrvaneTest::run_child_as_nobody([&] {
        // No user is given here, and the object has to arrive at "nobody" by itself.
        WP mine({.role = {.instance_id = 7}, .wp_binary = tool, .php_binary = php, .check_memory = false});
        if (mine.user() != "nobody") return 10;
        if (!mine.call({"core", "version"}).success()) return 11;
        // Site files are read and written directly, as the process is the owner.
        if (mine.get_wp_version() != "6.1") return 13;
        if (!mine.setup_htaccess()) return 14;
        // Instance 4 belongs to "daemon", and a process running as nobody has no right to switch
        // to that account. The call is refused with a message that names the owner.
        WP theirs({.role = {.user = "daemon", .instance_id = 4}, .wp_binary = tool, .php_binary = php,
                   .check_memory = false});
        auto refused = theirs.call({"core", "version"});
        if (refused.error().find("Only the user “daemon”") == std::string::npos) return 12;
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.err;
    auto c = calls();
    // A single run is left, the "core version" of the permitted site. The refused call started
    // nothing, and neither reading the version nor writing .htaccess needed the tool.
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["uid"], WPTest::kNobody);
    EXPECT_EQ(c[0]["cwd"], site);
    struct stat st {};
    ASSERT_EQ(::stat((site + "/.htaccess").c_str(), &st), 0);
    // The file was written by the child itself, so it has the site's owner without a later change
    // of ownership.
    EXPECT_EQ(st.st_uid, WPTest::kNobody);
}

}  // namespace
