// The management tool client against a fake tool executable installed at the
// tool's path of a test root: what each operation runs (argv, working
// directory, identity), how replies are decoded, and what is refused before
// the tool ever starts.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../config/ConfigTestSupport.hpp"
#include "../support/Child.hpp"
#include "../support/FakeQuillbox.hpp"
#include "config/UserData.hpp"
#include "core/Exception.hpp"
#include "wptool/Quillbox.hpp"
#include "wptool/QuillboxValidation.hpp"

namespace {

using Orvane::Json;
using OrvaneTest::FakeQuillbox;
using Q = Orvane::Binaries::Quillbox;
using V = Orvane::Binaries::Quillbox::Validation;
namespace UD = Orvane::Config::userdata::Load;

// Runs the client against a fake executable that gives out scripted answers run by run and records
// the argv, identity, environment and directory it was started with. A test sets the answers,
// calls the client, then compares both the decoded result and the records. Answers are used up in
// order, so the calls in a test must keep the order of its answer list. This helper scripts a JSON
// reply, while bare entries with stdout, stderr or exit script plain text and failed runs. Tests
// of refusals check instead that no run was recorded.
Json answer(const Json& reply) { return Json{{"json", reply}}; }
// Starts from an explicit array, because a default Json is null and an empty word list would then
// not compare equal to an empty argv.
Json argv(std::initializer_list<const char*> words) {
    Json out = Json::array();
    for (auto w : words) out.push_back(w);
    return out;
}

// Adds the account data and log counting that the client tests need to the configuration fixture.
class QuillboxClient : public ConfigTest::Fixture {
protected:
    // APITOOL changes what a failed call_or_die throws, so a value inherited from the environment
    // would change results.
    QuillboxClient() { ::unsetenv("APITOOL"); }
    // Cleared again here because a test that sets the variable may leave early through a fatal
    // assertion.
    ~QuillboxClient() override { ::unsetenv("APITOOL"); }

