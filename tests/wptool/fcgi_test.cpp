/*
 * Drives the FastCGI client against a peer on a Unix socket: mostly a scripted server that plays
 * back given records and logs what it receives, and at the end a separate responder program. The
 * first tests need no server and check the query string, the parameters and the parsing of CGI
 * output. A request test scripts the replies, one list of steps per connection, makes its calls
 * through client(), and then often reads the server's log to see what went over the wire. Failures
 * are turned into a type and a text so that tables can compare them. Tests that change the process
 * for good, by a system call filter or other user ids, do so in a child.
 */
#include "wptool/Fcgi.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <chrono>
#include <string>
#include <vector>

#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "files/UniqueFd.hpp"
#include "../support/Child.hpp"
#include "../support/FakeFcgi.hpp"

using Overdesk::Quillbox::Fcgi;
using Overdesk::Quillbox::FcgiResponse;
using Overdesk::Quillbox::TaskMonitor;
using Json = Orvane::Json;
using namespace std::chrono_literals;

namespace {

// The text of whatever `body` throws, with its class; "" when it returns.
struct Thrown {
    // The short name, such as "InvalidParameter", for the derived classes; a plain exception of
    // the base class reads "Orvane::Exception".
    std::string type;
    std::string text;
};
// Turns an exception into values that a table can compare. An empty type means that the body
// returned, so a check for an expected type also fails when nothing was thrown. Exceptions outside
// these two families are not caught and fail the test through the framework.
template <class Body>
Thrown thrown_by(Body&& body) {
    try {
        body();
    } catch (const Orvane::Exception& e) {
        return {e.type(), e.to_en_string_no_id()};
    } catch (const Orvane::PlainError& e) {
        return {"PlainError", e.what()};
    }
    return {};
}

// Record types are those of the FastCGI protocol: 6 is standard output, 7 standard error and 3 the
// end of a request. These helpers give no request id; rows that want a foreign id spell the record
// out.
Json stdout_record(const std::string& text) { return {{"type", 6}, {"content", text}}; }
Json stderr_record(const std::string& text) { return {{"type", 7}, {"content", text}}; }
// The two statuses are independent. The first is the application's exit code, which the client
// reports shifted left by 8 (2 becomes 512); the second is 0 for a completed request, and other
// values mean that the server refused it.
Json end_record(unsigned app = 0, int protocol = 0) {
    return {{"type", 3}, {"app_status", app}, {"protocol_status", protocol}};
}
// A whole JSON reply of the endpoint.
Json ok_reply(const Json& body, const std::string& status = "200 OK") {
    // Complete only as far as the protocol goes: both end statuses are 0, but the HTTP status may
    // still be a failure such as "404 Not Found", which the client then has to find in the text.
    return Json::array({stdout_record("Status: " + status + "\r\nContent-Type: application/json\r\n\r\n" + body.dump()),
                        end_record()});
}

// From here on every socket(2) of this process fails with `error`.
bool fail_socket_calls(int error) {
    // The program loads the system call number and compares it with socket(2). On a match it goes
    // on to the next instruction, which returns the error; otherwise it skips that one and allows
    // the call.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after giving up new privileges, so the
    // order matters. A filter cannot be taken off again, so call this only in a child process.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The directory being listed is open itself and is counted too. That adds the same one to each
// count, so only differences between two calls mean anything.
std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The script of the scripted server: one list of steps per connection.
Json connections(const Json& list) { return Json{{"connections", list}}; }

// The user, the instance and the socket overwrite whatever the options hold, so callers use them
// for timeouts only. Instance 0 leaves the instance out of the path: "/items" becomes
// "/api/v1/items", while with instance 7 "/features" becomes "/api/v1/instances/7/features".
Fcgi client(const OrvaneTest::FakeFcgi& fake, std::int64_t instance = 0, Fcgi::Options extra = {}) {
    extra.user = "bob";
    extra.instance_id = instance;
    extra.quillbox_swengine_socket = fake.socket_path();
    return Fcgi(extra);
}

}  // namespace

// ---- The request's pieces ----------------------------------------------------------

TEST(QuillboxFcgiQuery, ValuesArePercentEncodedInKeyOrderWithOnePairPerArrayElement) {
    struct Case {
        Json data;
        std::string query;
    };
    // JSON objects keep their keys sorted, so a comes before b although it was given second. An
    // array gives one pair per element under the key with an encoded "[]", and an empty array
    // gives no pair at all, whereas null gives a key with an empty value. A space becomes %20 and
    // not a plus sign, and é is encoded as its two UTF-8 bytes. Data that is not an object gives
    // an empty query rather than an error.
    const std::vector<Case> cases = {
        {Json{{"b", {1, 2}}, {"a", true}}, "a=true&b%5B%5D=1&b%5B%5D=2"},
        {Json{{"off", false}, {"none", nullptr}, {"n", 2.5}}, "n=2.5&none=&off=false"},
        {Json{{"q", "a b&c=d<e>\"'/"}}, "q=a%20b%26c%3Dd%3Ce%3E%22%27%2F"},
        {Json{{"s p", "é"}}, "s%20p=%C3%A9"},
        {Json{{"list", Json::array()}}, ""},
        {Json::array({1, 2}), ""},
        {Json("a=b"), ""},
        {Json(nullptr), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Fcgi::_data_to_query_string(c.data), c.query) << c.data.dump();
}

TEST(QuillboxFcgiQuery, ANestedRecordIsRefusedNamingItsType) {
    // One level of array is the limit: an object as a value and an array inside an array are both
    // refused. The message names the key and the type of the nested value, which is what the
    // choice between the two words below picks.
    for (const Json& data : {Json{{"k", {{"x", 1}}}}, Json{{"k", Json::array({Json::array({1})})}}}) {
        auto t = thrown_by([&] { (void)Fcgi::_data_to_query_string(data); });
        EXPECT_EQ(t.type, "InvalidParameter") << data.dump();
        EXPECT_NE(t.text.find("“k”"), std::string::npos) << t.text;
        EXPECT_NE(t.text.find(data["k"].is_object() ? "object" : "array"), std::string::npos) << t.text;
    }
}

TEST(QuillboxFcgiEnv, TheEightParametersAndTheErrorsOfLengthAndMethod) {
    // Building the parameters opens no connection, so a socket path that does not exist does no
    // harm.
    Fcgi api({.user = "bob", .quillbox_swengine_socket = "/nonexistent.sock"});
    const auto env = api._get_default_env(12, "PATCH");
    // A real request carries ten parameters: the query string and the request URI are added to
    // these eight.
    EXPECT_EQ(env.size(), 8u);
    EXPECT_EQ(env.at("REMOTE_USER"), "bob");
    EXPECT_EQ(env.at("REQUEST_METHOD"), "PATCH");
    EXPECT_EQ(env.at("CONTENT_LENGTH"), "12");

    struct Case {
        std::optional<long long> length;
        std::string method, text;
    };
    // An absent length and a length of 0 are different things: the first is an error, the second
    // is the normal value of a request without a body. Method names must already be in capitals at
    // this level, although request() accepts "patch" and sends "PATCH".
    const std::vector<Case> bad = {
        {std::nullopt, "GET", "The content length of a request is required."},
        {-1, "GET", "The content length of a request must not be negative: -1"},
        {0, "", "The method of a request is required."},
        {0, "HEAD", "The request method “HEAD” is not supported."},
        {0, "get", "The request method “get” is not supported."},
    };
    for (const auto& c : bad) {
        auto t = thrown_by([&] { (void)api._get_default_env(c.length, c.method); });
        EXPECT_EQ(t.type, "PlainError");
        EXPECT_EQ(t.text, c.text);
    }
}

TEST(QuillboxFcgi, AUserIsRequiredAndTheSocketDefaultsToThePathsTable) {
    EXPECT_EQ(thrown_by([] { Fcgi api({}); }).type, "MissingParameter");
    OrvaneTest::TempDir root;
    Orvane::Paths::ScopedTestRoot guard(root.path());
    Fcgi api({.user = "bob"});
    EXPECT_EQ(api.quillbox_swengine_socket(), Orvane::ConfigFiles::quillbox_swengine_socket());
    // A search from the end limited to position 0 tests for a prefix. The default path thus lies
    // below the temporary root and not on the host.
    EXPECT_EQ(api.quillbox_swengine_socket().rfind(root.path(), 0), 0u);
    // Construction neither connects nor uses up a request id; both wait for the first request.
    EXPECT_EQ(api.fcgi_record_id(), 0);
    EXPECT_FALSE(api.connected());
}

// ---- The CGI reply ------------------------------------------------------------------

TEST(QuillboxFcgiResponse, HeadersBodyStatusAndErrorOfCgiReplies) {
    struct Case {
        std::string name, out, err;
        // In the form of a wait status, with the exit code in the upper byte: 512 stands for exit
        // code 2.
        long long exit;
        Json headers, data;
        std::string error;
    };
    // Lines may end in CRLF or LF, header names are lowered, and a value starts after the first
    // colon, so "v:w" stays whole. Without a Status header the code is 0, which is no failure. The
    // body is parsed only under a JSON content type, and one that cannot be parsed leaves an empty
    // object without an error. For the error, a nonzero exit gives both outputs joined by a
    // newline; a failing HTTP status gives meta.message, or else the text of the Status header, as
    // in "500 Oops".
    const std::vector<Case> cases = {
        {"404 with meta.message", "Status: 404 Not Found\r\nContent-Type: application/json\r\n\r\n{\"meta\":{\"message\":\"No such site\"}}",
         "", 0, Json{{"status", "404 Not Found"}, {"content-type", "application/json"}, {"status_code", 404}},
         Json{{"meta", {{"message", "No such site"}}}}, "No such site"},
        {"500 without a message", "Status: 500 Oops\nContent-Type: application/json\n\n{\"meta\":{}}", "", 0,
         Json{{"status", "500 Oops"}, {"content-type", "application/json"}, {"status_code", 500}}, Json{{"meta", Json::object()}},
         "500 Oops"},
        {"no content type leaves data empty", "Status: 200\r\n\r\n{\"a\":1}", "", 0,
         Json{{"status", "200"}, {"status_code", 200}}, Json::object(), ""},
        {"odd spacing, case and a body over lines", "X-Thing :  v:w \r\nCONTENT-TYPE:application/json\r\n\r\n{\"a\":\n[1,\n2]}\n", "",
         0, Json{{"x-thing", "v:w"}, {"content-type", "application/json"}, {"status_code", 0}}, Json{{"a", {1, 2}}}, ""},
        {"a body that is no JSON", "Content-Type: application/json\n\nnot json", "", 0,
         Json{{"content-type", "application/json"}, {"status_code", 0}}, Json::object(), ""},
        {"a failed application", "Content-Type: text/plain\n\nhalf", "trace", 512,
         Json{{"content-type", "text/plain"}, {"status_code", 0}}, Json::object(),
         "Content-Type: text/plain\n\nhalf\ntrace"},
        {"nothing at all", "", "", 0, Json{{"status_code", 0}}, Json::object(), ""},
    };
    for (const auto& c : cases) {
        FcgiResponse r({.stdout_text = c.out, .stderr_text = c.err, .exit = c.exit, .runtime = 0.5, .uri = "GET /x"});
        EXPECT_EQ(r.headers(), c.headers) << c.name;
        EXPECT_EQ(r.data(), c.data) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        // Success is nothing more than an empty error text, and the status of a response parsed
        // from output agrees with it.
        EXPECT_EQ(r.is_success(), c.error.empty()) << c.name;
        EXPECT_EQ(r.status(), c.error.empty()) << c.name;
    }
}

TEST(QuillboxFcgiResponse, JsonFormDropsStdoutOfSuccessesAndComesBack) {
    FcgiResponse ok({.stdout_text = "Content-Type: application/json\n\n{\"a\":1}", .exit = 0, .runtime = 1.5, .uri = "GET /a"});
    // Keys come out sorted and the status as the number 1, not as true. The text is compared
    // whole, so the missing stdout field is part of the check.
    EXPECT_EQ(ok.to_json(),
              R"({"data":{"a":1},"error":"","exit":0,"headers":{"content-type":"application/json","status_code":0},)"
              R"("runtime":1.5,"status":1,"stderr":"","uri":"GET /a"})");
    EXPECT_EQ(ok.TO_JSON(), ok.to_json());

    FcgiResponse bad({.stdout_text = "Status: 403 No\n\n", .stderr_text = "e", .exit = 256, .uri = "POST /b"});
    const Json record = Json::parse(bad.to_json());
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    std::vector<std::string> fields(FcgiResponse::PUBLIC_FIELDS.begin(), FcgiResponse::PUBLIC_FIELDS.end());
    // The keys of the parsed record come in sorted order, so the declared fields are sorted before
    // the two are compared. The failed response must carry each of them, stdout included.
    std::sort(fields.begin(), fields.end());
    EXPECT_EQ(keys, fields);

    auto back = FcgiResponse::from_json(bad.to_json());
    ASSERT_TRUE(back);
    // Comparing the text again shows that nothing is lost or worked out differently on the way
    // back.
    EXPECT_EQ(back->to_json(), bad.to_json());
    EXPECT_FALSE(back->is_success());
    EXPECT_EQ(back->error(), "403 No");
    EXPECT_EQ(back->exit(), 256);

    // A record taken as it is: no parsing, status from is_success when absent.
    auto adopted = FcgiResponse::adopt(Json{{"data", {{"x", 1}}}, {"stdout", "Status: 500\n\n"}});
    ASSERT_TRUE(adopted);
    // The stored output speaks of a 500 and would make this a failure if it were parsed. Only the
    // missing error field counts, so the record is a success.
    EXPECT_TRUE(adopted->is_success());
    EXPECT_TRUE(adopted->status());
    EXPECT_EQ(adopted->data(), (Json{{"x", 1}}));
    // A stored status wins even when the record also holds an error.
    EXPECT_EQ(FcgiResponse::adopt(Json{{"error", "no"}, {"status", 1}})->status(), true);

    // Valid JSON that is no object is turned down in the same way as broken text: by an empty
    // result, not by an exception.
    for (const char* text : {"[1,2]", "\"text\"", "{not json", ""}) EXPECT_FALSE(FcgiResponse::from_json(text)) << text;

    // An exit status that is not a whole number is not taken (2e87 has no
    // value of the status's type: converting it was undefined).
    for (const char* text : {R"({"exit":2e87})", R"({"exit":-1e300})", R"({"exit":256.5})"}) {
        // Only the bad field is dropped. The record itself is still accepted, with an exit status
        // of 0.
        const auto stored = FcgiResponse::from_json(text);
        ASSERT_TRUE(stored) << text;
        EXPECT_EQ(stored->exit(), 0) << text;
    }
}

// ---- Requests against the scripted server ---------------------------------------------

TEST(QuillboxFcgiRequest, AGetSendsOneResponderRequestWithItsQueryAndParsesTheReply) {
    // The nested braces spell one connection that has one step, and that step is the reply.
    OrvaneTest::FakeFcgi fake(connections({{{{"reply", ok_reply({{"features", {{"debug", true}}}})}}}}));
    {
        // The inner scope ends the client, and with it the connection, before the server's log is
        // read.
        auto api = client(fake, 7);
        auto r = api.get("/features", Json{{"b", {1, 2}}, {"a", true}});
        EXPECT_TRUE(r.is_success()) << r.error();
        EXPECT_EQ(r.data(), (Json{{"features", {{"debug", true}}}}));
        EXPECT_EQ(r.headers()["status_code"], 200);
        EXPECT_EQ(r.uri(), "GET /api/v1/instances/7/features");
        EXPECT_EQ(r.exit(), 0);
        EXPECT_GE(r.runtime(), 0.0);
        EXPECT_EQ(api.fcgi_record_id(), 1);
    }
    auto got = fake.requests();
    ASSERT_EQ(got.size(), 1u);
    const Json& req = got[0];
    // The first id is 1, since 0 is kept for management records. Role 1 is the responder, and flag
    // 1 asks the server to keep the connection open after the reply.
    EXPECT_EQ(req["id"], 1);
    EXPECT_EQ(req["role"], 1);
    EXPECT_EQ(req["flags"], 1);
    EXPECT_TRUE(req["params_ended"]);
    // Even without a body an empty stdin record is sent, because that is how the protocol marks
    // the end of the stream.
    EXPECT_EQ(req["stdin_sizes"], Json::array({0}));
    // The whole set is compared, so an extra parameter fails as well. The query travels in
    // QUERY_STRING only and is not repeated in the URI.
    EXPECT_EQ(req["params"],
              (Json{{"REMOTE_USER", "bob"},
                    {"REQUEST_METHOD", "GET"},
                    {"CONTENT_LENGTH", "0"},
                    {"CONTENT_TYPE", "application/json"},
                    {"HTTP_ACCEPT", "application/json"},
                    {"GATEWAY_INTERFACE", "CGI/1.1"},
                    {"SERVER_PROTOCOL", "HTTP/1.1"},
                    {"SERVER_NAME", "localhost"},
                    {"QUERY_STRING", "a=true&b%5B%5D=1&b%5B%5D=2"},
                    {"REQUEST_URI", "/api/v1/instances/7/features"}}));
    for (const auto& rec : req["records"]) EXPECT_EQ(rec["id"], 1);
}

TEST(QuillboxFcgiRequest, EveryMethodOnOneKeptConnectionWithItsBodyOrQuery) {
    struct Case {
        std::string method;
        Json data;
        std::string stdin_text, query;
    };
    // POST and PUT carry their data as a JSON body, DELETE and GET as a query. A PATCH with null
    // data sends an empty body, not the text "null".
    const std::vector<Case> cases = {
        {"POST", Json{{"slug", "akismet"}}, R"({"slug":"akismet"})", ""},
        {"PUT", Json{{"on", true}}, R"({"on":true})", ""},
        {"PATCH", nullptr, "", ""},
        {"DELETE", Json{{"force", 1}}, "", "force=1"},
        {"GET", nullptr, "", ""},
    };
    // Every reply holds its own number, so a reply matched to the wrong request would show up in
    // the loop below.
    Json steps = Json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) steps.push_back({{"reply", ok_reply({{"n", i}})}});
    OrvaneTest::FakeFcgi fake(connections(Json::array({steps})));
    {
        auto api = client(fake);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            auto r = c.method == "POST"   ? api.post("/items", c.data)
                     : c.method == "PUT"  ? api.put("/items", c.data)
                     : c.method == "PATCH" ? api.request("patch", "/items", c.data)
                     : c.method == "DELETE" ? api.delete_("/items", c.data)
                                            : api.get("/items");
            EXPECT_EQ(r.data()["n"], i) << c.method;
            EXPECT_EQ(r.uri(), c.method + " /api/v1/items");
        }
    }
    auto all = fake.finish();
    // All five requests share one connection, so the log holds a single connect event although
    // five replies were served.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Json& r) { return r.value("event", "") == "connect"; }), 1);
    auto got = fake.requests();
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // On a kept connection each request takes the next id, from 1 to 5.
        EXPECT_EQ(got[i]["id"], i + 1) << c.method;
        EXPECT_EQ(got[i]["params"]["REQUEST_METHOD"], c.method);
        EXPECT_EQ(got[i]["params"]["REQUEST_URI"], "/api/v1/items");
        EXPECT_EQ(got[i]["params"]["QUERY_STRING"], c.query) << c.method;
        EXPECT_EQ(got[i]["stdin"], c.stdin_text) << c.method;
        EXPECT_EQ(got[i]["params"]["CONTENT_LENGTH"], std::to_string(c.stdin_text.size())) << c.method;
    }
}

