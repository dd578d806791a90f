/*
 * Checks how FastCGI records are built and read, first against bytes written out by hand, then
 * against a running php-fpm. The encoding tests compare whole strings or single headers with their
 * expected bytes. The reading tests put bytes into one end of a socket pair and call read_record
 * on the other, closing the writing end to produce an end of stream. The last test starts php-fpm
 * on a socket in a temporary directory, sends it requests made by the same builders, and compares
 * one reply with what cgi-fcgi gets for the same parameters.
 */
#include "net/FastCGI.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.hpp"
#include "files/UniqueFd.hpp"
#include "HttpTestSupport.hpp"

namespace F = Orvane::Net::FastCGI;
using Orvane::UniqueFd;

namespace {

// Takes ints so that values such as 0x80 need no cast where they are listed. Pushing them one at a
// time keeps zero bytes, at which a string built from a plain literal would end.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// Owns both ends. Resetting writer is how a test lets the reader see the end of the stream.
struct Pair {
    UniqueFd reader, writer;
};

Pair stream_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void write_all(int fd, const std::string& data) {
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// Waits until the reader has taken everything written so far, so the next
// piece arrives in a read of its own.
void wait_drained(int reader) {
    // Gives up after 20000 waits of 1 ms, about 20 s, without reporting a failure. pending starts
    // at 0 in each round, so a failing ioctl also ends the wait.
    for (int i = 0; i < 20000; ++i) {
        int pending = 0;
        ::ioctl(reader, FIONREAD, &pending);
        if (pending == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

TEST(FastCGIParams, LengthsSwitchToFourBytesWithTheTopBitFrom128) {
    // Up to 127 the length is one byte. From 128 it is four bytes, high byte first, with the top
    // bit set as the mark: 70000 is 0x00011170 and becomes 80 01 11 70.
    struct Case {
        std::size_t length;
        std::string prefix;
    } cases[] = {
        {0, bytes({0x00})},
        {127, bytes({0x7f})},
        {128, bytes({0x80, 0x00, 0x00, 0x80})},
        {200, bytes({0x80, 0x00, 0x00, 0xc8})},
        {70000, bytes({0x80, 0x01, 0x11, 0x70})},
        {0x7fffffff, bytes({0xff, 0xff, 0xff, 0xff})},
    };
    for (const auto& c : cases) EXPECT_EQ(F::Fast::encode_length(c.length), c.prefix) << c.length;
}

TEST(FastCGIParams, LengthsOf2To31OrMoreAreRefused) {
    // The top bit is taken by the mark, which leaves 31 bits for the length. With that bit merely
    // set, 0xffffffff would look the same as 0x7fffffff.
    for (std::size_t length : {std::size_t{0x80000000u}, std::size_t{0xffffffffu}}) {
        try {
            F::Fast::encode_length(length);
            ADD_FAILURE() << "accepted " << length;
        } catch (const Orvane::Exception::InvalidParameter& e) {
            EXPECT_EQ(e.get("value"), std::to_string(length));
        }
    }
}

TEST(FastCGIParams, PairsAreNameLengthValueLengthNameValue) {
    EXPECT_EQ(F::Fast::build_params({}), "");
    const std::string name200(200, 'n');
    // Each length picks its form by itself: four bytes for the name of 200, one byte for the value
    // of 3.
    EXPECT_EQ(F::Fast::build_params({{name200, "abc"}}), bytes({0x80, 0x00, 0x00, 0xc8, 0x03}) + name200 + "abc");

    const std::string v127(127, 'v'), v128(128, 'w'), v70000(70000, 'x');
    EXPECT_EQ(F::Fast::build_params({{"A", v127}, {"B", v128}, {"C", v70000}}),
              bytes({1, 127}) + "A" + v127 +                          //
                  bytes({1, 0x80, 0, 0, 0x80}) + "B" + v128 +         //
                  bytes({1, 0x80, 0x01, 0x11, 0x70}) + "C" + v70000);
}

TEST(FastCGIRecords, AStreamIsSplitAt65535BytesAndEndedByTheEmptyRecord) {
    const std::string data(70000, 'd');
    // The request id 0x0102 has two different bytes, so a swapped byte order would show in the
    // third and fourth byte of each header.
    const std::string out = F::Fast::build_stream(F::Fast::PARAMS, 0x0102, data);
    // 65535 + 1 padding, 4465 + 7 padding, then an empty record.
    const std::string first = bytes({1, 4, 1, 2, 0xff, 0xff, 1, 0});
    // 70000 - 65535 leaves 4465 bytes, 0x1171, and 7 bytes of padding bring them to 4472, a
    // multiple of 8.
    const std::string second = bytes({1, 4, 1, 2, 0x11, 0x71, 7, 0});
    const std::string last = bytes({1, 4, 1, 2, 0, 0, 0, 0});
    ASSERT_EQ(out.size(), 8 + 65536 + 8 + 4472 + 8u);
    EXPECT_EQ(out.substr(0, 8), first);
    EXPECT_EQ(out.substr(8 + 65536, 8), second);
    EXPECT_EQ(out.substr(out.size() - 8), last);
    EXPECT_EQ(F::Fast::build_stream(F::Fast::STDIN, 1, ""), bytes({1, 5, 0, 1, 0, 0, 0, 0}));
    // The content length has two bytes, so 65536 does not fit. build_record refuses it; splitting
    // is the work of build_stream.
    EXPECT_THROW(F::Fast::build_record(F::Fast::STDIN, 1, std::string(65536, 'x')),
                 Orvane::Exception::InvalidParameter);
}

TEST(FastCGIRecords, AParametersStreamKeepsPairsWholeWithinRecords) {
    const std::string v40k(40000, 'v');
    const std::string out = F::Fast::build_params_stream(7, {{"A", v40k}, {"B", v40k}});
    // Two records of one pair each (1 + 4 + 1 + 40000 = 40006 bytes, 2 padding), then the empty one.
    const std::string pair_a = bytes({1, 0x80, 0, 0x9c, 0x40}) + "A" + v40k;
    // The two pairs together would take 80012 bytes, more than the 65535 one record holds, so the
    // second pair opens a new record. 40006 is 0x9c46 in the headers below.
    ASSERT_EQ(out.size(), 2 * (8 + 40008) + 8u);
    EXPECT_EQ(out.substr(0, 8), bytes({1, 4, 0, 7, 0x9c, 0x46, 2, 0}));
    EXPECT_EQ(out.substr(8, pair_a.size()), pair_a);
    EXPECT_EQ(out.substr(8 + 40008, 8), bytes({1, 4, 0, 7, 0x9c, 0x46, 2, 0}));
    EXPECT_EQ(out.substr(out.size() - 8), bytes({1, 4, 0, 7, 0, 0, 0, 0}));
    // A pair longer than a record is split; an empty map is only the end record.
    const std::string big = F::Fast::build_params_stream(1, {{"C", std::string(70000, 'x')}});
    EXPECT_EQ(big.substr(0, 8), bytes({1, 4, 0, 1, 0xff, 0xff, 1, 0}));
    EXPECT_EQ(F::Fast::build_params_stream(1, {}), bytes({1, 4, 0, 1, 0, 0, 0, 0}));
}

TEST(FastCGIRecords, ARecordArrivingInThreePiecesIsReadWhole) {
    auto p = stream_pair();
    const std::string rec = bytes({1, 6, 0, 9, 0, 5, 3, 0}) + "hello" + bytes({0, 0, 0});
    const std::string next = bytes({1, 3, 0, 9, 0, 8, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0});
    // Writing needs a thread of its own, because wait_drained returns early only if the main
    // thread is reading. The pieces end inside the header, after "hel", and then with "lo", the
    // padding and the whole next record, which the first read must leave for the second.
    std::thread writer([&] {
        write_all(p.writer.get(), rec.substr(0, 4));
        wait_drained(p.reader.get());
        write_all(p.writer.get(), rec.substr(4, 7));
        wait_drained(p.reader.get());
        write_all(p.writer.get(), rec.substr(11, 5) + next);
        p.writer.reset();
    });
    auto got = F::IO::read_record(p.reader.get());
    auto end = F::IO::read_record(p.reader.get());
    auto none = F::IO::read_record(p.reader.get());
    // Joined before the first ASSERT: a failing ASSERT leaves the test, and destroying a thread
    // not yet joined would end the program.
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, F::Fast::STDOUT);
    EXPECT_EQ(got->request_id, 9);
    EXPECT_EQ(got->content, "hello");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type, F::Fast::END_REQUEST);
    auto status = F::Fast::parse_end_request(end->content);
    EXPECT_EQ(status.app_status, 7u);
    EXPECT_EQ(status.protocol_status, F::Fast::REQUEST_COMPLETE);
    EXPECT_FALSE(none);
}

TEST(FastCGIRecords, APeerClosingInsideARecordIsEPIPEAndBeforeAnyByteIsNothing) {
    {
        auto p = stream_pair();
        p.writer.reset();
        EXPECT_FALSE(F::IO::read_record(p.reader.get()));
    }
    // missing counts what the part being read still lacks: 4 of the 8 header bytes in the first
    // case. In the second, 5 bytes of content and 3 of padding less the 2 sent make 6.
    struct Case {
        std::string sent;
        int missing;
    } cases[] = {
        {bytes({1, 6, 0, 1}), 4},                              // inside the header
        {bytes({1, 6, 0, 1, 0, 5, 3, 0}) + "he", 6},           // inside the content
        {bytes({1, 6, 0, 1, 0, 0, 0, 0}).substr(0, 7), 1},
    };
    for (const auto& c : cases) {
        auto p = stream_pair();
        write_all(p.writer.get(), c.sent);
        p.writer.reset();
        try {
            F::IO::read_record(p.reader.get());
            ADD_FAILURE() << "no error after " << c.sent.size() << " bytes";
        } catch (const Orvane::Exception::IO::SocketError& e) {
            // An end of stream sets no errno, so the reader itself has to report EPIPE here.
            EXPECT_EQ(e.get("error"), EPIPE);
            EXPECT_EQ(e.get("missing"), c.missing);
            EXPECT_NE(e.to_en_string().find(std::to_string(c.missing) + " bytes still missing"), std::string::npos)
                << e.to_en_string();
        }
    }
}

TEST(FastCGIRecords, AReadErrorCarriesItsErrno) {
    try {
        F::IO::read_record(-1);
        ADD_FAILURE() << "no error";
    } catch (const Orvane::Exception::IO::SocketError& e) {
        EXPECT_EQ(e.get("error"), EBADF);
        // Nothing was read, so the whole header of 8 bytes is missing.
        EXPECT_EQ(e.get("missing"), 8);
    }
}

// ---- Against php-fpm, cross-checked with cgi-fcgi ----

namespace {

// A php-fpm process that lives as long as the object. tmp is declared first because sock is built
// from it; it is also destroyed last, after the destructor has waited for the process.
struct PhpFpm {
    OrvaneTest::TempDir tmp;
    pid_t pid = -1;
    std::string sock = tmp / "fpm.sock";

    PhpFpm() {
        HttpTest::write_file(tmp / "t.php",
                             "<?php echo 'len=', strlen($_SERVER['BIG'] ?? ''), ' q=', $_SERVER['QUERY_STRING'] ?? '', "
                             "' in=', file_get_contents('php://input');\n");
        HttpTest::write_file(tmp / "fpm.conf", "[global]\npid = " + (tmp / "fpm.pid") + "\nerror_log = " +
                                                   (tmp / "fpm.log") + "\ndaemonize = no\n[t]\nlisten = " + sock +
                                                   "\npm = static\npm.max_children = 1\n");
        // -F and daemonize = no keep php-fpm in the foreground, so the pid from fork stays the one
        // to signal and wait for. -R lets it run as root.
        std::vector<std::string> argv = {php_fpm(), "-y", tmp / "fpm.conf", "-R", "-F"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal would come. The
            // parent's pid, noted before the fork, reveals that case.
            if (::getppid() != parent) _exit(127);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(args[0], args.data());
            // Reached only if execv failed. _exit skips the exit handlers and buffered output that
            // the child copied from the test process.
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A connection that succeeds is the sign that php-fpm is listening; the probe is closed
        // again at once.
        while (!connect().valid()) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("php-fpm did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PhpFpm() {
        // kill with -1 would signal every process it may reach, and with 0 the test's own process
        // group.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // Takes the first name that starts with php-fpm, since some systems add a version to it.
    static std::string php_fpm() {
        for (const auto& e : std::filesystem::directory_iterator("/usr/sbin"))
            if (e.path().filename().string().starts_with("php-fpm")) return e.path();
        return "/usr/sbin/php-fpm";
    }
    // Returns an invalid descriptor on failure instead of throwing, which the constructor relies
    // on while it polls.
    UniqueFd connect() const {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
        return fd;
    }
};

// The standard output of one request through our records.
std::string our_request(const PhpFpm& fpm, const std::map<std::string, std::string>& params, const std::string& input) {
    namespace Fa = F::Fast;
    UniqueFd fd = fpm.connect();
    std::string out = Fa::build_record(Fa::BEGIN_REQUEST, 1, Fa::begin_request_body(Fa::RESPONDER, 0)) +
                      Fa::build_params_stream(1, params) +
                      Fa::build_stream(Fa::STDIN, 1, input);
    // MSG_NOSIGNAL turns a connection closed by php-fpm into a failed check; SIGPIPE would end the
    // test program.
    EXPECT_EQ(::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    std::string stdout_text;
    while (auto rec = F::IO::read_record(fd.get())) {
        EXPECT_EQ(rec->request_id, 1);
        // The output may come in several records, so their contents are joined. Other types, such
        // as standard error, are left out.
        if (rec->type == Fa::STDOUT) stdout_text += rec->content;
        if (rec->type == Fa::END_REQUEST) {
            auto end = Fa::parse_end_request(rec->content);
            EXPECT_EQ(end.protocol_status, Fa::REQUEST_COMPLETE);
            break;
        }
    }
    return stdout_text;
}

// The standard output of cgi-fcgi with exactly `env` as its environment.
std::string cgi_fcgi(const PhpFpm& fpm, const std::map<std::string, std::string>& env) {
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // The pointers are taken only once envs is complete, because a growing vector may move its
    // strings.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = "/usr/bin/cgi-fcgi", b = "-bind", c = "-connect", s = fpm.sock;
    char* argv[] = {bin.data(), b.data(), c.data(), s.data(), nullptr};
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 loses the close-on-exec flag, while the pipe's own descriptors
    // close in the child. Once the parent closes its writing end too, the read loop can see the
    // end of the output.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = Orvane::retry_eintr([&] { return ::read(p[0], buf, sizeof buf); })) > 0) out.append(buf, n);
    ::close(p[0]);
    // Waits only after reading to the end, as a child facing a full pipe would never exit. If the
    // spawn failed there is no child to wait for.
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    return out;
}

}  // namespace

TEST(FastCGIPhpFpm, ARequestAnswersAsCgiFcgiSeesItAndLongParametersSpanRecords) {
    PhpFpm fpm;
    std::map<std::string, std::string> params = {{"SCRIPT_FILENAME", fpm.tmp / "t.php"},
                                                 {"REQUEST_METHOD", "GET"},
                                                 {"QUERY_STRING", "a=1"},
                                                 {"GATEWAY_INTERFACE", "CGI/1.1"},
                                                 {"BIG", std::string(200, 'b')}};
    const std::string ours = our_request(fpm, params, "");
    EXPECT_EQ(ours, "Content-type: text/html; charset=UTF-8\r\n\r\nlen=200 q=a=1 in=");
    EXPECT_EQ(ours, cgi_fcgi(fpm, params));

    // Beyond what cgi-fcgi sends: parameters over two records, and a body
    // over two standard-input records.
    params["BIG"] = std::string(60000, 'b');
    // The pairs take 60008 and 30009 bytes, too much for one record together, so each gets its
    // own.
    params["BIG2"] = std::string(30000, 'c');
    EXPECT_EQ(our_request(fpm, params, ""), "Content-type: text/html; charset=UTF-8\r\n\r\nlen=60000 q=a=1 in=");

    params["REQUEST_METHOD"] = "POST";
    params["CONTENT_LENGTH"] = "100000";
    // Without BIG the script prints len=0, while BIG2 is still sent. CONTENT_LENGTH has to match
    // the body, as PHP reads its input by that count.
    params.erase("BIG");
    const std::string body(100000, 'i');
    const std::string posted = our_request(fpm, params, body);
    EXPECT_NE(posted.find("len=0 q=a=1 in=" + body), std::string::npos) << posted.substr(0, 200);
}