    // The account "nobody" (a real system user) with three sites, one of
    // them the staging copy of another.
    void nobody_sites() {
        const std::string dir = Orvane::ConfigFiles::userdata_dir() + "/nobody";
        std::filesystem::create_directories(dir);
        // The first map gives the ids 1, 2 and 3 to the domains, and the second names the
        // production site of a staging copy. By these, id 2 is a copy of id 1, and an id such as
        // 99 does not belong to the account.
        ConfigTest::write_plain(dir + "/main",
                                "main_domain: a.example\n"
                                "quillboxids:\n  a.example: '1'\n  staging.a.example: '2'\n  b.example: '3'\n"
                                "staging_instances:\n  staging.a.example: a.example\n");
        // Comes after the write, so that data of this account loaded earlier in the process does
        // not hide the new file.
        UD::clear_memory_cache_for_user("nobody");
    }
    // Counts the places where the text starts, moving on by one character after each hit, so
    // overlapping hits count too: “aa” is found twice in “aaa”.
    int count_in_log(const std::string& needle) {
        std::string log = log_text();
        int n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }
};

// ---- Every operation: the argv it runs and what it makes of the reply ----

struct OpCase {
    // Shown through SCOPED_TRACE when the row fails.
    const char* name;
    Json answers;                      // one per run
    // Responses are turned into Json through TO_JSON, and booleans and integers are wrapped, so
    // that one comparison serves operations with different return types.
    std::function<Json(Q&)> run;       // the operation, its result as Json
    // Its length also fixes how many runs the operation may make.
    std::vector<Json> argvs;           // what the fake saw, run by run
    // Several rows expect a cli_status of 1 that the answer did not contain: the client adds it to
    // a record that lacks one.
    Json expected;
};

// Rows with two argvs show operations that need a lookup first. For the set name “Shop” the first
// run lists the sets, the client finds id 4 there, and the second run asks for “-set-id 4”. Where
// the lookup settles the matter, as with themes already present, a single run is expected.
TEST_F(QuillboxClient, EachOperationRunsTheToolWithItsArgumentsAndReturnsWhatThePartSays) {
    // Shared by the rows that look sets up by name: “Starter” is id 3 and “Shop” is id 4.
    const Json sets = Json::array({{{"id", 3}, {"name", "Starter"}}, {{"id", 4}, {"name", "Shop"}}});
    // One visible and one hidden instance, so the hidden and active filters must each return a
    // different half.
    const Json listing = Json::array({{{"id", 1}, {"hidden", false}}, {{"id", 2}, {"hidden", true}}});
    // Text ids are normalised before they reach the argv: “007” is sent as “7”. An unknown cache
    // type is left out rather than passed on. A slug named twice is added once, which is why
    // “akismet” appears in a single add run.
    std::vector<OpCase> cases = {
        {"info_for_instance", {answer({{"id", 17}, {"domain", "a.example"}})},
         [](Q& q) { return q.info_for_instance(17).TO_JSON(); },
         {argv({"--info", "-format", "json", "-instance-id", "17"})},
         {{"id", 17}, {"domain", "a.example"}, {"cli_status", 1}}},
        {"info_for_domain", {answer({{"id", 17}})}, [](Q& q) { return q.info_for_domain("a.example").TO_JSON(); },
         {argv({"--info", "-format", "json", "-domain", "a.example"})}, {{"id", 17}, {"cli_status", 1}}},
        {"is_instance_known (id as text)", {answer({{"id", "17"}})}, [](Q& q) { return Json(q.is_instance_known(17)); },
         {argv({"--info", "-format", "json", "-instance-id", "17"})}, true},
        {"is_instance_known (other id)", {answer({{"id", 18}})}, [](Q& q) { return Json(q.is_instance_known(17)); },
         {argv({"--info", "-format", "json", "-instance-id", "17"})}, false},
        {"is_instance_known (failed)", {answer({{"cli_status", 0}, {"id", 17}})},
         [](Q& q) { return Json(q.is_instance_known(17)); },
         {argv({"--info", "-format", "json", "-instance-id", "17"})}, false},
        {"get_instance_id_for_domain", {answer({{"id", "42"}})},
         [](Q& q) { return Json(q.get_instance_id_for_domain("a.example")); },
         {argv({"--info", "-format", "json", "-domain", "a.example"})}, 42},
        {"get_instance_id_for_domain (failed)", {Json{{"exit", 1}}},
         [](Q& q) { return Json(q.get_instance_id_for_domain("a.example")); },
         {argv({"--info", "-format", "json", "-domain", "a.example"})}, 0},
        {"list_all_instances with owner", {answer(listing)}, [](Q& q) { return q.list_all_instances(true); },
         {argv({"--list", "-format", "json", "-with-owner"})}, listing},
        {"list_all_instances (not a list)", {answer({{"cli_status", 0}, {"cli_msg", "busy"}})},
         [](Q& q) { return q.list_all_instances(); }, {argv({"--list", "-format", "json"})}, Json::array()},
        {"list_hidden_instances", {answer(listing)}, [](Q& q) { return q.list_hidden_instances(); },
         {argv({"--list", "-format", "json"})}, Json::array({listing[1]})},
        {"list_active_instances", {answer(listing)}, [](Q& q) { return q.list_active_instances(); },
         {argv({"--list", "-format", "json"})}, Json::array({listing[0]})},
        {"remove_instance", {answer(Json::object())}, [](Q& q) { return q.remove_instance(17).TO_JSON(); },
         {argv({"--remove", "-format", "json", "-instance-id", "17"})}, {{"cli_status", 1}}},
        {"install with e-mail and title", {answer({{"id", 5}})},
         [](Q& q) { return q.install("alice", "a.example", "a@a.example", "Blog").TO_JSON(); },
         {argv({"--install", "-format", "json", "-domain", "a.example", "-username", "alice", "-title", "Blog",
                "-admin-email", "a@a.example"})},
         {{"id", 5}, {"cli_status", 1}}},
        {"install with defaults", {answer({{"id", 5}})},
         [](Q& q) { return q.install("alice", "a.example").TO_JSON(); },
         {argv({"--install", "-format", "json", "-domain", "a.example", "-username", "alice", "-title",
                "My WordPress Site"})},
         {{"id", 5}, {"cli_status", 1}}},
        {"clone", {answer({{"id", 6}})}, [](Q& q) { return q.clone(17, "b.example").TO_JSON(); },
         {argv({"--clone", "-format", "json", "-source-instance-id", "17", "-target-domain", "b.example"})},
         {{"id", 6}, {"cli_status", 1}}},
        {"clear_cache by id text with type", {answer(Json::object())},
         [](Q& q) { return q.clear_cache("007", "plugins").TO_JSON(); },
         {argv({"--clear-cache", "-format", "json", "-instance-id", "7", "-only-plugins"})}, {{"cli_status", 1}}},
        {"clear_cache by integer id", {answer(Json::object())},
         [](Q& q) { return q.clear_cache(std::int64_t{9}, "themes").TO_JSON(); },
         {argv({"--clear-cache", "-format", "json", "-instance-id", "9", "-only-themes"})}, {{"cli_status", 1}}},
        {"clear_cache by domain, invalid type left out", {answer(Json::object())},
         [](Q& q) { return q.clear_cache("a.example", "all; rm").TO_JSON(); },
         {argv({"--clear-cache", "-format", "json", "-domain", "a.example"})}, {{"cli_status", 1}}},
        {"register_or_die", {answer({{"id", 31}, {"cli_msg", "registered"}})},
         [](Q& q) { return q.register_or_die("a.example"); },
         {argv({"--register", "-format", "json", "-domain", "a.example"})}, 31},
        {"update_site_url", {answer(Json::object())}, [](Q& q) { return q.update_site_url(17).TO_JSON(); },
         {argv({"--update-site-url", "-format", "json", "-instance-id", "17"})}, {{"cli_status", 1}}},
        {"sets_list", {answer(sets)}, [](Q& q) { return q.sets_list().value(); },
         {argv({"--set", "-format", "json", "-list"})}, sets},
        {"find_set_by_name", {answer(sets)}, [](Q& q) { return q.find_set_by_name("Shop").value_or(Json()); },
         {argv({"--set", "-format", "json", "-list"})}, sets[1]},
        {"find_or_create_set_by_name (exists)", {answer(sets)},
         [](Q& q) { return q.find_or_create_set_by_name("Starter"); }, {argv({"--set", "-format", "json", "-list"})},
         sets[0]},
        {"find_or_create_set_by_name (created)",
         {answer(sets), answer(Json::array({{{"id", 9}, {"name", "New"}}}))},
         [](Q& q) { return q.find_or_create_set_by_name("New"); },
         {argv({"--set", "-format", "json", "-list"}), argv({"--set", "-format", "json", "-create", "-name", "New"})},
         {{"id", 9}, {"name", "New"}}},
        {"get_info_for_set by id", {answer({{"id", 3}, {"themes", Json::array()}})},
         [](Q& q) { return q.get_info_for_set("3").TO_JSON(); },
         {argv({"--set", "-format", "json", "-info", "-set-id", "3"})},
         {{"id", 3}, {"themes", Json::array()}, {"cli_status", 1}}},
        {"get_info_for_set by name", {answer(sets), answer({{"id", 4}})},
         [](Q& q) { return q.get_info_for_set("Shop").TO_JSON(); },
         {argv({"--set", "-format", "json", "-list"}), argv({"--set", "-format", "json", "-info", "-set-id", "4"})},
         {{"id", 4}, {"cli_status", 1}}},
        {"get_info_for_set by unknown name", {answer(sets)},
         [](Q& q) { return Json(q.get_info_for_set("Nope").cli_msg()); }, {argv({"--set", "-format", "json", "-list"})},
         "The management tool has no set named “Nope”."},
        {"add_themes_to_set (all present)", {answer({{"themes", Json::array({{{"Slug", "astra"}}, {{"Slug", "neve"}}})}})},
         [](Q& q) { return Json(q.add_themes_to_set(3, {"neve", "astra"})); },
         {argv({"--set", "-format", "json", "-info", "-set-id", "3"})}, true},
        {"add_plugins_to_set (one new, named twice)",
         {answer({{"plugins", Json::array({{{"Slug", "hello"}}})}}), answer(Json::object())},
         [](Q& q) { return Json(q.add_plugins_to_set(3, {"akismet", "hello", "akismet"})); },
         {argv({"--set", "-format", "json", "-info", "-set-id", "3"}),
          argv({"--set", "-format", "json", "-add-plugin", "-set-id", "3", "-slug", "akismet"})},
         true},
        {"add_themes_to_set (the add fails)", {answer({{"themes", Json::array()}}), Json{{"exit", 2}}},
         [](Q& q) { return Json(q.add_themes_to_set(3, {"astra"})); },
         {argv({"--set", "-format", "json", "-info", "-set-id", "3"}),
          argv({"--set", "-format", "json", "-add-theme", "-set-id", "3", "-slug", "astra"})},
         false},
        {"remove_themes_from_set (only present ones)",
         {answer({{"themes", Json::array({{{"Slug", "astra"}}})}}), answer(Json::object())},
         [](Q& q) { return Json(q.remove_themes_from_set(3, {"gone", "astra"})); },
         {argv({"--set", "-format", "json", "-info", "-set-id", "3"}),
          argv({"--set", "-format", "json", "-remove-theme", "-set-id", "3", "-slug", "astra"})},
         true},
        {"remove_plugins_from_set (reported failure)",
         {answer({{"plugins", Json::array({{{"Slug", "hello"}}})}}), answer({{"cli_status", 0}, {"cli_msg", "no"}})},
         [](Q& q) { return Json(q.remove_plugins_from_set(3, {"hello"})); },
         {argv({"--set", "-format", "json", "-info", "-set-id", "3"}),
          argv({"--set", "-format", "json", "-remove-plugin", "-set-id", "3", "-slug", "hello"})},
         false},
        {"remove_set", {answer(Json::object())}, [](Q& q) { return q.remove_set(3).TO_JSON(); },
         {argv({"--set", "-format", "json", "-remove", "-set-id", "3"})}, {{"cli_status", 1}}},
        {"install_set_to_instance", {answer(Json::object())},
         [](Q& q) { return q.install_set_to_instance(3, 17).TO_JSON(); },
         {argv({"--set", "-format", "json", "-install", "-set-id", "3", "-instance-id", "17"})}, {{"cli_status", 1}}},
    };
    // One fake serves the whole table, which is why its answers and records are reset for each
    // row.
    FakeQuillbox tool;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both resets come before the operation, so that the answers and the run count belong to
        // this row alone.
        tool.set_answers(c.answers);
        tool.clear_records();
        // A new client for each row, so nothing a client might keep carries over to the next one.
        Q q;
        // The operation runs inside this comparison, so the records can be read only after it.
        EXPECT_EQ(c.run(q), c.expected);
        auto runs = tool.records();
        // Guards the indexing of c.argvs below. A wrong number of runs ends the whole test, not
        // just the row.
        ASSERT_EQ(runs.size(), c.argvs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i]["argv"], c.argvs[i]);
            // Root acting for nobody in particular runs the tool as itself,
            // from "/", never from the caller's directory.
            EXPECT_EQ(runs[i]["cwd"], "/");
            // The test process's own effective id, so the check holds whoever runs the tests.
            EXPECT_EQ(runs[i]["euid"], ::geteuid());
        }
    }
}