TEST(QuillboxFcgiRequest, ABodyOf70000BytesGoesIn65535And4465ByteRecordsAndAnEmptyOne) {
    // The length field of a FastCGI record has 16 bits, so one record holds at most 65,535 bytes.
    // The 70,000 bytes leave 70,000 - 65,535 = 4,465 for the second record, and the empty third
    // one closes the stream.
    OrvaneTest::FakeFcgi fake(connections({{{{"reply", ok_reply(Json::object())}}}}));
    {
        auto api = client(fake, 3);
        // A JSON string of 69,998 characters is 70,000 bytes with its quotes.
        EXPECT_TRUE(api.post("/upload", Json(std::string(69998, 'x'))).is_success());
    }
    auto got = fake.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["stdin_sizes"], Json::array({65535, 4465, 0}));
    EXPECT_EQ(got[0]["stdin_length"], 70000);
    EXPECT_EQ(got[0]["params"]["CONTENT_LENGTH"], "70000");
}

TEST(QuillboxFcgiRequest, AnUnknownMethodIsRefusedBeforeAnythingIsSent) {
    OrvaneTest::FakeFcgi fake(connections(Json::array()));
    auto api = client(fake);
    // This check takes a method in small letters too, as request() does.
    EXPECT_TRUE(Fcgi::supports("delete"));
    EXPECT_FALSE(Fcgi::supports("HEAD"));
    auto t = thrown_by([&] { (void)api.request("HEAD", "/x"); });
    EXPECT_EQ(t.type, "InvalidParameter");
    EXPECT_NE(t.text.find("“HEAD”"), std::string::npos);
    // Neither a connection nor a request id is spent on a refused method.
    EXPECT_FALSE(api.connected());
    EXPECT_EQ(api.fcgi_record_id(), 0);
}

