/*
 * Pins how a queue task is built from a command line, stored as JSON and read back, and which
 * values pass as whole seconds. Most cases build a record through the local helper, which sets
 * command, identifier and namespace and leaves the rest at defaults, then read back words,
 * identifier or counters. Storage tests go through real JSON text, and the encoding test sends an
 * encoded word through the command tokenizer before decoding it, so both steps are checked
 * together. Tables keep each input beside its expected result, so a new case is usually one more
 * row.
 */
#include "taskqueue/Task.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "QueueTestSupport.hpp"
#include "core/Exception.hpp"
#include "taskqueue/ServerTasks.hpp"

using Orvane::Json;
using Task = Orvane::TaskQueue::Task;
using Serializer = Orvane::TaskQueue::Serializer;

using QueueTest::thrown_text;

namespace {

// Without ns the namespace stays unset, which is accepted; an empty string is a different thing
// and is refused in RefusesBadInput.
Task make(const std::string& cmd, Json id = 1, std::optional<std::string> ns = std::nullopt) {
    return Task({.cmd = cmd, .id = id, .nsid = ns});
}

}  // namespace

TEST(Task, SplitsQuotedArgumentsAndBuildsTheIdentifier) {
    Task t = make("restart   svc  'a b'   \"c\\\"d\"", 3, "ns");
    EXPECT_EQ(t.command(), "restart");
    EXPECT_EQ(t.args(), (std::vector<std::string>{"svc", "a b", "c\"d"}));
    EXPECT_EQ(t.uuid(), "TQ:ns:3");
    // The argument string keeps the original quotes and spacing, while the normalized command
    // joins the parsed words with single spaces. The normalized form cannot be split back into the
    // same arguments: 'a b' would become two words.
    EXPECT_EQ(t.argstring(), "svc  'a b'   \"c\\\"d\"");
    EXPECT_EQ(t.normalized_full_command(), "restart svc a b c\"d");
    EXPECT_EQ(t.get_arg(1), "a b");
    // The three arguments have indexes 0 to 2, so index 3 is one past the end and gives nullopt
    // instead of throwing.
    EXPECT_EQ(t.get_arg(3), std::nullopt);
    // -1 stands for no timeout given. An explicit 0 is refused at construction, so it cannot carry
    // that meaning.
    EXPECT_EQ(t.child_timeout(), -1);
    EXPECT_EQ(t.retries_remaining(), 1);
    EXPECT_FALSE(t.started().has_value());
    EXPECT_FALSE(t.pid().has_value());
}

TEST(Task, TokenizerTable) {
    struct Case {
        const char* line;
        const char* command;
        std::vector<std::string> args;
    };
    // Tabs and newlines separate words as spaces do. Quotes count only at the ends of a word, and
    // without a closing quote the space still splits, so 'unterminated word gives two arguments.
    const Case cases[] = {
        {"hup", "hup", {}},
        {"a\tb\nc", "a", {"b", "c"}},
        {"  lead x", "", {"lead", "x"}},               // leading space: empty command name
        {"cmd 'it\\'s' x", "cmd", {"it's", "x"}},       // escaped single quote
        {"cmd \"\" ''", "cmd", {"", ""}},               // empty quoted strings
        {"cmd 'unterminated word", "cmd", {"unterminated", "word"}},  // a lone quote: one leading quote removed
        {"cmd a'b", "cmd", {"a'b"}},                    // quote inside a word: no trailing quote to strip
    };
    for (const auto& c : cases) {
        Task t = make(c.line);
        EXPECT_EQ(t.command(), c.command) << c.line;
        EXPECT_EQ(t.args(), c.args) << c.line;
    }
}

TEST(Task, RefusesBadInput) {
    // Blanks alone are refused, although blanks before a word are accepted and give an empty
    // command name.
    EXPECT_THROW(make("   "), Orvane::PlainError);
    // The colon separates the parts of the identifier: namespace a:b would give TQ:a:b:1, a form
    // that is_valid_taskid rejects.
    EXPECT_THROW(make("x", 1, "a:b"), Orvane::PlainError);
    EXPECT_THROW(make("x", 1, ""), Orvane::PlainError);
    // An identifier must be a whole number above zero, as a number or as its plain text; "7"
    // passes below, " 1" and "1.5" do not.
    for (Json id : {Json(0), Json(-1), Json("0"), Json(" 1"), Json("1.5"), Json(1.5), Json(nullptr), Json("")})
        EXPECT_THROW(make("x", id), Orvane::PlainError) << id.dump();
    EXPECT_THROW(Task({.cmd = Json(5), .id = 1}), Orvane::PlainError);
    EXPECT_THROW(Task({.cmd = "x", .id = 1, .timeout = Json(0)}), Orvane::PlainError);
    EXPECT_THROW(Task({.cmd = "x", .id = 1, .retries = Json(-2)}), Orvane::PlainError);
    EXPECT_NO_THROW(Task({.cmd = "x", .id = "7", .timeout = Json("30"), .retries = 3}));
}