// With the format empty, the option name goes as well as its value. A name left behind would take
// the next word of the argv as its value.
TEST_F(QuillboxClient, AnEmptyFormatSendsNoFormatOption) {
    FakeQuillbox tool(Json::array({answer({{"id", 1}})}));
    Q q(Q::Options{.format = ""});
    auto r = q.info_for_instance(1);
    // The reply is still decoded as JSON although no format was asked for.
    EXPECT_TRUE(r.is_success()) << r.cli_msg();
    EXPECT_EQ(tool.argvs().at(0), argv({"--info", "-instance-id", "1"}));
}

// ---- Replies ----

TEST_F(QuillboxClient, RepliesBecomeRecordsListsOrWrappedText) {
    // Five answers for the five calls below: a plain record, a failure record, two texts and a
    // list.
    FakeQuillbox tool({answer({{"id", 3}}), answer({{"cli_status", 0}, {"cli_msg", "nope"}}), Json{{"stdout", "done\n"}},
                       Json{{"stdout", "42"}}, answer(Json::array({1, 2}))});
    Q q;
    // A record without cli_status is a success.
    Q::Reply r1 = q.call({"--info"});
    EXPECT_TRUE(r1.as_response().is_success());
    // The extra parentheses keep the preprocessor from splitting the braced Json at its comma into
    // two macro arguments.
    EXPECT_EQ(r1.as_response().data(), (Json{{"id", 3}}));
    // The tool's own failure record is kept as it is.
    Q::Response r2 = q.call({"--info"}).as_response();
    // The process itself succeeded here; the failure comes from the record's cli_status of 0.
    EXPECT_FALSE(r2.is_success());
    EXPECT_EQ(r2.cli_msg(), "nope");
    // Text that is not JSON, and JSON that is no record or list, come back as
    // a successful record holding the text.
    Q::Response r3 = q.call({"--info"}).as_response();
    EXPECT_TRUE(r3.is_success());
    // The output is kept to the letter, with its final newline.
    EXPECT_EQ(r3.get("output"), "done\n");
    // “42” parses as a JSON number but is neither record nor list, so it comes back as the text
    // “42” and not as the integer.
    EXPECT_EQ(q.call_or_die({"--info"}), (Json{{"output", "42"}}));
    Q::Reply r5 = q.call({"--list"});
    // A list is told apart from a record before its value is compared.
    ASSERT_TRUE(r5.is_list());
    EXPECT_EQ(r5.value(), Json::array({1, 2}));
}