TEST(QuillboxFcgiRequest, RepliesInPiecesAndOverManyRecordsAreReadWhole) {
    const std::string head = "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n";
    // The JSON body is cut in the middle by a stderr record, so the client has to collect the two
    // streams separately and parse only after the end record.
    const Json split = Json::array({stdout_record(head + "{\"a\":"), stderr_record("warn "), stdout_record("[1,2]}"),
                                    stderr_record("twice"), end_record()});
    const std::string large_body = "{\"big\":\"" + std::string(70000, 'y') + "\"}";
    // Pieces of 1 byte split even the 8-byte record headers, and 13 fits no record boundary, so a
    // reader that expects a whole header or record from one read would fail. The large body is
    // over 65,535 bytes and cannot fit into one record. The last step ends with exit code 2.
    Json steps = Json::array({
        {{"reply", split}, {"chunk", 1}},
        {{"reply", split}, {"chunk", 13}},
        {{"reply", Json::array({stdout_record(head + large_body), end_record()})}, {"chunk", 40000}},
        {{"reply", Json::array({stdout_record("Content-Type: text/plain\n\nhalf"), stderr_record("died"), end_record(2)})}},
    });
    OrvaneTest::FakeFcgi fake(connections(Json::array({steps})));
    auto api = client(fake);
    for (int i = 0; i < 2; ++i) {
        auto r = api.get("/a");
        EXPECT_EQ(r.data(), (Json{{"a", {1, 2}}}));
        EXPECT_EQ(r.stderr_text(), "warn twice");
        EXPECT_TRUE(r.is_success());
    }
    EXPECT_EQ(api.get("/big").data()["big"].get<std::string>().size(), 70000u);
    auto failed = api.get("/c");
    EXPECT_EQ(failed.exit(), 2 << 8);
    // After a nonzero exit the error is the raw output, headers included, then a newline and the
    // error stream.
    EXPECT_EQ(failed.error(), "Content-Type: text/plain\n\nhalf\ndied");
    EXPECT_FALSE(failed.is_success());
}

