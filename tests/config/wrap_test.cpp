// The privileged wrapper client against the fake daemon over a real socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/FakePrivd.hpp"
#include "ConfigTestSupport.hpp"
#include "config/UserState.hpp"
#include "config/Wrap.hpp"
#include "core/App.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "core/WriteAll.hpp"
#include "files/UniqueFd.hpp"
#include "files/codec/AdminBinSerializer.hpp"

namespace {

using Orvane::Json;
using OrvaneTest::FakePrivd;
namespace W = Orvane::Wrap;

// Starts and ends each test with an empty error map and an empty context. Both outlive a single
// call, and a context left over from one test would decide under which key the next one finds its
// error.
class WrapClient : public ConfigTest::Fixture {
protected:
    WrapClient() {
        Orvane::OVERROR().clear();
        Orvane::App::context() = "";
    }
    ~WrapClient() override {
        Orvane::OVERROR().clear();
        Orvane::App::context() = "";
    }
    // A complete request that a test then alters in the one point it is about. The timeout of 20
    // seconds is long enough that a test can tell a prompt failure from one that waited it out.
    static W::Request request() {
        W::Request r;
        r.namespace_ = "Orvane";
        r.module = "Quota";
        r.function = "GET";
        r.action = "GET";
        r.data = Json::array({Json{{"user", "alice"}}});
        r.timeout = 20;
        return r;
    }
    // A script of one step for the fake daemon, with the answer dumped to text because that is
    // what travels over the socket.
    static Json reply(const Json& answer) { return Json::array({Json{{"reply", answer.dump()}}}); }
};

TEST_F(WrapClient, ASuccessfulAnswerComesBackWithItsRawTextAndTheRequestReachesTheDaemonWhole) {
    const Json answer = {{"status", 1}, {"error", 0}, {"data", {{"used", 42}}}};
    FakePrivd fake(reply(answer));
    W::Request r = request();
    r.env = {{"LANG", "de"}};
    // The extra fields join the request but can't replace its own: "serialization" arrives, while
    // "module" stays Quota.
    r.extra = {{"serialization", "json"}, {"module", "must not replace"}};
    Json got = W::send_ovwrapd_request(r);

    EXPECT_EQ(got["data"]["used"], 42);
    // The daemon's answer also comes back unparsed, byte for byte as it was sent.
    EXPECT_EQ(got["response_ref"], answer.dump());
    auto records = fake.finish();
    ASSERT_EQ(records.size(), 1u);
    std::string wire = records[0]["request"];
    ASSERT_TRUE(wire.ends_with(W::REQUEST_TERMINATOR)) << wire;
    // The terminator is still attached here, so it has to be something a JSON parser skips.
    Json sent = Json::parse(wire);
    // Comparing the whole record also shows what stays behind: the timeout is the client's own
    // affair and isn't sent.
    EXPECT_EQ(sent, (Json{{"version", W::SERIALIZER_VERSION},
                          {"namespace", "Orvane"},
                          {"module", "Quota"},
                          {"function", "GET"},
                          {"action", "GET"},
                          {"env", {{"LANG", "de"}}},
                          {"data", Json::array({Json{{"user", "alice"}}})},
                          {"serialization", "json"}}));
    // The daemon sees the caller as uid 0, so this test expects to run as root.
    EXPECT_EQ(records[0]["uid"], 0);
    EXPECT_TRUE(Orvane::OVERROR().empty());
}

TEST_F(WrapClient, ADaemonThatIsNotRunningGivesAFailureRecordAndOneErrorUnderTheContextUnlessAskedNot) {
    // Both rounds must return the same kind of failure record and write it to the log. The flag
    // decides only whether the error map gets it too.
    for (bool no_overror : {false, true}) {
        SCOPED_TRACE(no_overror);
        Orvane::OVERROR().clear();
        W::Request r = request();
        r.no_overror = no_overror;
        // No fake daemon was started, so there is no socket at the path and the connection fails
        // with that reason.
        Json got = W::send_ovwrapd_request(r);
        EXPECT_EQ(got["status"], 0);
        EXPECT_EQ(got["error"], 1);
        const std::string msg = W::failure_message(got);
        EXPECT_NE(msg.find(W::OVWRAPD_SOCKET_PATH()), std::string::npos) << msg;
        EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
        if (no_overror) {
            EXPECT_TRUE(Orvane::OVERROR().empty());
        } else {
            ASSERT_EQ(Orvane::OVERROR().size(), 1u);
            EXPECT_EQ(Orvane::OVERROR()[std::string(W::DEFAULT_CONTEXT)], msg);
            // An empty context is set to the default one when the error is stored, and it stays
            // set after the call.
            EXPECT_EQ(Orvane::App::context(), W::DEFAULT_CONTEXT);
        }
        EXPECT_NE(log_text().find(msg), std::string::npos);
    }
    // A context already set keeps the error.
    Orvane::OVERROR().clear();
    Orvane::App::context() = "quota";
    W::send_ovwrapd_request(request());
    EXPECT_EQ(Orvane::OVERROR().count("quota"), 1u);
}

TEST_F(WrapClient, TheTransportFailuresEachGiveAFailureRecordNamingTheCall) {
    struct Case {
        const char* name;
        Json step;
        double timeout;
        const char* text;
    };
    // The expected texts carry checkable numbers: "<html>oops</html>" has 6 + 4 + 7 = 17 bytes,
    // and the limit for an answer is 4 * 1024 * 1024 = 4194304. The text "12" is valid JSON and is
    // still refused, since an answer has to be a record.
    const Case cases[] = {
        {"closes without a word", {{"close", true}}, 20, "“Orvane/Quota/GET” ended without an answer"},
        {"answers garbage", {{"reply", "<html>oops</html>"}}, 20, "is not a record (17 bytes): <html>oops</html>"},
        {"answers a bare number", {{"reply", "12"}}, 20, "is not a record"},
        {"never answers", {{"silent", true}}, 1, "did not answer within 1 seconds"},
        {"answers without end", {{"flood", true}}, 20, "is longer than 4194304 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Orvane::OVERROR().clear();
        FakePrivd fake(Json::array({c.step}));
        W::Request r = request();
        // Only the silent daemon gets a timeout of 1 second. The other cases have 20, so one that
        // was noticed by its timeout alone would break the bound of 15 below.
        r.timeout = c.timeout;
        auto start = std::chrono::steady_clock::now();
        Json got = W::send_ovwrapd_request(r);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(15));
        EXPECT_EQ(got["status"], 0);
        EXPECT_EQ(got["error"], 1);
        EXPECT_NE(W::failure_message(got).find(c.text), std::string::npos) << W::failure_message(got);
        // The caller and the error map get the same text, so either can be shown to the user.
        EXPECT_EQ(Orvane::OVERROR()[std::string(W::DEFAULT_CONTEXT)], W::failure_message(got));
        fake.finish();
    }
}

TEST_F(WrapClient, APeerThatIsNotRootIsRefusedBeforeAnythingIsSent) {
    // The daemon has a successful answer ready. If the client took it, the forged data would show
    // up in the result.
    FakePrivd fake(reply(Json{{"status", 1}, {"data", {{"forged", true}}}}), /*as_nobody=*/true);
    W::Request r = request();
    r.data = Json::array({Json{{"password", "hunter2"}}});
    Json got = W::send_ovwrapd_request(r);
    EXPECT_EQ(got["status"], 0);
    EXPECT_FALSE(got.contains("data"));
    EXPECT_NE(W::failure_message(got).find("does not run as root (its user id is 65534)"), std::string::npos)
        << W::failure_message(got);
    auto records = fake.finish();
    // The connection itself is made, since the peer's user id can be asked for only on a connected
    // socket. The request recorded on it is empty: the password never left the client.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["request"], "");
}

TEST_F(WrapClient, APassedDescriptorReachesTheDaemonWithTheRequest) {
    FakePrivd fake(reply(Json{{"status", 1}}));
    FilesTest::TempDir dir;
    FilesTest::write_plain(dir / "passed", "contents of the passed file");
    int fd = ::open((dir / "passed").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    W::Request r = request();
    // The descriptor stays the caller's: it has to be open during the call and is closed here
    // afterwards.
    r.fdpass = fd;
    Json got = W::send_ovwrapd_request(r);
    ::close(fd);
    EXPECT_EQ(got["status"], 1);
    auto records = fake.finish();
    ASSERT_EQ(records.size(), 1u);
    // The daemon read this through the descriptor it received, not through a path.
    EXPECT_EQ(records[0]["fd"], "contents of the passed file");
    // The request must still parse, so passing the descriptor leaves no stray bytes in it.
    EXPECT_NO_THROW(Json::parse(records[0]["request"].get<std::string>()));
}

TEST_F(WrapClient, AStreamedAnswerIsCopiedToTheHandleAndAWaitlessRequestReturnsAtOnce) {
    std::string big(600000, 'x');  // more than two chunks
    // One step for each connection: the first is answered with the big text, the second never.
    FakePrivd fake(Json::array({Json{{"reply", big}}, Json{{"silent", true}}}));
    FilesTest::TempDir dir;
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    W::Request r = request();
    r.stream = out;
    Json got = W::send_ovwrapd_request(r);
    ::close(out);
    // A streamed body goes to the handle unparsed. It is no JSON at all, and the result is still a
    // success, without data or raw text.
    EXPECT_EQ(got, (Json{{"status", 1}, {"error", 0}}));
    EXPECT_EQ(FilesTest::read_plain(dir / "out"), big);

    W::Request w = request();
    w.nowait = true;
    // The daemon stays silent, so a client that waited would need the full 60 seconds and break
    // the bound of 30.
    w.timeout = 60;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(W::send_ovwrapd_request(w), (Json{{"status", 1}, {"error", 0}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    auto records = fake.finish();
    ASSERT_EQ(records.size(), 2u);
    // Not waiting for the answer must not cut the request short: it arrives up to its terminator.
    EXPECT_TRUE(records[1]["request"].get<std::string>().ends_with(W::REQUEST_TERMINATOR));
}

TEST_F(WrapClient, ADaemonThatHangsUpMidRequestIsAFailureNotABrokenPipeSignal) {
    FakePrivd fake(Json::array({Json{{"hangup", true}}}));
    // Runs in a child because a SIGPIPE would end the whole process. The default action is put
    // back first, since an inherited "ignore" would hide the very signal this test looks for.
    auto child = OrvaneTest::run_child([] {
        ::signal(SIGPIPE, SIG_DFL);
        W::Request r = request();
        // 8 << 20 is 8388608 bytes, so the client is still writing when the daemon hangs up.
        r.data = Json::array({std::string(8 << 20, 'a')});  // far beyond the socket's buffer
        Json got = W::send_ovwrapd_request(r);
        return got["status"] == 0 && got["error"] == 1 ? 0 : 1;
    });
    // The child must not have died by a signal; the exit code then tells whether the failure
    // record was right.
    EXPECT_EQ(child.signal(), 0) << child.err;
    EXPECT_EQ(child.exit_code(), 0) << child.err;
    fake.finish();
}

TEST_F(WrapClient, ErrorsInTheAnswerAreKeptAsText) {
    struct Case {
        const char* name;
        Json answer;
        const char* kept;
    };
    // The places a message can come from: data as text, the "message" of a map, the first item of
    // a list, a nested statusmsg, then error itself if it is text. With none of these, a sentence
    // naming the call is used. An exit code wins over the bare error flag: {"error": 1,
    // "exit_code": 3} is kept as "Orvane/Quota/GET: 3".
    const Case cases[] = {
        {"data as text", {{"status", 0}, {"error", 1}, {"data", "quota exceeded"}}, "quota exceeded"},
        {"data as map", {{"status", 0}, {"error", 1}, {"data", {{"message", "from the map"}}}}, "from the map"},
        {"data as list", {{"status", 0}, {"error", 1}, {"data", {"first", "second"}}}, "first"},
        {"status message", {{"status", 0}, {"error", 1}, {"statusmsg", {{"statusmsg", "nested"}}}}, "nested"},
        {"error as text", {{"status", 0}, {"error", "the error itself"}}, "the error itself"},
        {"nothing", {{"status", 0}, {"error", 1}}, "The privileged call “Orvane/Quota/GET” failed."},
        // An exit code is a code: 2, never a death by signal 2.
        {"exit code", {{"status", 0}, {"exit_code", 2}}, "Orvane/Quota/GET: 2"},
        {"exit code and error", {{"status", 0}, {"error", 1}, {"exit_code", 3}}, "Orvane/Quota/GET: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Orvane::OVERROR().clear();
        FakePrivd fake(reply(c.answer));
        Json got = W::send_ovwrapd_request(request());
        EXPECT_EQ(got["status"], 0);
        // The raw text goes with successful answers; a failed one comes back without it.
        EXPECT_FALSE(got.contains("response_ref"));
        EXPECT_EQ(Orvane::OVERROR()[std::string(W::DEFAULT_CONTEXT)], c.kept);
        fake.finish();
    }
    Orvane::OVERROR().clear();
    FakePrivd fake(reply(Json{{"status", 0}, {"error", 1}, {"data", "kept out"}}));
    // The same kind of failure through the variant that leaves the error map alone.
    W::send_ovwrapd_request_no_overror(request());
    EXPECT_TRUE(Orvane::OVERROR().empty());
    fake.finish();
}

// Answers one connection on the wrapper's socket with bytes that a script of
// the fake daemon cannot carry (it is JSON, so its texts are UTF-8).
class RawDaemon {
public:
    // Binds and listens before the thread starts, so a client that connects right after
    // construction finds the socket even if accept4() hasn't been reached.
    explicit RawDaemon(std::string answer) {
        const std::string path = W::OVWRAPD_SOCKET_PATH();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        listener_ = Orvane::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed and one byte is held back, so the path always ends in a NUL.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path.c_str());
        // bind() fails on a path that exists. The loop below makes a daemon per case on the same
        // path, which is why the old socket file is unlinked first.
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
        // The thread takes the answer by move and reaches the listener through this, so the object
        // has to stay where it is while the thread runs.
        server_ = std::thread([this, answer = std::move(answer)] {
            Orvane::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            char buf[4096];
            // Reading ends when the client closes its sending side. The answer therefore goes out
            // after the whole request, and a client that kept that side open would get none before
            // its timeout.
            while (::read(conn.get(), buf, sizeof buf) > 0) {
            }
            (void)Orvane::write_all_fd(conn.get(), answer);
        });
    }
    // Waits for the one connection to be served. Each daemon needs a client that connects, or the
    // thread stays in accept4() and this join with it.
    ~RawDaemon() { server_.join(); }
    RawDaemon(const RawDaemon&) = delete;
    RawDaemon& operator=(const RawDaemon&) = delete;

private:
    // The thread accepts on this socket, so it must stay open until the destructor has joined.
    Orvane::UniqueFd listener_;
    std::thread server_;
};

// The answer's texts are bytes: logging a failed answer must not depend on
// their being UTF-8 (the dump of the answer for the warning used to throw
// out of a client that never throws).
TEST_F(WrapClient, AFailedAnswerWhoseTextsAreNotUtf8IsLoggedAndKept) {
    struct Case {
        const char* name;
        std::string answer;
        std::string kept;
    };
    // The bytes 0xff and 0xfe occur in no UTF-8 text. In the first case the bad byte sits in a
    // message that the exit code displaces, so it matters for the log alone. In the second it is
    // part of the kept text, where the JSON escape \n has become a real line feed.
    const Case cases[] = {
        {"exit code", "{\"status\":0,\"exit_code\":2,\"statusmsg\":\"quota \xff failed\"}", "Orvane/Quota/GET: 2"},
        {"error", "{\"status\":0,\"error\":1,\"statusmsg\":\"bad \xfe\\n\"}", "bad \xfe\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Orvane::OVERROR().clear();
        RawDaemon daemon(c.answer);
        Json got;
        // The result is declared outside the macro so that the checks below can still see it.
        ASSERT_NO_THROW(got = W::send_ovwrapd_request(request()));
        EXPECT_EQ(got["status"], 0);
        EXPECT_EQ(Orvane::OVERROR()[std::string(W::DEFAULT_CONTEXT)], c.kept);
    }
}

TEST_F(WrapClient, DebugCopiesOfRequestAndAnswerMaskSecrets) {
    FakePrivd fake(reply(Json{{"status", 1}, {"data", {{"token", "answer-secret"}}}}));
    // The debug copies go to standard error, which a child lets the test capture. The raised debug
    // level ends with the child too.
    auto child = OrvaneTest::run_child([] {
        Orvane::Debug::debug_level(3);
        W::Request r = request();
        r.data = Json::array({Json{{"password", "request-secret"}, {"user", "alice"}}});
        Json got = W::send_ovwrapd_request(r);
        return got["status"] == 1 ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.err;
    EXPECT_EQ(child.err.find("request-secret"), std::string::npos) << child.err;
    EXPECT_EQ(child.err.find("answer-secret"), std::string::npos) << child.err;
    // The two headings prove that the copies were printed; without them the missing secrets would
    // prove nothing.
    EXPECT_NE(child.err.find("[ovwrapd request]"), std::string::npos) << child.err;
    EXPECT_NE(child.err.find("[ovwrapd response]"), std::string::npos) << child.err;
    // Masking goes by field: the user's name next to the password stays readable.
    EXPECT_NE(child.err.find("alice"), std::string::npos) << child.err;
    fake.finish();
}

}  // namespace