TEST_F(QuillboxClient, AResponseBuiltByHandAndItsAccessors) {
    Q::Response empty;
    // Without data the status is 0, so a response that was never filled counts as failed.
    EXPECT_EQ(empty.cli_status(), 0);
    EXPECT_FALSE(empty.is_success());
    EXPECT_EQ(empty.cli_msg(), "");
    EXPECT_EQ(empty.cli_original_reply(), "");
    // The status is given as text and still counts as success.
    Q::Response r(Json{{"cli_status", "1"}, {"cli_msg", "m"}, {"is_success", 1}, {"data", 2}, {"id", 4}});
    EXPECT_TRUE(r.is_success());
    // Of the five keys only “id” is left: data() drops the status, the message and the two keys
    // named after accessors.
    EXPECT_EQ(r.data(), (Json{{"id", 4}}));
    EXPECT_EQ(Json(r), r.TO_JSON());
    // Unlike data(), the full form keeps the five keys it was built from.
    EXPECT_EQ(r.TO_JSON().size(), 5u);
    // Success means a status of 1, not merely one that is not zero.
    EXPECT_FALSE(Q::Response(Json{{"cli_status", 2}}).is_success());
}

// The first answer goes to call(), which reports the failure without logging it. The second goes
// to remove_instance(), which returns the failed response and also writes one warning.
TEST_F(QuillboxClient, AFailedRunIsAFailedReplyAndTheLoggedFormWarnsOnce) {
    FakeQuillbox tool({Json{{"exit", 3}, {"stderr", "database gone\n"}}, Json{{"exit", 3}}});
    Q q;
    Q::Response r = q.call({"--info"}, {"-instance-id", "1"}).as_response();
    // A non-zero exit gives the same status 0 as a failure record from the tool, so callers can
    // test both in one way.
    EXPECT_EQ(r.cli_status(), 0);
    // The message carries the exit code, here 3.
    EXPECT_NE(r.cli_msg().find("3"), std::string::npos) << r.cli_msg();
    // Checked before the next call, since that call writes the warning searched for here.
    EXPECT_EQ(count_in_log("The management tool action"), 0);

    Q::Response logged = q.remove_instance(17);
    EXPECT_FALSE(logged.is_success());
    // The warning joins the arguments with spaces, leaves out the format option that the client
    // adds, and ends with the message of the returned response. A count of one rules out a second
    // warning for the same failure.
    EXPECT_EQ(count_in_log("The management tool action “--remove” with the arguments “-instance-id 17” "
                           "failed: " + logged.cli_msg()),
              1)
        << log_text();
}

// With APITOOL set, the exception text is built from the output, the error output and the exit
// code. Without it, the process error keeps its own class.
TEST_F(QuillboxClient, UnderApitoolAFailedRunThrowsTheCollectedFieldsAsPlainText) {
    FakeQuillbox tool({Json{{"exit", 3}, {"stdout", "partial"}, {"stderr", "boom\n"}}, Json{{"exit", 4}}});
    ::setenv("APITOOL", "1", 1);
    Q q;
    try {
        q.call_or_die({"--info"});
        FAIL() << "no exception";
    } catch (const Orvane::PlainError& e) {
        // Output, error output and exit code are joined by newlines. The error output “boom”
        // brings its own newline, and the joining one after it makes the empty line before the 3.
        EXPECT_STREQ(e.what(), "partial\nboom\n\n3");
    }
    // Without APITOOL the runner's error passes unchanged.
    ::unsetenv("APITOOL");
    // The same client now throws another class, which shows that the variable is read at the call
    // and not when the client is built.
    EXPECT_THROW(q.call_or_die({"--info"}), Orvane::Exception::ProcessFailed::Error);
}

// No fake is installed in this test, so there is nothing to start at the tool's path.
TEST_F(QuillboxClient, AMissingToolIsAFailedReplyThatNamesIt) {
    Q q;
    // A tool that cannot be started is reported in the response, not by an exception.
    Q::Response r = q.info_for_instance(1);
    EXPECT_FALSE(r.is_success());
    EXPECT_NE(r.cli_msg().find(Orvane::ConfigFiles::quillbox_cli_binary()), std::string::npos) << r.cli_msg();
}

TEST_F(QuillboxClient, RegisterOrDieThrowsTheToolsMessageOrAMissingId) {
    // The first answer is a failure record with a message. The second counts as a success because
    // it has no cli_status, but it carries no id.
    FakeQuillbox tool({answer({{"cli_status", 0}, {"cli_msg", "The domain is taken."}}), answer({{"cli_msg", "ok"}})});
    Q q;
    try {
        q.register_or_die("a.example");
        FAIL() << "no exception";
    } catch (const Orvane::PlainError& e) {
        // The tool's message is thrown word for word, with nothing added around it.
        EXPECT_STREQ(e.what(), "The domain is taken.");
    }
    // The caller expects an id back, so a successful reply without one has to throw as well.
    EXPECT_THROW(q.register_or_die("a.example"), Orvane::PlainError);
}

