/*
 * Checks reading from, forwarding to and writing to descriptors under conditions close to real
 * use: forked children feed pipes, threads drain them slowly, and time limits are measured with a
 * steady clock. ReadMultipleFH does all its reading inside its constructor, so a test first starts
 * its writers, then builds the reader, and afterwards only inspects the outcome. The other tests
 * cover callback handles, timed writes, in-memory files, blocking flags and line-wise reads. Time
 * bounds leave some slack, since a busy machine may delay either side.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.hpp"
#include "files/FHUtils.hpp"
#include "files/IO.hpp"
#include "files/IOCallbackWrite.hpp"
#include "files/IOCallbackWriteLine.hpp"
#include "files/Memfd.hpp"
#include "files/ReadMultipleFH.hpp"
#include "files/TempFH.hpp"
#include "files/UniqueFd.hpp"
#include "FilesTestSupport.hpp"

using namespace Orvane;
using Clock = std::chrono::steady_clock;

namespace {

// A child process writing into a pipe; the read end is ours. The child
// runs `body` with the write end and exits; it is killed and reaped when
// the test is done with it.
class Writer {
public:
    template <class Body>
    explicit Writer(Body body) {
        int fds[2];
        // If no pipe can be made, pid_ stays -1 and the destructor has nothing to stop.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        read_end_.reset(fds[0]);
        // Each side closes the end it does not use. The parent's copy of the write end must go, or
        // the reader would never see the end of the data after the child exits.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            // The child leaves through _exit, so it neither returns into the test framework nor
            // flushes output buffers copied from the parent.
            body(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
    }
    ~Writer() {
        // This guard matters: kill with -1 would signal every process we are allowed to signal,
        // and with 0 our own process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Still owned by the Writer, so it is good only while the Writer lives.
    int fd() const { return read_end_.get(); }

private:
    UniqueFd read_end_;
    pid_t pid_ = -1;
};

void put(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        // A pipe may accept only part of the data, so continue from where the last write stopped.
        // On an error the rest is dropped silently.
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

TEST(ReadMultipleFH, ReadsEveryHandleToTheEndWhileOneOutlivesTheOther) {
    const std::string big(1 << 20, 'x');  // far more than a pipe holds
    Writer quick([&](int fd) { put(fd, "at once\n"); });
    // Five ticks with 200 ms after each keep this pipe open for about a second, long after "quick"
    // has ended. That is where the lower bound of 0.9 seconds below comes from.
    Writer slow([&](int fd) {
        for (int i = 0; i < 5; ++i) {
            put(fd, "tick " + std::to_string(i) + "\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    Writer bulk([&](int fd) { put(fd, big); });
    std::string mine;
    auto t0 = Clock::now();
    // Returns only when all three handles have reached their end or the limit has passed. The slow
    // handle collects into a buffer of the caller's.
    ReadMultipleFH reader({.filehandles = {{.fd = quick.fd()}, {.fd = slow.fd(), .buffer = &mine}, {.fd = bulk.fd()}},
                           .timeout = 10});
    EXPECT_TRUE(reader.did_finish());
    EXPECT_EQ(reader.timed_out(), 0);
    EXPECT_EQ(reader.get_buffer(quick.fd()), "at once\n");
    EXPECT_EQ(mine, "tick 0\ntick 1\ntick 2\ntick 3\ntick 4\n");
    // The caller's string is used directly, not copied: both names refer to one object.
    EXPECT_EQ(&reader.get_buffer(slow.fd()), &mine);
    EXPECT_EQ(reader.get_buffer(bulk.fd()), big);
    EXPECT_GE(since(t0), 0.9);
    // The reader switches the handles to non-blocking and leaves them so.
    EXPECT_FALSE(FHUtils::Blocking::is_set_to_block(quick.fd()));
    EXPECT_THROW(reader.get_buffer(12345), Exception::InvalidParameter);
}

TEST(ReadMultipleFH, SilenceAndOverallTimeOutsEndTheReading) {
    {
        // Neither writes nor closes, so the reader sees no data and no end; only the silence limit
        // can stop it.
        Writer silent([](int) { ::pause(); });
        auto t0 = Clock::now();
        ReadMultipleFH reader({.filehandles = {{.fd = silent.fd()}}, .read_timeout = 2});
        double took = since(t0);
        EXPECT_FALSE(reader.did_finish());
        // timed_out() gives 2 when silence ended the reading, 1 when the overall limit did, and 0
        // when neither was reached.
        EXPECT_EQ(reader.timed_out(), 2);
        EXPECT_GE(took, 1.95);
        EXPECT_LT(took, 3.0);
    }
    {
        // Never silent for long, so only the overall limit can end it.
        Writer chatty([](int fd) {
            for (;;) {
                // A byte every 50 ms keeps restarting the 0.5 second silence limit, so it does not
                // expire.
                put(fd, "x");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        auto t0 = Clock::now();
        ReadMultipleFH reader({.filehandles = {{.fd = chatty.fd()}}, .timeout = 1, .read_timeout = 0.5});
        double took = since(t0);
        EXPECT_FALSE(reader.did_finish());
        EXPECT_EQ(reader.timed_out(), 1);
        EXPECT_GE(took, 0.95);
        EXPECT_LT(took, 2.0);
        // What arrived before the time-out is kept.
        EXPECT_FALSE(reader.get_buffer(chatty.fd()).empty());
    }
}

TEST(ReadMultipleFH, ForwardsToDescriptorsAndLineHandlesWithoutKeeping) {
    // "thr" and "ee\n" are sent 100 ms apart, so the third line reaches the reader in two pieces
    // and must be joined before the callback sees it.
    Writer out([](int fd) { put(fd, "one\ntwo\nthr"); std::this_thread::sleep_for(std::chrono::milliseconds(100)); put(fd, "ee\n"); });
    std::string err_text(300000, 'e');
    Writer err([&](int fd) { put(fd, err_text); });

    std::vector<std::string> lines;
    IOCallbackWriteLine line_handle([&](std::string_view l) { lines.emplace_back(l); });
    FilesTest::TempDir dir;
    UniqueFd sink(::open((dir / "sink").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ReadMultipleFH reader({.filehandles = {{.fd = out.fd(), .out = &line_handle}, {.fd = err.fd(), .out_fd = sink.get()}},
                           .timeout = 10, .read_timeout = 5});
    EXPECT_TRUE(reader.did_finish());
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
    EXPECT_EQ(FilesTest::read_plain(dir / "sink"), err_text);
    // Data passed on to a target is not stored as well, so both buffers stay empty.
    EXPECT_EQ(reader.get_buffer(out.fd()), "");
    EXPECT_EQ(reader.get_buffer(err.fd()), "");
}

TEST(ReadMultipleFH, WithoutASilenceLimitWaitsAsLongAsAForwardingTargetIsFull) {
    // The target is a non-blocking pipe that fills many times over and is
    // drained slowly: with no read_timeout the forwarding waits, it never
    // times out at once.
    const std::string text(1 << 20, 'f');
    // Forked before the target pipe and the drain thread exist, so the child holds no copy of the
    // pipe's write end that could delay its end of file.
    Writer source([&](int fd) { put(fd, text); });
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    std::string got;
    std::thread drain([&] {
        // O_NONBLOCK was set on both ends. Only the write end should keep it; the drain has to
        // sleep in read, because EAGAIN would end its loop early.
        FHUtils::Blocking::set_blocking(r.get());
        char buf[4096];
        for (ssize_t n; (n = ::read(r.get(), buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<size_t>(n));
            // Pauses when the total is a multiple of 65536, at most 16 times for 1 MiB, so that
            // the pipe keeps filling up.
            if (got.size() % (1 << 16) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    bool finished = false;
    // Catch here so that the thread is still joined: destroying a std::thread that has not been
    // joined ends the whole program.
    try {
        ReadMultipleFH reader({.filehandles = {{.fd = source.fd(), .out_fd = w.get()}}, .timeout = 120, .read_timeout = 0});
        finished = reader.did_finish();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "forwarding gave up: " << e.what();
    }
    // Close the write end before joining, since the drain stops only at end of file and the join
    // would otherwise wait for ever.
    w.reset();
    drain.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(got.size(), text.size());
}

TEST(ReadMultipleFH, WaitsOnDescriptorsAboveTheSelectLimitAndRefusesBadItems) {
    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // select cannot handle descriptors from 1024 up. The test needs one at 2000, with a little
    // room above it.
    if (lim.rlim_max < 2100) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    {
        Writer w([](int fd) { put(fd, "high"); });
        // Picks the lowest free number that is at least 2000.
        UniqueFd high(::fcntl(w.fd(), F_DUPFD_CLOEXEC, 2000));
        ASSERT_GE(high.get(), 2000);
        ReadMultipleFH reader({.filehandles = {{.fd = high.get()}}, .timeout = 5});
        EXPECT_TRUE(reader.did_finish());
        EXPECT_EQ(reader.get_buffer(high.get()), "high");
    }
    ::setrlimit(RLIMIT_NOFILE, &lim);

    std::string b;
    IO::Callback::Write cb([](std::string_view) {});
    EXPECT_THROW(ReadMultipleFH({.filehandles = {{.fd = -1}}}), Exception::InvalidParameter);
    // Descriptor 0 is acceptable in itself; what is refused is giving one item both a buffer and
    // an output handle.
    EXPECT_THROW(ReadMultipleFH({.filehandles = {{.fd = 0, .buffer = &b, .out = &cb}}}), Exception::InvalidParameter);
}

TEST(IOCallbackWriteLine, CallsOncePerCompleteLineHoweverTheWritesFall) {
    struct Case {
        std::vector<std::string> writes;
        std::string separator;
        std::vector<std::string> lines_before_close;
        std::vector<std::string> lines_after_close;
    };
    // In the second case "a" and "b" deliver nothing, the line feed completes "ab\n", and "c"
    // waits for close. The fourth splits the separator itself between two writes. An empty
    // separator holds everything back until close, and an empty write never calls the callback.
    const Case cases[] = {
        {{"a\nb\n"}, "\n", {"a\n", "b\n"}, {"a\n", "b\n"}},
        {{"a", "b", "\n", "c"}, "\n", {"ab\n"}, {"ab\n", "c"}},
        {{"\n\n"}, "\n", {"\n", "\n"}, {"\n", "\n"}},
        {{"x\r", "\ny\r\n"}, "\r\n", {"x\r\n", "y\r\n"}, {"x\r\n", "y\r\n"}},
        {{"one\ntwo"}, "", {}, {"one\ntwo"}},
        {{""}, "\n", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        IOCallbackWriteLine h([&](std::string_view l) { got.emplace_back(l); }, c.separator);
        for (const std::string& w : c.writes) EXPECT_TRUE(h.print(w));
        EXPECT_EQ(got, c.lines_before_close) << c.writes[0];
        h.close();
        EXPECT_EQ(got, c.lines_after_close) << c.writes[0];
        // A closed handle refuses further text and says so through EBADF, without calling the
        // callback.
        EXPECT_FALSE(h.print("late\n"));
        EXPECT_EQ(errno, EBADF);
    }
    // Dropping an open handle passes the rest on.
    std::vector<std::string> got;
    {
        // print delivers "done\n", clear passes on "rest" and leaves the handle usable, and the
        // destructor delivers "more". The list is declared outside the block because that last
        // call still writes to it.
        IOCallbackWriteLine h([&](std::string_view l) { got.emplace_back(l); });
        h.print("done\nrest");
        h.clear();
        h.print("more");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"done\n", "rest", "more"}));
}

TEST(IOCallbackWriteLine, LinesDeliveredBeforeACallbackThrowsAreNotDeliveredAgain) {
    std::vector<std::string> got;
    IOCallbackWriteLine h([&](std::string_view l) {
        got.emplace_back(l);
        if (l == "bad\n") throw std::runtime_error("refused");
    });
    // The exception reaches the caller after "bad\n" was handed over. "c\n" stays pending and goes
    // out, in order, with the next print.
    EXPECT_THROW(h.print("a\nbad\nc\n"), std::runtime_error);
    h.print("d\n");
    EXPECT_EQ(got, (std::vector<std::string>{"a\n", "bad\n", "c\n", "d\n"}));
}

TEST(IOCallbackWrite, WriteFollowsOffsetAndLengthRules) {
    std::string seen;
    int calls = 0;
    IO::Callback::Write w([&](std::string_view s) {
        seen = s;
        ++calls;
    });
    struct Case {
        std::optional<long long> length;
        long long offset;
        size_t returned;
        const char* passed;
    };
    // An excessive length is cut to what remains: 10 from offset 2 gives the 4 bytes "cdef". A
    // negative offset counts from the end, so -3 with length 1 gives "d". An offset equal to the
    // size is valid and writes nothing.
    const Case cases[] = {
        {std::nullopt, 0, 6, "abcdef"}, {3, 0, 3, "abc"}, {3, 2, 3, "cde"}, {10, 2, 4, "cdef"},
        {std::nullopt, -2, 2, "ef"},    {1, -3, 1, "d"},  {std::nullopt, 6, 0, ""}, {0, 1, 0, ""},
    };
    for (const Case& c : cases) {
        seen = "";
        calls = 0;
        EXPECT_EQ(w.write("abcdef", c.length, c.offset), c.returned) << c.offset;
        EXPECT_EQ(seen, c.passed) << c.offset;
        EXPECT_EQ(calls, c.returned ? 1 : 0) << "a zero length calls nothing";
    }
    EXPECT_THROW(w.write("abc", -1), Exception::InvalidParameter);
    // One step past either end is an error: 4 and -4 for a text of 3 bytes.
    EXPECT_THROW(w.write("abc", std::nullopt, 4), Exception::InvalidParameter);
    EXPECT_THROW(w.write("abc", std::nullopt, -4), Exception::InvalidParameter);
    // There is no descriptor behind this handle, which -1 makes plain.
    EXPECT_EQ(w.fileno(), -1);
}

TEST(IOCallbackWrite, PrintJoinsWithSeparatorsAndPrintfFormats) {
    std::string seen;
    IO::Callback::Write w([&](std::string_view s) { seen += s; });
    EXPECT_TRUE(w.print({"a", "b"}));
    EXPECT_EQ(seen, "ab");
    w.output_field_separator = ",";
    w.output_record_separator = "\n";
    EXPECT_TRUE(w.print({"a", "b", "c"}));
    // printf ends with the record separator as well, so "n-007" is followed by a line feed.
    EXPECT_TRUE(w.printf("{}-{:03}", "n", 7));
    EXPECT_EQ(seen, "aba,b,c\nn-007\n");
    w.output_record_separator.reset();
    // Without a record separator an empty print has nothing to pass on, and that counts as
    // failure.
    EXPECT_FALSE(w.print(""));
}

// SIGPIPE is ignored first, so that a write to a pipe without a reader returns EPIPE instead of
// ending the process.
TEST(Flush, WriteAllWaitsForTheReaderAndTimesOutWithoutOne) {
    ::signal(SIGPIPE, SIG_IGN);
    // A slow reader: everything arrives although the pipe fills many times.
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        UniqueFd r(fds[0]), w(fds[1]);
        const std::string data(1 << 20, 'd');
        std::string got;
        std::thread reader([&] {
            FHUtils::Blocking::set_blocking(r.get());
            char buf[4096];
            ssize_t n;
            while ((n = ::read(r.get(), buf, sizeof buf)) > 0) {
                got.append(buf, static_cast<size_t>(n));
                if (got.size() % (1 << 16) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // A successful write must leave errno alone, even if the descriptor reported EAGAIN on the
        // way.
        errno = ENOTTY;
        IO::Flush::write_all(w.get(), 5, data);
        EXPECT_EQ(errno, ENOTTY);
        w.reset();
        reader.join();
        EXPECT_EQ(got, data);
    }
    // Nobody reads: a time-out after the wait.
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        // The read end stays open though nobody uses it; closing it would turn the time-out into a
        // broken pipe.
        UniqueFd r(fds[0]), w(fds[1]);
        auto t0 = Clock::now();
        try {
            IO::Flush::write_all(w.get(), 0.3, std::string(1 << 20, 'd'));
            ADD_FAILURE() << "no time-out";
        } catch (const Exception::Timeout& e) {
            EXPECT_DOUBLE_EQ(e.get("timeout").get<double>(), 0.3);
        }
        EXPECT_GE(since(t0), 0.29);
    }
    // A time-out of 0 (or less) means no waiting, not waiting for ever.
    for (double none : {0.0, -1.0}) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        UniqueFd r(fds[0]), w(fds[1]);
        // Run in a child, so that a write that hangs can be ended by the alarm without taking the
        // test program along. Exit codes: 0 for the expected time-out, 2 for one with the wrong
        // limit, 3 for another exception, 4 for none.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(30);  // a write that waits for ever ends here, and fails the test
            try {
                IO::Flush::write_all(w.get(), none, std::string(1 << 20, 'd'));
            } catch (const Exception::Timeout& e) {
                ::_exit(e.get("timeout").get<double>() == none ? 0 : 2);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(4);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "time-out " << none << ": status " << status << " (SIGALRM: it waited)";
    }
    // The reader is gone: a write failure with the bytes left.
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd w(fds[1]);
        ::close(fds[0]);
        try {
            IO::Flush::write_all(w.get(), 1, "abc");
            ADD_FAILURE() << "no failure";
        } catch (const Exception::IO::WriteError& e) {
            EXPECT_EQ(e.get("error"), EPIPE);
            // Nothing was accepted, so all 3 bytes of "abc" are still left.
            EXPECT_EQ(e.get("length"), 3);
        }
    }
}

TEST(Memfd, IsAnonymousCloseOnExecAndReadWrite) {
    Memfd m = Memfd::create();
    EXPECT_TRUE(::fcntl(m.fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(::write(m.fd(), "abc", 3), 3);
    char buf[4] = {};
    // The write moved the file position to 3; pread reads from offset 0 regardless of it.
    EXPECT_EQ(::pread(m.fd(), buf, 3, 0), 3);
    EXPECT_STREQ(buf, "abc");
    char link[256] = {};
    std::string self = "/proc/self/fd/" + std::to_string(m.fd());
    // readlink does not add a terminating zero; the zeroed buffer and the byte held back provide
    // it.
    ASSERT_GT(::readlink(self.c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(std::string(link).rfind("/memfd:", 0), 0u) << link;

    // A child that execs must not inherit it.
    UniqueFd t = TempFH::create();
    ASSERT_TRUE(t);
    EXPECT_TRUE(::fcntl(t.get(), F_GETFD) & FD_CLOEXEC);
    // "self" is resolved by the program that looks the path up, so after the exec it means the
    // child's own descriptors.
    std::string probe = "/proc/self/fd/" + std::to_string(t.get());
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/usr/bin/test", "test", "-e", probe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // test gives 1 when the path does not exist, 0 when it does; 127 would mean that it could not
    // be started.
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the exec'd child saw the descriptor";
}

TEST(FHUtils, BlockingFlagsSameHandlesAndWaitSets) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    EXPECT_TRUE(FHUtils::Blocking::is_set_to_block(r.get()));
    EXPECT_TRUE(FHUtils::Blocking::set_non_blocking(r.get()));
    EXPECT_FALSE(FHUtils::Blocking::is_set_to_block(r.get()));
    // The blocking flag belongs to the open file, and the two ends of a pipe are separate ones.
    EXPECT_TRUE(FHUtils::Blocking::is_set_to_block(w.get())) << "only the one handle changes";
    EXPECT_TRUE(FHUtils::Blocking::set_blocking(r.get()));
    EXPECT_TRUE(FHUtils::Blocking::is_set_to_block(r.get()));
    EXPECT_THROW(FHUtils::Blocking::set_blocking(-1), Exception::SystemCall);

    EXPECT_TRUE(FHUtils::Tiny::are_same(r.get(), r.get()));
    EXPECT_FALSE(FHUtils::Tiny::are_same(r.get(), w.get()));
    // Equal numbers are not enough: an invalid descriptor is not even the same as itself.
    EXPECT_FALSE(FHUtils::Tiny::are_same(-1, -1));
    EXPECT_TRUE(FHUtils::OS::is_os_filehandle(0));
    EXPECT_FALSE(FHUtils::OS::is_os_filehandle(-1));
    // The result is a list for poll in the order given, so it also takes numbers beyond select's
    // limit, and 1500 need not be open.
    auto set = FHUtils::Tiny::to_bitmask({r.get(), 1500});
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[1].fd, 1500);
    EXPECT_EQ(set[1].events, POLLIN);
    // poll would silently skip a negative descriptor, so it is refused here.
    EXPECT_THROW(FHUtils::Tiny::to_bitmask({-1}), Exception::InvalidParameter);
}

TEST(IO, ReadBytesToEndOfLineNeverSplitsALine) {
    FilesTest::TempDir dir;
    FilesTest::write_plain(dir / "f", "first line\nsecond\nx");
    std::FILE* f = std::fopen((dir / "f").c_str(), "re");
    ASSERT_NE(f, nullptr);
    // The 3 bytes asked for are a minimum: after "fir" reading goes on to the line feed.
    EXPECT_EQ(IO::read_bytes_to_end_of_line(f, 3), "first line\n");
    EXPECT_EQ(IO::read_bytes_to_end_of_line(f, 7), "second\n") << "a chunk that ends on a line feed stops there";
    // The last line has no line feed, so the end of the file ends it; only the next call, with
    // nothing left, returns nullopt.
    EXPECT_EQ(IO::read_bytes_to_end_of_line(f, 100), "x");
    EXPECT_EQ(IO::read_bytes_to_end_of_line(f, 100), std::nullopt);
    std::fclose(f);
}
