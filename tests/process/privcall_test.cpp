// Privileged calls end to end: the call packs its request, the fake daemon
// answers over a real socket, and the answer becomes a payload or an error.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "../config/ConfigTestSupport.hpp"
#include "../support/FakePrivd.hpp"
#include "config/UserState.hpp"
#include "core/Exception.hpp"
#include "process/AdminBinCall.hpp"

namespace {

using Orvane::Json;
using OrvaneTest::FakePrivd;
namespace C = Orvane::AdminBin::Call;
namespace Exit = Orvane::AdminBin::Utils::Exit;

// Builds the scripted answers for the fake daemon. An answer has two layers, the wrapper's own
// status outside and the action's status inside `data`, and a call throws if either of them is 0.
class PrivCall : public ConfigTest::Fixture {
protected:
    // Scripts a single answer. It is dumped to text first, because the fake sends the string as it
    // stands; a list with several entries answers several calls in turn.
    static Json reply(const Json& answer) { return Json::array({Json{{"reply", answer.dump()}}}); }
    static Json ok(const Json& payload) {
        return Json{{"status", 1}, {"error", 0}, {"data", {{"status", 1}, {"payload", payload}}}};
    }
    static C::Options quick() { return C::Options{.timeout = 20}; }
};

// A named function, so that the caller's name the request carries is known.
Json fetch_quota() { return C::call("Orvane", "quota", "GET", Json::array({"alice", 7}), C::Options{.timeout = 20}); }

TEST_F(PrivCall, ACallCarriesItsCallerAndArgumentsAndReturnsThePayload) {
    ::setenv("HTTP_HOST", "panel.example", 1);
    // One answer for each of the three calls below, in their order.
    FakePrivd fake(Json::array({Json{{"reply", ok({10, 20, 30}).dump()}}, Json{{"reply", ok({10, 20, 30}).dump()}},
                                Json{{"reply", ok(Json::array()).dump()}}}));
    EXPECT_EQ(fetch_quota(), Json::array({10, 20, 30}));
    // call_first picks the first element of the payload list, 10 out of 10, 20, 30; an empty list
    // gives null rather than an error.
    EXPECT_EQ(C::call_first("Orvane", "quota", "GET", {}, quick()), 10);
    EXPECT_TRUE(C::call_first("Orvane", "quota", "GET", {}, quick()).is_null());
    ::unsetenv("HTTP_HOST");

    auto records = fake.finish();
    ASSERT_EQ(records.size(), 3u);
    // The request travels as JSON text inside the record, so it needs a second parse.
    Json sent = Json::parse(records[0]["request"].get<std::string>());
    EXPECT_EQ(sent["namespace"], "Orvane");
    EXPECT_EQ(sent["module"], "quota");
    EXPECT_EQ(sent["function"], "GET");
    EXPECT_EQ(sent[std::string(C::SERIALIZATION_KEY)], C::SERIALIZATION);
    EXPECT_EQ(sent["env"]["HTTP_HOST"], "panel.example");
    // `data` has two entries: the call's own details with the caller's name first, then the
    // argument list as it was passed.
    ASSERT_EQ(sent["data"].size(), 2u);
    // The name is searched for as a part, so it may carry more than the bare function name.
    EXPECT_NE(sent["data"][0][std::string(C::CALLER_KEY)].get<std::string>().find("fetch_quota"), std::string::npos)
        << sent["data"];
    EXPECT_EQ(sent["data"][1], Json::array({"alice", 7}));
}

TEST_F(PrivCall, AnExitCodeIsThrownWithTheCodeAndTheDaemonsMessageWithoutItsNewline) {
    // An exit code together with status 0 selects this form of the error: the text is built from
    // the call and the code, and the daemon's message goes into a field of its own.
    FakePrivd fake(reply(Json{{"status", 0}, {"exit_code", 2}, {"statusmsg", "quota tool failed\n"}}));
    try {
        C::call("Orvane", "quota", "GET", {}, quick());
        FAIL() << "no exception";
    } catch (const Orvane::Exception& e) {
        EXPECT_EQ(e.get("exit_code"), 2);
        EXPECT_EQ(e.get("message_from_subprocess"), "quota tool failed");
        // The parts are namespace, module and function, then the exit code.
        EXPECT_EQ(e.to_en_string_no_id(), "Orvane/quota/GET: 2");
    }
    // The call keeps its errors out of the error map: they are thrown.
    EXPECT_TRUE(Orvane::OVERROR().empty());
    fake.finish();
}

TEST_F(PrivCall, AFailedWrapperStatusIsThrownWithItsMessageOrADefault) {
    // The first answer has a message and the second has none, in the same order as the expected
    // texts in the loop.
    FakePrivd fake(Json::array({Json{{"reply", Json{{"status", 0}, {"statusmsg", "denied"}}.dump()}},
                                Json{{"reply", Json{{"status", 0}}.dump()}}}));
    for (const char* expected : {"denied", "The privileged call “Orvane/quota/GET” failed without a message."}) {
        try {
            C::call("Orvane", "quota", "GET", {}, quick());
            ADD_FAILURE() << "no exception";
        } catch (const Orvane::Exception& e) {
            EXPECT_EQ(e.to_en_string_no_id(), expected);
        }
    }
    fake.finish();
}

TEST_F(PrivCall, AnActionsErrorArrivesWithItsClassIdAndMetadata) {
    struct Case {
        const char* name;
        Json data;
        const char* type;
        const char* text;
    };
    // A full class name loses its common prefix in type(), and a short one is looked up as it is.
    // An empty or unknown class becomes the plain base exception, so the error is still thrown;
    // without an error_string its text is empty.
    const Case cases[] = {
        {"full class name",
         {{"status", 0},
          {"class", "Orvane::Exception::IO::FileNotFound"},
          {"error_string", "no such quota file"},
          {"error_metadata", {{"path", "/q"}}},
          {"error_id", "ROOTSIDE1"}},
         "IO::FileNotFound",
         "no such quota file"},
        {"short class name", {{"status", 0}, {"class", "Timeout"}, {"error_string", "slow"}}, "Timeout", "slow"},
        {"empty class", {{"status", 0}, {"class", ""}, {"error_string", "plain"}}, "Orvane::Exception", "plain"},
        {"unknown class", {{"status", 0}, {"class", "NoSuchClass"}}, "Orvane::Exception", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outer status is 1, since the wrapper did its part; the failure sits in the action's
        // data alone.
        FakePrivd fake(reply(Json{{"status", 1}, {"data", c.data}}));
        try {
            C::call("Orvane", "quota", "GET", {}, quick());
            ADD_FAILURE() << "no exception";
        } catch (const Orvane::Exception& e) {
            EXPECT_EQ(e.type(), c.type);
            EXPECT_EQ(e.to_en_string_no_id(), c.text);
            // Without an id in the answer there is no fixed value to compare with.
            if (c.data.contains("error_id")) {
                EXPECT_EQ(e.id(), "ROOTSIDE1");
            }
            if (c.data.contains("error_metadata")) {
                EXPECT_EQ(e.get("path"), "/q");
            }
        }
        fake.finish();
    }
}

TEST_F(PrivCall, TransportFailuresAreThrown) {
    // Nothing listens.
    try {
        // This test creates no FakePrivd, so the connection itself fails before a request can be
        // sent.
        C::call("Orvane", "quota", "GET", {}, quick());
        ADD_FAILURE() << "no exception";
    } catch (const Orvane::Exception& e) {
        EXPECT_NE(e.to_en_string_no_id().find("could not connect to the privileged wrapper"), std::string::npos)
            << e.to_en_string_no_id();
    }
    EXPECT_TRUE(Orvane::OVERROR().empty());
    // Not waiting for an answer is no reason to pretend the request went out.
    EXPECT_THROW(C::call_nowait("Orvane", "quota", "GET", {}, quick()), Orvane::Exception);
}

TEST_F(PrivCall, WaitlessCallsAndStreamsSend) {
    // The first entry never answers, which a waitless call must not mind; the second is raw text
    // and not JSON, because a stream passes on the bytes it gets.
    FakePrivd fake(Json::array({Json{{"silent", true}}, Json{{"reply", "raw output of the action"}}}));
    EXPECT_NO_THROW(C::call_nowait("Orvane", "cache", "REBUILD", {"x"}, quick()));
    FilesTest::TempDir dir;
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // The output went to the descriptor, so the returned list is empty.
    EXPECT_EQ(C::stream(out, "Orvane", "logs", "TAIL", {}, quick()), Json::array());
    ::close(out);
    EXPECT_EQ(FilesTest::read_plain(dir / "out"), "raw output of the action");
    // finish() hands over the requests the fake recorded, including that of the call nobody
    // answered.
    auto records = fake.finish();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Json::parse(records[0]["request"].get<std::string>())["data"][1], Json::array({"x"}));
}

TEST(AdminBinExit, ExitMessagesDescribeTheWaitStatus) {
    const Json call = {{"namespace", "Orvane"}, {"module", "quota"}, {"function", "GET"}};
    // A wait status keeps the exit code in its second byte, so 2 << 8 = 512 is exit code 2, while
    // a bare 9 is an end by SIGKILL. exit_msg_for_code takes the code itself: its 2 is exit code
    // 2, where the same number as a wait status would mean SIGINT.
    EXPECT_EQ(Exit::exit_msg(2 << 8, call), "Orvane/quota/GET: 2");
    EXPECT_EQ(Exit::exit_msg(SIGKILL, call), "Orvane/quota/GET: SIGKILL (9)");
    EXPECT_EQ(Exit::exit_msg_for_code(2, call), "Orvane/quota/GET: 2");
}

}  // namespace