// ---- Refused before the tool runs ----

TEST_F(QuillboxClient, BadArgumentsAreRefusedBeforeTheToolStarts) {
    // The exception class is given by name and compared through is_a(), so one catch clause serves
    // rows of different classes.
    struct Bad {
        const char* name;
        std::function<void(Q&)> run;
        const char* type;
    };
    // A zero or empty value counts as missing, a negative one as invalid. The text “-3” is taken
    // for an id and not for a domain. The id of twenty nines does not fit into 64 bits and is
    // refused instead of being cut down. A domain that begins with a hyphen would reach the tool
    // as an option.
    const std::vector<Bad> cases = {
        {"negative instance id", [](Q& q) { q.info_for_instance(-1); }, "InvalidParameter"},
        {"instance id 0", [](Q& q) { q.info_for_instance(0); }, "MissingParameter"},
        {"remove negative", [](Q& q) { q.remove_instance(-5); }, "InvalidParameter"},
        {"clone negative", [](Q& q) { q.clone(-1, "b.example"); }, "InvalidParameter"},
        {"clone without target", [](Q& q) { q.clone(1, ""); }, "MissingParameter"},
        {"domain that reads as an option", [](Q& q) { q.info_for_domain("-instance-id"); }, "InvalidParameter"},
        {"empty domain", [](Q& q) { q.info_for_domain(""); }, "MissingParameter"},
        {"clear_cache negative id text", [](Q& q) { q.clear_cache("-3"); }, "InvalidParameter"},
        {"clear_cache 0", [](Q& q) { q.clear_cache("0"); }, "MissingParameter"},
        {"clear_cache empty", [](Q& q) { q.clear_cache(""); }, "MissingParameter"},
        {"clear_cache negative id", [](Q& q) { q.clear_cache(std::int64_t{-2}); }, "InvalidParameter"},
        {"clear_cache overflowing id", [](Q& q) { q.clear_cache("99999999999999999999"); }, "InvalidParameter"},
        {"update_site_url negative", [](Q& q) { q.update_site_url(-1); }, "InvalidParameter"},
        {"install without user", [](Q& q) { q.install("", "a.example"); }, "MissingParameter"},
        {"install without domain", [](Q& q) { q.install("alice", ""); }, "MissingParameter"},
        {"set install to negative instance", [](Q& q) { q.install_set_to_instance(1, -1); }, "InvalidParameter"},
        {"negative set", [](Q& q) { q.remove_set(-4); }, "InvalidParameter"},
        {"copy without anything to copy",
         [](Q& q) { q.copy_data({{"instance_id", 1}, {"target_instance_id", 2}}); }, "InvalidParameter"},
        {"copy database type without database",
         [](Q& q) {
             // Files are being copied, so the request does have something to copy. What is refused
             // is a database type without the database.
             q.copy_data({{"instance_id", 1}, {"target_instance_id", 2}, {"publish_files", 1},
                          {"publish_database_type", "all"}});
         },
         "InvalidParameter"},
    };
    // Installed although no run is expected: a call that got through would leave a record.
    FakeQuillbox tool;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Q q;
        try {
            c.run(q);
            // ADD_FAILURE goes on with the next row, where FAIL would end the test.
            ADD_FAILURE() << "no exception";
        } catch (const Orvane::Exception& e) {
            EXPECT_TRUE(e.is_a(c.type)) << e.class_name() << ": " << e.to_en_string_no_id();
        }
    }
    // One check after the loop covers the refusals of the whole table.
    EXPECT_TRUE(tool.records().empty());
    // A question about an id that cannot exist is answered without the tool.
    Q q;
    // The same id makes info_for_instance throw, while this yes-or-no question simply answers
    // false.
    EXPECT_FALSE(q.is_instance_known(-1));
    EXPECT_FALSE(q.is_instance_known(0));
    EXPECT_TRUE(tool.records().empty());
}

// ---- Counting, sets ----

TEST_F(QuillboxClient, CountTotalInstancesLeavesOutHiddenAndStagingInstances) {
    // Needed before the count, because the account's map decides which instance is a staging copy.
    nobody_sites();
    // Six entries, of which two are left out: id 2 as a staging copy and id 3 as hidden. An entry
    // whose owner or record cannot be looked up stays in the count.
    const Json listing = Json::array({
        {{"id", 1}, {"ownerLogin", "nobody"}, {"hidden", false}},   // production: counted
        {{"id", 2}, {"ownerLogin", "nobody"}},                      // staging copy of 1
        {{"id", 3}, {"ownerLogin", "nobody"}, {"hidden", true}},    // hidden
        {{"id", 4}, {"ownerLogin", "no-such-user-qb"}},             // test throws: counted
        {{"id", 9}, {"ownerLogin", "nobody"}},                      // not in the map: counted
        {{"id", 5}},                                                // no owner: counted
    });
    // After the listing come a failure record and plain text, neither of which is a list of
    // instances.
    FakeQuillbox tool({answer(listing), answer({{"cli_status", 0}}), Json{{"stdout", "not json"}}});
    Q q;
    // Ids 1, 4, 9 and 5 remain, which makes 4.
    EXPECT_EQ(q.count_total_instances(), 4);
    // The owner is asked for because the staging lookup goes through the data of the owner's
    // account.
    EXPECT_EQ(tool.argvs().at(0), argv({"--list", "-format", "json", "-with-owner"}));
    // A failed listing counts as no instances and does not throw; the plain text on the next call
    // is treated likewise.
    EXPECT_EQ(q.count_total_instances(), 0);
    EXPECT_EQ(q.count_total_instances(), 0);
}