TEST(Task, UserDataHoldsScalarsOnlyAndNamesTheBadKeysSorted) {
    std::string text = thrown_text([] {
        Task({.cmd = "x", .id = 1, .userdata = Json{{"z", Json::array()}, {"a", Json::object()}, {"ok", 1}}});
    });
    // The bad keys are entered as z, then a. Matching "a z" also shows that ok was not listed,
    // because sorting would put it between the two.
    EXPECT_NE(text.find("a z"), std::string::npos) << text;
    EXPECT_THROW(Task({.cmd = "x", .id = 1, .userdata = Json::array()}), Orvane::PlainError);
    Task t({.cmd = "x", .id = 1, .userdata = Json{{"k", "v"}}});
    EXPECT_EQ(t.get_userdata("k"), Json("v"));
    EXPECT_EQ(t.get_userdata("absent"), std::nullopt);
}

TEST(Task, IdentifierForm) {
    for (const char* good : {"TQ:a:12", "TQ:ns-1:1"}) EXPECT_TRUE(Task::is_valid_taskid(good)) << good;
    // The entry with a final newline guards against a pattern whose end anchor also matches just
    // before a last newline.
    for (const char* bad : {"TQ::12", "TQ:a:b:12", "TQ:a:12x", "TQ:a:12\n", "tq:a:1", "TQ:a:"})
        EXPECT_FALSE(Task::is_valid_taskid(bad)) << bad;
}

TEST(Task, MutateKeepsTheIdentifierAndSharesUserData) {
    Task t({.cmd = "x y", .id = 4, .nsid = "q", .userdata = Json{{"a", 1}}});
    // mutate returns a new record for timeout and retries but merges user data into the map both
    // records hold. A caller must not take the source's user data for a snapshot.
    Task m = t.mutate({.timeout = 30, .retries = 2, .userdata = Json{{"b", 2}}});
    EXPECT_EQ(m.uuid(), t.uuid());
    EXPECT_EQ(m.child_timeout(), 30);
    EXPECT_EQ(m.retries_remaining(), 2);
    EXPECT_EQ(m.get_userdata("a"), Json(1));
    EXPECT_EQ(t.get_userdata("b"), Json(2));  // the merge is seen by the source record
    EXPECT_EQ(t.child_timeout(), -1);
    // Zero retries cannot be requested, though the counter may reach zero by decrementing.
    EXPECT_THROW((void)t.mutate({.retries = 0}), Orvane::PlainError);
}

TEST(Task, DecrementStopsAtZero) {
    Task t({.cmd = "x", .id = 1, .retries = 1});
    t.decrement_retries();
    // The counter is already 0 here and must not go to -1, the value retries would take from a
    // plain subtraction.
    t.decrement_retries();
    EXPECT_EQ(t.retries_remaining(), 0);
}

