/*
 * Tests the random string generator from its lengths and alphabets down to its sources: the
 * mapping of bytes to characters, the pool across a fork, and the way from getrandom to a
 * character device to an exception. Sources and pool are shared by the whole process, so RandTest
 * resets both before and after each of its tests. The source tests put in their own getrandom or
 * device with known bytes, which makes the output exact. They clear the pool before a further
 * draw, because a filled pool would answer without asking the source.
 */
#include "process/Rand.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/Exception.hpp"
#include "core/Paths.hpp"

namespace Get = Orvane::Rand::Get;
using Get::Alphabet;
using Orvane::Exception;

namespace {

// Every test starts from the real sources and empty pools.
class RandTest : public ::testing::Test {
protected:
    void SetUp() override {
        Get::Testing::reset();
        Get::clear_pool();
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/rand.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        root_ = std::make_unique<Orvane::Paths::ScopedTestRoot>(dir_);
    }
    // The scoped root refers to the directory, so it ends before the directory is deleted.
    void TearDown() override {
        Get::Testing::reset();
        Get::clear_pool();
        root_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    std::unique_ptr<Orvane::Paths::ScopedTestRoot> root_;
};

// True for an empty string as well, so it says nothing about the length.
bool only_from(const std::string& s, const std::string& allowed) {
    return s.find_first_not_of(allowed) == std::string::npos;
}

const std::string kLettersDigits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

TEST_F(RandTest, LengthsAndAlphabets) {
    EXPECT_EQ(Get::getranddata().size(), 10u);
    // A length of 0 gives the default of 10 characters, not an empty string.
    EXPECT_EQ(Get::getranddata(0).size(), 10u);
    EXPECT_EQ(Get::getranddata("25").size(), 25u);
    EXPECT_TRUE(only_from(Get::getranddata(500), kLettersDigits));
    std::string digits = Get::getranddata(300, Alphabet({"0", "1", "2"}));
    EXPECT_EQ(digits.size(), 300u);
    EXPECT_TRUE(only_from(digits, "012"));
    // Every character of a small alphabet shows up.
    EXPECT_EQ(std::set<char>(digits.begin(), digits.end()).size(), 3u);
    // Longer entries are handed out whole.
    std::string words = Get::getranddata(50, Alphabet({"ab", "c"}));
    // Whole entries can overshoot the length: an "ab" drawn at 49 characters gives 51.
    EXPECT_GE(words.size(), 50u);
    EXPECT_TRUE(only_from(words, "abc"));
    // Each 'a' comes with its 'b' behind it, so "aa" could only appear if an entry had been cut.
    EXPECT_EQ(words.find("aa"), std::string::npos);
    std::string raw = Get::getranddata(4096, Alphabet::named(Get::ALL_BYTES));
    EXPECT_EQ(raw.size(), 4096u);
    // 4096 draws from 256 byte values are expected to show practically all of them, so 200 leaves
    // a wide margin against chance.
    EXPECT_GT(std::set<char>(raw.begin(), raw.end()).size(), 200u);
    // Two draws do not repeat each other.
    EXPECT_NE(Get::getranddata(32), Get::getranddata(32));
}

TEST_F(RandTest, BadLengthsAndAlphabetsAreRefused) {
    EXPECT_THROW(Get::getranddata("1x"), Exception::InvalidParameter);
    EXPECT_THROW(Get::getranddata("-5"), Exception::InvalidParameter);
    EXPECT_THROW(Get::getranddata(" 5"), Exception::InvalidParameter);
    EXPECT_THROW(Alphabet(std::vector<std::string>{}), Exception::InvalidParameter);
    // An index is one byte, which can name 256 entries at most.
    EXPECT_THROW(Alphabet(std::vector<std::string>(257, "x")), Exception::InvalidParameter);
    EXPECT_THROW(Alphabet::named("hex"), Exception::InvalidParameter);
}

TEST(RandMapping, EveryAlphabetSizeGetsEachCharacterEquallyOften) {
    // All 256 byte values once: a mapping without bias gives every index the
    // same count, which needs the top (256 mod n) values dropped.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (std::size_t n : {1u, 2u, 3u, 7u, 62u, 100u, 255u, 256u}) {
        SCOPED_TRACE(n);
        auto idx = Get::bytes_to_indexes(all, n);
        // For n = 62 the remainder is 256 % 62 = 8, so 248 bytes are kept and each index comes up
        // 4 times. For n = 256 nothing is dropped.
        EXPECT_EQ(idx.size(), 256 - 256 % n);
        std::map<unsigned, int> counts;
        for (unsigned char i : idx) {
            ASSERT_LT(i, n);
            counts[i]++;
        }
        EXPECT_EQ(counts.size(), n);
        for (auto [i, c] : counts) EXPECT_EQ(c, static_cast<int>(256 / n)) << "index " << i;
    }
    // With three characters byte 255 is dropped, 254 is kept.
    EXPECT_TRUE(Get::bytes_to_indexes(std::string(1, '\xff'), 3).empty());
    // 256 % 3 = 1 drops just the one top value; 254 = 84 * 3 + 2 gives index 2.
    EXPECT_EQ(Get::bytes_to_indexes(std::string(1, '\xfe'), 3), std::vector<unsigned char>{2});
}

TEST_F(RandTest, AForkedChildNeverHandsOutItsParentsPool) {
    Get::getranddata(1);  // fills the pool far beyond one character
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    // The child starts with a copy of the parent's filled pool and has to discard it before its
    // first draw.
    if (pid == 0) {
        std::string s = Get::getranddata(200);
        ::write(fds[1], s.data(), s.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // A pipe may deliver the 200 bytes in pieces, so the parent reads until it has them all or the
    // child has closed its end.
    std::string child(200, '\0');
    std::size_t got = 0;
    ssize_t n;
    while (got < child.size() && (n = ::read(fds[0], child.data() + got, child.size() - got)) > 0) got += n;
    ::close(fds[0]);
    int st;
    ::waitpid(pid, &st, 0);
    ASSERT_EQ(got, 200u);
    // Had the child used the inherited pool, it would have given exactly
    // what the parent gives next.
    EXPECT_NE(child, Get::getranddata(200));
}

TEST_F(RandTest, EarlyBootEagainWaitsForTheKernelInsteadOfGivingUpGetrandom) {
    std::vector<unsigned> flags_seen;
    int calls_before_ready = 1;
    Get::Testing::set_getrandom([&](void* buf, std::size_t len, unsigned flags) -> ssize_t {
        flags_seen.push_back(flags);
        // Only non-blocking calls count down. Starting from 1, the first one fails with EAGAIN,
        // and the blocking retry with flags 0 is served.
        if ((flags & GRND_NONBLOCK) && calls_before_ready-- > 0) {
            errno = EAGAIN;
            return -1;
        }
        std::memset(buf, 1, len);  // index 1 of the alphabet
        return static_cast<ssize_t>(len);
    });
    // Each byte is 1, and 1 % 2 picks the second character.
    EXPECT_EQ(Get::getranddata(5, Alphabet({"x", "y"}), 0), "yyyyy");
    EXPECT_EQ(flags_seen, (std::vector<unsigned>{GRND_NONBLOCK, 0}));
    // getrandom stays in use.
    Get::clear_pool();
    Get::getranddata(5, Alphabet({"x", "y"}), 0);
    // The cleared pool forces a third request; it is non-blocking again, so the wait was for that
    // one time.
    EXPECT_EQ(flags_seen.size(), 3u);
    EXPECT_EQ(flags_seen.back(), static_cast<unsigned>(GRND_NONBLOCK));
}

TEST_F(RandTest, WithoutGetrandomTheCharacterDeviceServes) {
    int calls = 0;
    Get::Testing::set_getrandom([&](void*, std::size_t, unsigned) -> ssize_t {
        ++calls;
        errno = ENOSYS;
        return -1;
    });
    Get::Testing::set_device("/dev/zero");  // a character device of known bytes
    // Zero bytes map to index 0, the 'a' at the start of the default alphabet.
    EXPECT_EQ(Get::getranddata(10), "aaaaaaaaaa");
    Get::clear_pool();
    EXPECT_EQ(Get::getranddata(10), "aaaaaaaaaa");
    // The second draw had to fetch again after the pool was cleared, yet it went straight to the
    // device.
    EXPECT_EQ(calls, 1);  // known unusable after the first failure
}

TEST_F(RandTest, WithNoSourceItThrowsRatherThanGivePredictableData) {
    std::string regular = dir_ + "/not-a-device";
    // The file holds enough bytes to read, so it has to be refused for not being a character
    // device.
    std::ofstream(regular) << std::string(4096, 'x');
    struct Case {
        const char* what;
        std::string device;
    } cases[] = {
        {"missing device", dir_ + "/missing"},
        {"regular file", regular},
        {"device that gives nothing", "/dev/null"},  // 50 empty reads
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Get::Testing::set_getrandom([](void*, std::size_t, unsigned) -> ssize_t {
            errno = ENOSYS;
            return -1;
        });
        Get::Testing::set_device(c.device);
        Get::clear_pool();
        auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(Get::getranddata(10), Exception);
        // The empty reads have to be limited in number, or the null device would keep the caller
        // in a loop.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}