TEST_F(QuillboxClient, FindingSetsMatchesEveryFieldAsText) {
    // Ids 1 and 3 share a name and differ in “kind”, which is a number in one and null in the
    // other.
    const Json sets = Json::array({{{"id", 1}, {"name", "A"}, {"kind", 7}},
                                   {{"id", 2}, {"name", "B"}},
                                   {{"id", 3}, {"name", "A"}, {"kind", nullptr}}});
    // One answer for each of the five lookups, since each lookup lists the sets again.
    FakeQuillbox tool({answer(sets), answer(sets), answer(sets), answer(sets), answer({{"cli_status", 0}})});
    Q q;
    EXPECT_EQ(q.find_sets({{"name", "A"}}).size(), 2u);
    // The integer 7 in the set matches the text “7” asked for. The set with a null kind does not
    // match, so only id 1 is left.
    EXPECT_EQ(q.find_sets({{"name", "A"}, {"kind", "7"}}), Json::array({sets[0]}));
    // No match is an empty result, not an error.
    EXPECT_FALSE(q.find_set_by_name("C"));
    try {
        // Two sets are named “A”, and picking one of them would be a guess, so the lookup throws
        // and names the set.
        q.find_set_by_name("A");
        FAIL() << "no exception";
    } catch (const Orvane::PlainError& e) {
        EXPECT_NE(std::string(e.what()).find("“A”"), std::string::npos) << e.what();
    }
    // The last answer is a failure record, which gives an empty list.
    EXPECT_EQ(q.find_sets({{"name", "A"}}), Json::array());
}

TEST_F(QuillboxClient, ASetCreationReplyThatIsNotOneRecordWithAnIdThrows) {
    // The replies are a bare record instead of a list, an empty list, an element without an id,
    // and two elements where one is expected.
    for (const Json& created : {Json{{"id", 9}}, Json::array(), Json::array({{{"name", "New"}}}),
                                Json::array({{{"id", 1}}, {{"id", 2}}})}) {
        SCOPED_TRACE(created.dump());
        // The empty listing makes the client go on to create the set; the second answer is the
        // creation reply under test.
        FakeQuillbox tool({answer(Json::array()), answer(created)});
        Q q;
        try {
            q.find_or_create_set_by_name("New");
            ADD_FAILURE() << "no exception";
        } catch (const Orvane::PlainError& e) {
            // The message names the set that was to be created.
            EXPECT_NE(std::string(e.what()).find("“New”"), std::string::npos) << e.what();
        }
    }
}

// ---- Data copy ----

TEST_F(QuillboxClient, CopyDataSendsWhatIsCopiedAndHow) {
    struct Case {
        Json args;
        Json tail;  // after the two instance options
    };
    // What is copied becomes one word: both parts give “all”, files alone “files”, the database
    // alone “db”. The file options are sent only with files and the copy type only with the
    // database, while the restore point option is in each row. Flags given as 1, 0 or true are
    // sent as “true” or “false”, and those left out as “false”. The async flag of the last row
    // adds nothing to the argv.
    const std::vector<Case> cases = {
        {{{"publish_files", 1}, {"publish_database", "1"}, {"publish_database_type", "all"},
          {"replace_modified_files", 1}, {"remove_missing_files", 0}, {"create_restore_point", true}},
         argv({"-data", "all", "-replace-modified-files", "true", "-remove-missing-files", "false", "-db-copy-type",
               "all", "-create-restore-point", "true"})},
        {{{"publish_files", "1"}},
         argv({"-data", "files", "-replace-modified-files", "false", "-remove-missing-files", "false",
               "-create-restore-point", "false"})},
        {{{"publish_database", true}, {"publish_database_type", "structure"}, {"async", 1}},
         argv({"-data", "db", "-db-copy-type", "structure", "-create-restore-point", "false"})},
    };
    FakeQuillbox tool;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // Each row makes one run, so it gets one answer.
        tool.set_answers(Json::array({answer(Json::object())}));
        tool.clear_records();
        // The rows are const, so the ids common to them are added to a copy.
        Json args = c.args;
        // Text with a leading zero is read as decimal: “017” is sent as 17, not as the octal 15.
        args["instance_id"] = "017";
        args["target_instance_id"] = 18;
        EXPECT_TRUE(Q().copy_data(args).is_success());
        Json expected = argv({"--copy-data", "-format", "json", "-source-instance-id", "17", "-target-instance-id", "18"});
        // The tail is appended word by word, because the comparison also fixes the order of the
        // options.
        for (const Json& w : c.tail) expected.push_back(w);
        EXPECT_EQ(tool.argvs().at(0), expected);
    }
}