TEST(Task, StoredFormRoundTripsAndReconstituteChecksFields) {
    Task t({.cmd = "restartsrv 'a b' c", .id = 9, .nsid = "q", .timeout = 60, .userdata = Json{{"k", "v"}}});
    t.set_pid(1234);
    t.begin();
    (void)t.normalized_full_command();
    // Dumping and parsing again proves that the fields survive as text, not merely as a copied
    // JSON value.
    Json stored = Json::parse(t.TO_JSON().dump());
    auto back = Task::reconstitute(stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->TO_JSON(), t.TO_JSON());
    EXPECT_EQ(back->args(), t.args());
    EXPECT_EQ(back->pid(), 1234);

    // A null value means there is no task and gives nullopt; a value of the wrong type, such as an
    // array, throws.
    EXPECT_EQ(Task::reconstitute(Json()), std::nullopt);
    EXPECT_THROW(Task::reconstitute(Json::array()), Orvane::PlainError);

    // The _pid key must be present but may be null, as for a task that has no process yet. For
    // _uuid both a missing key and a null are refused, each with its own message.
    Json no_pid = stored;
    no_pid.erase("_pid");
    EXPECT_NE(thrown_text([&] { Task::reconstitute(no_pid); }).find("_pid"), std::string::npos);
    Json null_pid = stored;
    null_pid["_pid"] = nullptr;
    EXPECT_NO_THROW(Task::reconstitute(null_pid));

    Json no_uuid = stored;
    no_uuid.erase("_uuid");
    EXPECT_NE(thrown_text([&] { Task::reconstitute(no_uuid); }).find("lacks the field “_uuid”"), std::string::npos);
    Json null_uuid = stored;
    null_uuid["_uuid"] = nullptr;
    EXPECT_NE(thrown_text([&] { Task::reconstitute(null_uuid); }).find("undefined"), std::string::npos);
    // Stored arguments must be a list; text is refused, not split into words.
    Json args_text = stored;
    args_text["_args"] = "a b";
    EXPECT_THROW(Task::reconstitute(args_text), Orvane::PlainError);
}

TEST(Serializer, LoadsArraysOnly) {
    // Blank text and bare scalars load as nothing, while an object or cut-off text throws, so a
    // caller has to handle both outcomes.
    EXPECT_EQ(Serializer::load(""), std::nullopt);
    EXPECT_EQ(Serializer::load("  \n"), std::nullopt);
    EXPECT_EQ(Serializer::load("42"), std::nullopt);
    EXPECT_EQ(Serializer::load("\"x\""), std::nullopt);
    auto items = Serializer::load(R"(["tag","1",{"a":1}])");
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 3u);
    EXPECT_THROW(Serializer::load(R"({"a":1})"), Orvane::Exception);
    EXPECT_THROW(Serializer::load("[1,"), Orvane::Exception);
    EXPECT_EQ(Serializer::save({"t", 1}), R"(["t",1])");
    EXPECT_EQ(Serializer::filename("/d/q"), "/d/q.json");
}

TEST(Serializer, EncodedParametersTravelAsOneWordAndDecodeBack) {
    Json value = {{"user", "bob smith"}, {"list", {1, "two 'q'", nullptr}}};
    std::string word = Orvane::ServerTasks::encode_param(value);
    // A blank or quote in the word would make the tokenizer split or strip it, and the value could
    // no longer be decoded from one argument.
    EXPECT_EQ(word.find_first_of(" \t'\""), std::string::npos) << word;
    Task t = make("cmd " + word + " tail");
    ASSERT_EQ(t.args().size(), 2u);
    EXPECT_EQ(Serializer::decode_param(t.args()[0]), value);
    // %7B decodes to an opening brace, so the text becomes {broken, which is not valid JSON.
    EXPECT_THROW(Serializer::decode_param("%7Bbroken"), Orvane::PlainError);
}

// What a schedule may store as a time: anything else would be dropped by
// the next load, losing the task without a word.
TEST(WholeSeconds, AcceptsOnlyWholeNumbersInRange) {
    struct Case {
        Json value;
        std::optional<int64_t> expected;
    };
    // A number and its text give the same result, but the text must be in its shortest form: "0"
    // passes, "00" and "05" do not. The largest allowed value is accepted and one more is refused.
    // ULLONG_MAX matters because a cast to a signed 64-bit type would turn it into -1.
    const Case cases[] = {
        {Json(5), 5},
        {Json("5"), 5},
        {Json(0), 0},
        {Json("0"), 0},
        {Json("5\n"), std::nullopt},
        {Json(" 5"), std::nullopt},
        {Json("00"), std::nullopt},
        {Json("05"), std::nullopt},
        {Json("1e20"), std::nullopt},
        {Json(1e20), std::nullopt},
        {Json(5.5), std::nullopt},
        {Json(-1), std::nullopt},
        {Json("-1"), std::nullopt},
        {Json("+5"), std::nullopt},
        {Json(""), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json(true), std::nullopt},
        {Json(Orvane::kMaxSeconds), Orvane::kMaxSeconds},
        {Json(Orvane::kMaxSeconds + 1), std::nullopt},
        {Json(LLONG_MAX), std::nullopt},
        {Json(ULLONG_MAX), std::nullopt},
        {Json("99999999999999999999999"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Orvane::whole_seconds(c.value), c.expected) << c.value.dump();
}