// Each bad reply throws, closes the connection, and the next request
// connects again.
TEST(QuillboxFcgiRequest, ProtocolFaultsThrowAndTheNextRequestReconnects) {
    const std::string ok = "Content-Type: application/json\n\n{}";
    struct Case {
        std::string name;
        Json step;
        std::string type, text;
    };
    // Protocol statuses 1 to 3 have messages of their own, others are reported by number. The id
    // of a record is checked before its type: type 11 under the right id is an unknown type, but
    // under id 0 it is reported as a record of request 0. An end record needs 8 bytes of content,
    // so "1234" is too short. A closed stream is told apart by where it stops: between records, or
    // inside one.
    const std::vector<Case> cases = {
        {"cannot multiplex", {{"reply", {end_record(0, 1)}}}, "NetworkError", "cannot multiplex connections"},
        {"overloaded", {{"reply", {end_record(0, 2)}}}, "NetworkError", "endpoint is overloaded"},
        {"unknown role", {{"reply", {end_record(0, 3)}}}, "NetworkError", "does not know the responder role"},
        {"other status", {{"reply", {end_record(0, 9)}}}, "NetworkError", "unknown protocol status 9"},
        {"unknown record type", {{"reply", {{{"type", 11}, {"content", "12345678"}}, end_record()}}}, "NetworkError",
         "record of the unknown type 11"},
        {"record of another request", {{"reply", {{{"type", 6}, {"id", 9}, {"content", ok}}, end_record()}}},
         "NetworkError", "record of request 9 during request 1"},
        {"management record", {{"reply", {{{"type", 11}, {"id", 0}, {"content", "12345678"}}}}}, "NetworkError",
         "record of request 0 during request 1"},
        {"stream ends without end-request", {{"reply", {stdout_record(ok)}}, {"close", true}}, "IO::SocketError",
         "closed the connection before it ended request 1"},
        {"stream ends inside a record", {{"reply", {stdout_record(ok), end_record()}}, {"truncate", 12}},
         "IO::SocketError", "Broken pipe"},
        {"short end-request", {{"reply", {{{"type", 3}, {"content", "1234"}}}}}, "InvalidParameter", "end request"},
    };
    // Taken before the loop and compared after it: clients and servers come and go in between, so
    // a descriptor left open by one of the faults would raise the count.
    const auto fds_before = open_fd_count();
    for (const auto& c : cases) {
        // Two connections are scripted: the first plays the fault, the second answers properly.
        OrvaneTest::FakeFcgi fake(connections(Json::array({Json::array({c.step}), {{{"reply", ok_reply({{"second", true}})}}}})));
        auto api = client(fake);
        auto t = thrown_by([&] { (void)api.get("/x"); });
        EXPECT_EQ(t.type, c.type) << c.name;
        EXPECT_NE(t.text.find(c.text), std::string::npos) << c.name << ": " << t.text;
        EXPECT_FALSE(api.connected()) << c.name;
        // The same client object goes on after the fault. It has to open a new connection, because
        // the rest of the old stream can no longer be assigned to a request.
        auto r = api.get("/y");
        EXPECT_EQ(r.data(), (Json{{"second", true}})) << c.name;
        // Ids go on counting across the new connection instead of starting again at 1.
        EXPECT_EQ(api.fcgi_record_id(), 2) << c.name;
    }
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(QuillboxFcgiTimeout, ASilentOrStalledServerTimesOutTheReadAndADeafOneTheSend) {
    struct Case {
        std::string name;
        Json step;
        Json data;
        std::string text;
    };
    // The limits used below are 300 ms, and the message rounds them up to 1 second. The second
    // case sends the start of a record and then keeps the connection open, so some data arriving
    // must not count as an answer. The deaf server does not read, so the body is 16 MiB, more than
    // the socket buffers take, to make the send itself stall.
    const std::vector<Case> cases = {
        {"silent", {{"silent", true}}, nullptr, "did not answer within 1 seconds"},
        {"stalled inside a record", {{"reply", {stdout_record(std::string(500, 'z')), end_record()}}, {"truncate", 100}, {"hold", true}},
         nullptr, "did not answer within 1 seconds"},
        {"deaf", {{"deaf", true}}, Json(std::string(16 << 20, 'b')), "did not take the request within 1 seconds"},
    };
    for (const auto& c : cases) {
        OrvaneTest::FakeFcgi fake(connections(Json::array({Json::array({c.step}), {{{"reply", ok_reply({{"after", 1}})}}}})));
        auto api = client(fake, 0, {.send_timeout = 300ms, .read_timeout = 300ms});
        const auto begin = std::chrono::steady_clock::now();
        auto t = thrown_by([&] { (void)(c.data.is_null() ? api.get("/slow") : api.post("/slow", c.data)); });
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(t.type, "Timeout") << c.name << ": " << t.text;
        EXPECT_NE(t.text.find(c.text), std::string::npos) << c.name << ": " << t.text;
        // The lower bound shows that the client really waited. The upper one is wide, so that a
        // slow machine does not fail the test.
        EXPECT_GE(took, 300ms) << c.name;
        EXPECT_LT(took, 5s) << c.name;
        EXPECT_FALSE(api.connected());
        // The timed-out connection has been dropped, so a late answer to the old request cannot be
        // taken for the answer to this one.
        EXPECT_EQ(api.get("/next").data()["after"], 1) << c.name;
    }
}

// ---- Connecting and writing ----------------------------------------------------------------

TEST(QuillboxFcgiConnect, AMissingOrDeadSocketIsNamedWithTheSystemError) {
    OrvaneTest::TempDir dir;
    const std::string missing = dir / "none.sock";
    const std::string dead = dir / "dead.sock";
    {
        // Bound and closed: the file stays, nobody listens.
        Orvane::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    // Both cases give the same type, so the message has to tell them apart by the path and the
    // system's own words.
    for (const auto& [path, error] : std::vector<std::pair<std::string, std::string>>{
             {missing, "No such file or directory"}, {dead, "Connection refused"}}) {
        Fcgi api({.user = "bob", .quillbox_swengine_socket = path});
        auto t = thrown_by([&] { (void)api.get("/x"); });
        EXPECT_EQ(t.type, "IO::SocketError");
        EXPECT_NE(t.text.find("“" + path + "”"), std::string::npos) << t.text;
        EXPECT_NE(t.text.find(error), std::string::npos) << t.text;
    }
}

TEST(QuillboxFcgiConnect, ASocketThatCannotBeMadeNamesTheSystemError) {
    // This server is listening, so the connection can fail only for want of a socket.
    OrvaneTest::FakeFcgi fake(connections(Json::array()));
    // The filter would stay on for every later test, hence the child. Each exit code names the
    // step that failed: 2 the filter, 3 the type, 4 the text. The exception's text goes to the
    // child's error stream and is shown when the check fails.
    auto r = OrvaneTest::run_child([&] {
        Fcgi api({.user = "bob", .quillbox_swengine_socket = fake.socket_path()});
        // socket(2) fails as in a process out of descriptors; a real
        // descriptor limit would also starve the sanitizers' own checks.
        if (!fail_socket_calls(EMFILE)) return 2;
        auto t = thrown_by([&] { (void)api.get("/x"); });
        std::fprintf(stderr, "%s: %s\n", t.type.c_str(), t.text.c_str());
        if (t.type != "IO::SocketError") return 3;
        return t.text.find("failed to create a Unix socket") != std::string::npos &&
                       t.text.find("Too many open files") != std::string::npos
                   ? 0
                   : 4;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST(QuillboxFcgiConnect, OnlyRootMayCallAndTheCheckComesBeforeAnySocket) {
    // A good reply is scripted although none should be fetched: if the check let a caller through,
    // the request would succeed and the test would notice.
    OrvaneTest::FakeFcgi fake(connections({{{{"reply", ok_reply({})}}}}));
    struct Case {
        std::string name;
        uid_t ruid, euid;
    };
    // The second case has an effective id of 0 but a real id that is not root's, and is refused as
    // well: effective rights alone are not enough.
    for (const auto& c : std::vector<Case>{{"unprivileged", 65534, 65534}, {"setuid root", 65534, 0}}) {
        auto r = OrvaneTest::run_child([&] {
            // Groups go first, then the group ids and the user ids last, since without root's user
            // id the process could no longer change its groups. Exit code 93 means that this
            // preparation failed, as it does when the tests do not run as root.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(c.ruid, c.euid, 0) != 0)
                return 93;
            Fcgi api({.user = "bob", .quillbox_swengine_socket = fake.socket_path()});
            auto t = thrown_by([&] { (void)api.get("/x"); });
            return t.type == "RootRequired" && !api.connected() ? 0 : 1;
        });
        EXPECT_EQ(r.exit_code(), 0) << c.name << r.err;
    }
    // The fake saw no connection at all.
    auto all = fake.finish(true);
    // The log is empty, without even a connect event, so the refusal came before the socket was
    // touched.
    EXPECT_TRUE(all.empty()) << all.size();
}

TEST(QuillboxFcgiWrite, ZeroByteWritesFailAndInterruptedOnesResumeWithoutNamingTheData) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    const std::string secret = "password=SECRET";
    int calls = 0;
    // Stands in for the system's send, so the descriptor -1 is not used. The first call is
    // interrupted and later ones take 4 bytes at most. The text has 15 bytes, which makes 1
    // interrupted call and 4 that write 4, 4, 4 and 3 bytes: 5 calls in all.
    auto interrupted_then_short = [&](int, const void*, std::size_t len, int) -> ssize_t {
        if (++calls == 1) {
            errno = EINTR;
            return -1;
        }
        return static_cast<ssize_t>(std::min<std::size_t>(len, 4));
    };
    EXPECT_EQ(Fcgi::_write_to_fastcgi_socket(-1, secret, deadline, 5s, interrupted_then_short), secret.size());
    EXPECT_EQ(calls, 5);

    // A write that takes 0 bytes makes no progress. Retrying it as a short write would loop until
    // the deadline, so it has to be an error at once.
    auto nothing = [](int, const void*, std::size_t, int) -> ssize_t { return 0; };
    auto t = thrown_by([&] { (void)Fcgi::_write_to_fastcgi_socket(-1, secret, deadline, 5s, nothing); });
    EXPECT_EQ(t.type, "IO::SocketError");
    EXPECT_NE(t.text.find("wrote nothing"), std::string::npos) << t.text;

    // A real peer gone away: EPIPE as an error, no SIGPIPE.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Orvane::UniqueFd mine(fds[0]);
    ::close(fds[1]);
    // Uses the real send. An unhandled SIGPIPE would end the whole test process here, so reaching
    // the checks below is part of the proof.
    t = thrown_by([&] { (void)Fcgi::_write_to_fastcgi_socket(mine.get(), secret, deadline, 5s); });
    EXPECT_EQ(t.type, "IO::SocketError");
    EXPECT_NE(t.text.find("Broken pipe"), std::string::npos) << t.text;
    // Request bodies can hold passwords, so the error text may give the system's reason but no
    // part of the data.
    EXPECT_EQ(t.text.find("SECRET"), std::string::npos) << t.text;
}

// ---- Task follow-up ------------------------------------------------------------------------------

TEST(QuillboxFcgiTask, MonitorPollsTheTaskUntilItFinishes) {
    // The accessor returns a reference to a value shared by the process, so the short interval
    // stays set after this test. It keeps the polling from slowing the run.
    TaskMonitor::default_interval() = 10ms;
    const Json started = {{"task", {{"id", "42"}, {"code", "install"}}}, {"url", "/api/v1/instances/7/plugins"}};
    const Json running = {{"task", {{"id", "42"}, {"status", "running"}}}};
    const Json finished = {{"task", {{"id", "42"}, {"status", "finished"}, {"result", {{"ok", 1}}}}}};
    // One connection with four steps: the reply that starts the task, two polls that find it
    // running and one that finds it finished.
    OrvaneTest::FakeFcgi fake(connections({{{{"reply", ok_reply(started, "202 Accepted")}},
                                            {{"reply", ok_reply(running)}},
                                            {{"reply", ok_reply(running)}},
                                            {{"reply", ok_reply(finished)}}}}));
    {
        auto api = client(fake, 7);
        auto r = api.post("/plugins", Json{{"slug", "akismet"}});
        // The result is the task's record from the last poll, not the whole reply around it.
        EXPECT_EQ(r.monitor_task(api, 30), finished["task"]);
    }
    auto got = fake.requests();
    ASSERT_EQ(got.size(), 4u);
    // Entry 0 is the POST. The other three are the polls, whose path is built from the client's
    // instance and the id in the first reply.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(got[i]["params"]["REQUEST_METHOD"], "GET");
        EXPECT_EQ(got[i]["params"]["REQUEST_URI"], "/api/v1/instances/7/tasks/42");
    }
}

TEST(QuillboxFcgiTask, FailuresOfTheResponseTheTaskAndTheClock) {
    TaskMonitor::default_interval() = 10ms;
    const Json task = {{"task", {{"id", "5"}, {"code", "backup"}}}, {"url", "/api/v1/backups"}};
    struct Case {
        std::string name;
        FcgiResponse response;
        Json status_replies;
        int timeout;
        std::string type, text;
    };
    // Builds the first response from text, without a server, so only the status requests of
    // monitor_task() use the connection.
    auto reply_of = [](const std::string& status, const Json& body) {
        return FcgiResponse({.stdout_text = "Status: " + status + "\nContent-Type: application/json\n\n" + body.dump()});
    };
    // The first two rows fail on the response alone, so no status reply is scripted for them; an
    // id without a code is not enough to name a task. In the third the poll itself succeeds, and
    // the failure is read from the task's status and error. In the fourth the poll is what fails,
    // and the message names that request instead of the one that started the task. A limit of 0
    // seconds means no waiting, not waiting without end.
    const std::vector<Case> cases = {
        {"unsuccessful response",
         reply_of("409 Conflict", {{"url", "/api/v1/backups"}, {"meta", {{"message", "busy"}}}}), Json::array(), 30,
         "Orvane::Exception", "request “/api/v1/backups” failed: busy"},
        {"no task code", reply_of("200 OK", {{"task", {{"id", "5"}}}, {"url", "/api/v1/backups"}}), Json::array(), 30,
         "Orvane::Exception", "reply to “/api/v1/backups” does not name a task"},
        {"task failed", reply_of("200 OK", task),
         Json::array({{{"reply", ok_reply({{"task", {{"status", "failed"}, {"error", "disk full"}}}})}}}), 30,
         "Orvane::Exception", "task “5” failed: disk full"},
        {"status request failed", reply_of("200 OK", task),
         Json::array({{{"reply", ok_reply({{"meta", {{"message", "gone"}}}}, "404 Not Found")}}}), 30,
         "Orvane::Exception", "request “GET /api/v1/tasks/5” failed: gone"},
        {"time runs out", reply_of("200 OK", task),
         Json::array({{{"reply", ok_reply({{"task", {{"status", "running"}}}})}}}), 0, "Timeout",
         "task “5” did not finish within 0 seconds"},
    };
    for (const auto& c : cases) {
        OrvaneTest::FakeFcgi fake(connections(Json::array({c.status_replies})));
        auto api = client(fake);
        auto t = thrown_by([&] { (void)c.response.monitor_task(api, c.timeout); });
        EXPECT_EQ(t.type, c.type) << c.name << ": " << t.text;
        EXPECT_NE(t.text.find(c.text), std::string::npos) << c.name << ": " << t.text;
    }
}

// ---- A peer we did not write -----------------------------------------------------------------------

TEST(QuillboxFcgiInterop, TheFastCgiKitResponderAnswersGetPostErrorsAndFailures) {
    // The peer is a program of its own and not the scripted server, so a misreading of the
    // protocol shared by the client and that server would come to light here.
    OrvaneTest::FakeFcgi peer(OrvaneTest::FakeFcgi::Program{}, std::string(ORVANE_SUPPORT_DIR) + "/fcgi_responder");
    auto api = client(peer, 12);

    auto got = api.get("/search", Json{{"term", "a b&c"}, {"tags", {"x", "y"}}});
    EXPECT_TRUE(got.is_success()) << got.error();
    EXPECT_EQ(got.headers()["status_code"], 200);
    EXPECT_EQ(got.data()["method"], "GET");
    EXPECT_EQ(got.data()["uri"], "/api/v1/instances/12/search");
    EXPECT_EQ(got.data()["query"], "tags%5B%5D=x&tags%5B%5D=y&term=a%20b%26c");
    EXPECT_EQ(got.data()["user"], "bob");
    EXPECT_EQ(got.data()["body"], "");

    // The text is longer than one record can hold, so the peer has to join several records. It
    // returns the length parameter and the body it read, and both must match what was sent.
    const Json body = {{"title", "Blog"}, {"text", std::string(100000, 't')}};
    auto posted = api.post("/sites", body);
    EXPECT_EQ(posted.headers()["status_code"], 201);
    EXPECT_EQ(posted.data()["length"], std::to_string(body.dump().size()));
    EXPECT_EQ(Json::parse(posted.data()["body"].get<std::string>()), body);

    auto missing = api.delete_("/missing");
    EXPECT_FALSE(missing.is_success());
    EXPECT_EQ(missing.error(), "No route for /api/v1/instances/12/missing");
    EXPECT_EQ(missing.headers()["status_code"], 404);

    auto failed = api.put("/fail", Json{{"x", 1}});
    // Exit code 3 arrives as 768. The error joins the output written before the failure with the
    // error stream.
    EXPECT_EQ(failed.exit(), 3 << 8);
    EXPECT_EQ(failed.stderr_text(), "it broke\n");
    EXPECT_FALSE(failed.is_success());
    EXPECT_NE(failed.error().find("partial\nit broke"), std::string::npos) << failed.error();

    // One connection served all four, with a new request id each time.
    EXPECT_TRUE(api.connected());
    // Neither the 404 nor the failed application broke the protocol, so unlike the faults above
    // they leave the connection in use.
    EXPECT_EQ(api.fcgi_record_id(), 4);
}

TEST(QuillboxFcgiInterop, RequestIdsBeginAgainAt1After65535) {
    OrvaneTest::FakeFcgi peer(OrvaneTest::FakeFcgi::Program{}, std::string(ORVANE_SUPPORT_DIR) + "/fcgi_responder");
    auto api = client(peer, 0, {.read_timeout = 5s});
    // A request id has 16 bits, so the counter can be brought to its end only by really making
    // 65,535 requests. The loop stops at the first failure and prints its number.
    for (int i = 0; i < 65535; ++i) ASSERT_TRUE(api.get("/n").is_success()) << i;
    EXPECT_EQ(api.fcgi_record_id(), 65535);
    // Id 0 is the management records': the responder would never answer it.
    auto r = api.get("/wrapped");
    // The id after 65,535 is 1 and skips 0. The reply's URI shows that the answer belongs to this
    // request.
    EXPECT_EQ(api.fcgi_record_id(), 1);
    EXPECT_EQ(r.data()["uri"], "/api/v1/wrapped");
}