TEST_F(QuillboxClient, CopyValidationThrowsTheFirstProblem) {
    struct Case {
        Json args;
        // Passed on to the validator; true means that a missing target is not reported.
        bool skip_target;
        const char* type;
        // Looked up in the English text without the exception's id, so the row does not depend on
        // that id.
        const char* needle;  // in the English text
    };
    // A request that is valid as it stands, so a row fails for the change it makes and not for
    // something else.
    const Json base = {{"instance_id", "1"}, {"target_instance_id", "2"}, {"publish_files", 1}};
    // Returns a copy of the base with the changes applied. A null removes the key, which lets a
    // row tell an absent parameter from one that is present but empty or 0.
    auto with = [&](Json changes) {
        Json a = base;
        for (auto& [k, v] : changes.items()) {
            if (v.is_null()) a.erase(k);
            else a[k] = v;
        }
        return a;
    };
    // An absent or empty id is missing, while “0” is invalid here, unlike in the client's own
    // calls, where 0 counts as missing. The quoted values in the needles check that the message
    // repeats what was given. An option that belongs to files or to the database is refused when
    // that part is not copied.
    const std::vector<Case> cases = {
        {with({{"instance_id", nullptr}}), true, "MissingParameter", "instance_id"},
        {with({{"instance_id", ""}}), true, "MissingParameter", "instance_id"},
        {with({{"instance_id", "0"}}), true, "InvalidParameter", "“0” of “instance_id”"},
        {with({{"instance_id", "-4"}}), true, "InvalidParameter", "“-4” of “instance_id”"},
        {with({{"instance_id", "12a"}}), true, "InvalidParameter", "“12a” of “instance_id”"},
        {with({{"target_instance_id", nullptr}}), false, "MissingParameter", "target_instance_id"},
        {with({{"target_instance_id", 0}}), false, "InvalidParameter", "target_instance_id"},
        {with({{"publish_files", 0}}), true, "InvalidParameter", "“publish_files”), the database (“publish_database”)"},
        {with({{"publish_files", "yes"}}), true, "InvalidParameter", "“publish_files” must be one of these values: 0, 1"},
        {with({{"publish_database", 1}}), true, "MissingParameter", "publish_database_type"},
        {with({{"publish_database", 1}, {"publish_database_type", "everything"}}), true, "InvalidParameter",
         "“everything” is not one of these: all, structure, data"},
        {with({{"publish_database_type", "all"}}), true, "InvalidParameter", "“publish_database_type” applies only"},
        {with({{"publish_files", 0}, {"publish_database", 1}, {"publish_database_type", "all"},
               {"replace_modified_files", 1}}),
         true, "InvalidParameter", "“replace_modified_files” applies only"},
        {with({{"remove_missing_files", "2"}}), true, "InvalidParameter", "“remove_missing_files” must be one of"},
        {with({{"create_restore_point", "2"}}), true, "InvalidParameter", "“create_restore_point” must be one of"},
        {with({{"async", "x"}}), true, "InvalidParameter", "“async” must be one of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // The validator writes defaults into its argument, so it gets a copy that can be changed.
        Json args = c.args;
        try {
            V::validate_copy_data_args_or_die(args, c.skip_target);
            ADD_FAILURE() << "no exception";
        } catch (const Orvane::Exception& e) {
            EXPECT_TRUE(e.is_a(c.type)) << e.class_name();
            EXPECT_NE(e.to_en_string_no_id().find(c.needle), std::string::npos) << e.to_en_string_no_id();
        }
    }
    // A sound request gets its defaults, and the target is not needed when skipped.
    Json args = with({{"target_instance_id", nullptr}});
    // Called without the second argument on a request that has no target: skipping the target is
    // the default.
    V::validate_copy_data_args_or_die(args);
    // The defaults differ in kind: the flags for the database and the restore point become 0,
    // while the type and the file option become empty text.
    EXPECT_EQ(args["publish_database"], 0);
    EXPECT_EQ(args["publish_database_type"], "");
    EXPECT_EQ(args["replace_modified_files"], "");
    EXPECT_EQ(args["create_restore_point"], 0);
}

TEST_F(QuillboxClient, StagingValidationWantsAllOrNoneOfThePasswordFields) {
    struct Case {
        Json args;
        // Doubles as the switch between the two kinds of row, so a row that expects a refusal must
        // name a class.
        const char* type;  // nullptr: accepted
        const char* needle;
    };
    // Protection switched on needs both a user name and a password. With neither given the message
    // counts 2 missing, with the user name given it counts 1. With protection off, a password on
    // its own is refused as one that must not be given.
    const std::vector<Case> cases = {
        {{{"instance_id", "5"}, {"password_protected", 1}}, "MissingParameter",
         "needs 2 more parameters: password_protection_username, password_protection_password"},
        {{{"instance_id", "5"}, {"password_protected", 1}, {"password_protection_username", "u"}}, "MissingParameter",
         "needs 1 more parameters: password_protection_password"},
        {{{"instance_id", "5"}, {"password_protected", 0}, {"password_protection_password", "S3cret!"}},
         "InvalidParameter", "1 parameters must not be given: password_protection_password"},
        {{{"instance_id", "5"}, {"password_protected", "maybe"}}, "InvalidParameter", "“password_protected”"},
        {{{"instance_id", "-5"}}, "InvalidParameter", "instance_id"},
        {{{"instance_id", "5"},
          {"password_protected", 1},
          {"password_protection_username", "u"},
          {"password_protection_password", "p"}},
         nullptr, ""},
        {{{"instance_id", "5"}}, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        Json args = c.args;
        // Accepted rows are finished here, so the null type does not reach is_a() below.
        if (!c.type) {
            EXPECT_NO_THROW(V::validate_create_staging_args_or_die(args));
            continue;
        }
        try {
            V::validate_create_staging_args_or_die(args);
            ADD_FAILURE() << "no exception";
        } catch (const Orvane::Exception& e) {
            EXPECT_TRUE(e.is_a(c.type)) << e.class_name();
            // The needle includes the count and the names of the parameters, so both must agree
            // with the request.
            EXPECT_NE(e.to_en_string_no_id().find(c.needle), std::string::npos) << e.to_en_string_no_id();
            // A password is never part of the message.
            EXPECT_EQ(e.stringify().find("S3cret!"), std::string::npos);
        }
    }
}

// Needs no test root, since the check works on the value alone. It takes an integer or text and
// returns the id as an integer.
TEST(QuillboxPressduo, AnInstanceIdIsAPositiveInteger) {
    namespace P = Orvane::APICommon::Pressduo;
    EXPECT_EQ(P::validate_instance_id(std::string_view("42")), 42);
    EXPECT_NO_THROW(P::validate_instance_id(std::int64_t{1}));
    // Zero is treated as an id that was not given, a negative number as a wrong one.
    EXPECT_THROW(P::validate_instance_id(std::int64_t{0}), Orvane::Exception::MissingParameter);
    EXPECT_THROW(P::validate_instance_id(std::int64_t{-1}), Orvane::Exception::InvalidParameter);
    // Text must consist of digits only: signs, spaces, a hexadecimal prefix and a fraction are
    // refused. The last value is one more than the largest signed 64-bit integer,
    // 9223372036854775807.
    for (const char* bad : {"-1", "+1", " 1", "1 ", "0x10", "1.5", "9223372036854775808"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(P::validate_instance_id(std::string_view(bad)), Orvane::Exception::InvalidParameter);
    }
    EXPECT_THROW(P::validate_instance_id(std::string_view("")), Orvane::Exception::MissingParameter);
    // Zeros alone pass as digits but give the value 0, which counts as missing just like empty
    // text.
    EXPECT_THROW(P::validate_instance_id(std::string_view("000")), Orvane::Exception::MissingParameter);
}

// ---- Who runs the tool ----

TEST_F(QuillboxClient, RootActingForAnAccountRunsTheToolAsThatAccount) {
    // Writes the map of ids 1, 2 and 3, against which the ids are checked when root acts for this
    // account.
    nobody_sites();
    FakeQuillbox tool({answer({{"id", 1}}), answer({{"id", 1}})});
    Q as_root;
    // A fatal check, because the records below are read by position and the first must be root's
    // run.
    ASSERT_TRUE(as_root.info_for_instance(1).is_success());
    Q for_nobody(Q::Options{.user = "nobody"});
    ASSERT_TRUE(for_nobody.info_for_instance(1).is_success());
    auto runs = tool.records();
    ASSERT_EQ(runs.size(), 2u);
    // Without a named user the tool keeps the caller's identity, so this test has to run as root.
    EXPECT_EQ(runs[0]["uid"], 0);
    // The real ids must change along with the effective ones; 65534 is the user and group id of
    // nobody here.
    for (const char* id : {"uid", "euid", "gid", "egid"}) EXPECT_EQ(runs[1][id], 65534) << id;
    // The supplementary groups are replaced as well, so root's own groups are not passed on to the
    // tool.
    EXPECT_EQ(runs[1]["groups"], Json::array({65534}));
    EXPECT_EQ(runs[1]["env"]["USER"], "nobody");
    EXPECT_EQ(runs[1]["cwd"], "/");
    EXPECT_EQ(runs[1]["argv"], argv({"--info", "-format", "json", "-instance-id", "1"}));

    // Acting for an account, root names only that account's own sites.
    EXPECT_THROW(for_nobody.info_for_instance(99), Orvane::Exception::InvalidParameter);
    // Text made of digits is taken as an id and goes through the same check.
    EXPECT_THROW(for_nobody.clear_cache("99"), Orvane::Exception::InvalidParameter);
    // The source is the account's own site 1, so the refusal comes from the target: both ends are
    // checked.
    EXPECT_THROW(for_nobody.copy_data({{"instance_id", 1}, {"target_instance_id", 99}, {"publish_files", 1}}),
                 Orvane::Exception::InvalidParameter);
    // The client acts for nobody while the call names alice, and it is refused as a matter of
    // permission, not as a bad parameter.
    EXPECT_THROW(for_nobody.install("alice", "a.example"), Orvane::Exception::Permission);
    // Still the two runs from above: the refusals came before the tool was started.
    EXPECT_EQ(tool.records().size(), 2u);

    // The user is checked when the client is built, before an operation is called. Naming root is
    // refused although root may act without a named user.
    EXPECT_THROW(Q(Q::Options{.user = "root"}), Orvane::Exception::InvalidParameter);
    EXPECT_THROW(Q(Q::Options{.user = "no-such-user-qb"}), Orvane::Exception::UserNotFound);
    EXPECT_THROW(Q(Q::Options{.user = ""}), Orvane::Exception::MissingParameter);
}

TEST_F(QuillboxClient, AnUnprivilegedUserRunsTheToolAsItselfAndActsOnlyForItself) {
    // Two answers for three clients, because the first one is refused in its constructor and makes
    // no run.
    FakeQuillbox tool({answer({{"id", 1}}), answer({{"id", 1}})});
    // The child reports through its exit code, where 10, 11 and 12 tell which of the three steps
    // went wrong.
    auto r = OrvaneTest::run_child_as_nobody([] {
        try {
            Q(Q::Options{.user = "root"});
            return 10;
        } catch (const Orvane::Exception::Permission&) {
        }
        // Without a named user the tool runs as the caller, which in the child is nobody.
        if (!Q().info_for_instance(1).is_success()) return 11;
        // An unprivileged caller may name itself, and this changes nothing about the identity of
        // the run.
        if (!Q(Q::Options{.user = "nobody"}).info_for_instance(1).is_success()) return 12;
        return 0;
    });
    // Fatal, since the records mean little if the child stopped early; its error output is shown
    // to explain the failure.
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    auto runs = tool.records();
    // The refused client left no record, so the two runs belong to the two accepted ones.
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        EXPECT_EQ(run["uid"], 65534);
        EXPECT_EQ(run["euid"], 65534);
        EXPECT_EQ(run["cwd"], "/");
    }
}

}  // namespace
