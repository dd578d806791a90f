// Random strings.
//
// Contents:
//   1. Alphabets
//   2. The sources: getrandom, then the random device
//   3. Pools and getranddata
#include "process/Rand.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane::Rand::Get {

// ===== 1. Alphabets ======================================================

namespace {

std::string make_key(const std::vector<std::string>& chars) {
    // Length-prefixed, so that ("ab", "c") and ("a", "bc") never share a pool.
    std::string key;
    // {"ab", "c"} gives "2:ab1:c", while {"a", "bc"} gives "1:a2:bc".
    for (const auto& c : chars) key += std::to_string(c.size()) + ":" + c;
    return key;
}

// The order fixes the indexes: 0 is 'a', 26 is 'A', 52 is '0' and 61 is '9'.
std::vector<std::string> letters_and_digits() {
    std::vector<std::string> out;
    for (char c = 'a'; c <= 'z'; ++c) out.emplace_back(1, c);
    for (char c = 'A'; c <= 'Z'; ++c) out.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) out.emplace_back(1, c);
    return out;
}

}  // namespace

Alphabet::Alphabet() : Alphabet(letters_and_digits()) {}

// The upper bound of 256 exists because the pools keep each index in a single byte. The key is
// built from chars_, since the parameter has been moved from by then.
Alphabet::Alphabet(std::vector<std::string> characters) : chars_(std::move(characters)) {
    if (chars_.empty() || chars_.size() > 256)
        throw_exception("InvalidParameter", "An alphabet for random data needs 1 to 256 characters, not [_1].",
                        {std::to_string(chars_.size())}, Json{{"name", "alphabet"}, {"value", chars_.size()}});
    key_ = make_key(chars_);
}

// Accepts only ALL_BYTES and throws for any other word. With 256 characters bytes_to_indexes
// rejects nothing, and each index equals the byte drawn.
Alphabet Alphabet::named(std::string_view word) {
    if (word != ALL_BYTES)
        throw_exception("InvalidParameter", Json{{"name", "alphabet"}, {"value", std::string(word)}});
    std::vector<std::string> all;
    // The counter is an int because a char could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) all.emplace_back(1, static_cast<char>(b));
    return Alphabet(std::move(all));
}

// Maps random bytes to indexes below n without bias. For n = 62, 256 % 62 is 8, so limit is 248:
// byte 100 becomes index 38, and bytes 248 to 255 are dropped. The result can therefore be shorter
// than the input, even empty, and callers must be ready to draw again.
std::vector<unsigned char> bytes_to_indexes(std::string_view bytes, std::size_t n) {
    std::vector<unsigned char> out;
    if (n == 0 || n > 256) return out;
    // The largest multiple of n that fits in a byte's range: bytes at or
    // above it would make the first (256 mod n) characters more likely.
    const unsigned limit = 256 - (256 % n);
    out.reserve(bytes.size());
    for (unsigned char b : bytes)
        if (b < limit) out.push_back(static_cast<unsigned char>(b % n));
    return out;
}

// ===== 2. The sources ====================================================

namespace {

constexpr const char* kDevice = "/dev/urandom";
constexpr int kDeviceWaitMs = 13;  // 0.0125 s, rounded up to poll's unit

struct Sources {
    Testing::GetRandom getrandom;
    std::string device = kDevice;
    // Unset means not tried yet; only false changes behaviour, by making from_getrandom return at
    // once.
    std::optional<bool> getrandom_usable;
    UniqueFd device_fd;
    bool device_given_up = false;
    // Counts across calls: a successful read does not set it back, only set_device does.
    int device_failures = 0;
};

Sources& sources() {
    static Sources s;
    return s;
}

ssize_t call_getrandom(void* buf, std::size_t len, unsigned flags) {
    Sources& s = sources();
    if (s.getrandom) return s.getrandom(buf, len, flags);
    return ::getrandom(buf, len, flags);
}

// Up to `want` bytes from getrandom; empty once it is known unusable.
std::string from_getrandom(std::size_t want) {
    Sources& s = sources();
    if (s.getrandom_usable == false) return {};
    std::string buf(want, '\0');
    unsigned flags = GRND_NONBLOCK;
    for (;;) {
        ssize_t n = call_getrandom(buf.data(), want, flags);
        // A short count is accepted; getranddata loops until it has enough.
        if (n > 0) {
            s.getrandom_usable = true;
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // Early in boot the kernel's pool is not initialised yet. Wait for
            // it rather than give up the best source for the process's life.
            flags = 0;
            continue;
        }
        // ENOSYS merely means that the kernel lacks the call, so the device takes over without a
        // warning.
        if (n < 0 && errno != ENOSYS) {
            ErrnoGuard keep;
            Debug::log_warn(std::string("getrandom failed: ") + std::strerror(errno));
        }
        s.getrandom_usable = false;
        return {};
    }
}

// Setting the flag is what ends the loop in from_device, which tests it before open_device could
// open the path again.
void give_up_device(const std::string& why) {
    Sources& s = sources();
    s.device_given_up = true;
    s.device_fd.reset();
    Debug::log_warn("The system stopped reading random data from “" + s.device + "”: " + why);
}

bool open_device() {
    Sources& s = sources();
    if (s.device_fd) return true;
    // O_NONBLOCK makes a read without data fail with EAGAIN, so from_device can limit its wait
    // with poll instead of hanging. O_NOCTTY keeps a terminal at this path from becoming the
    // controlling one.
    UniqueFd fd(::open(s.device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        give_up_device(std::strerror(errno));
        return false;
    }
    struct stat st {};
    // Checked on the open descriptor, not the path, so the answer is about the very file that will
    // be read. A regular file put there would yield fixed contents.
    if (::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        give_up_device("it is not a character device");
        return false;
    }
    s.device_fd = std::move(fd);
    return true;
}

// Up to `want` bytes from the random device; empty once it is given up.
std::string from_device(std::size_t want) {
    Sources& s = sources();
    std::string buf(want, '\0');
    while (!s.device_given_up && open_device()) {
        ssize_t n = ::read(s.device_fd.get(), buf.data(), want);
        if (n > 0) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            give_up_device(std::strerror(errno));
            break;
        }
        // Reached on EAGAIN and on end of file (n == 0); both count as a failure, so a device that
        // stays silent cannot keep the loop going forever.
        if (++s.device_failures >= MAX_DEVICE_FAILURES) {
            give_up_device("it gave no data " + std::to_string(MAX_DEVICE_FAILURES) + " times");
            break;
        }
        // The result of poll is ignored because the next read shows whether data arrived.
        struct pollfd p = {s.device_fd.get(), POLLIN, 0};
        ::poll(&p, 1, kDeviceWaitMs);
    }
    return {};
}

// Never returns an empty string: it throws when both sources fail, so getranddata does not spin
// without input.
std::string random_bytes(std::size_t want) {
    std::string bytes = from_getrandom(want);
    if (bytes.empty()) bytes = from_device(want);
    if (bytes.empty())
        throw_exception("Orvane::Exception",
                        "The system could not obtain random data: neither the “getrandom” call nor “[_1]” gave any.",
                        {sources().device});
    return bytes;
}

// ===== 3. Pools ==========================================================

struct Pools {
    pid_t pid = 0;
    std::map<std::string, std::string> by_alphabet;  // indexes not yet handed out
};

std::map<std::string, std::string>& pools() {
    static Pools p;
    pid_t now = ::getpid();
    if (p.pid != now) {
        // Forked: what is left was drawn by the parent, which may hand it out.
        p.by_alphabet.clear();
        p.pid = now;
    }
    return p.by_alphabet;
}

}  // namespace

// Takes indexes from the front of the alphabet's pool and erases them, so none is handed out
// twice; what remains serves later calls with an equal alphabet. `length` counts characters of the
// alphabet, which may be longer than one byte each.
std::string getranddata(std::size_t length, const Alphabet& alphabet, std::size_t preload) {
    if (length == 0) length = DEFAULT_LENGTH;
    std::string& pool = pools()[alphabet.key()];
    std::string out;
    std::size_t collected = 0;
    while (collected < length) {
        if (pool.size() < length - collected) {
            std::size_t preload_bytes = preload * PRELOAD_BLOCK;
            // Tops the pool up to the preload size, but asks for at least what is still missing.
            // With preload_bytes 256, 10 indexes pooled and 40 needed, want is max(246, 40) = 246.
            // The comparison guards the unsigned subtraction against wrapping when the pool is
            // already larger.
            std::size_t want = std::max(preload_bytes > pool.size() ? preload_bytes - pool.size() : 0,
                                        length - collected);
            std::vector<unsigned char> idx = bytes_to_indexes(random_bytes(want), alphabet.size());
            pool.append(idx.begin(), idx.end());
        }
        // A refill may fall short after rejected bytes or a short read; take what there is and go
        // round again.
        std::size_t take = std::min(pool.size(), length - collected);
        // The cast matters where char is signed: indexes above 127 would otherwise turn negative.
        for (std::size_t i = 0; i < take; ++i) out += alphabet[static_cast<unsigned char>(pool[i])];
        pool.erase(0, take);
        collected += take;
    }
    return out;
}

// Parses decimal digits only, so signs and spaces throw. Empty text leaves n at 0 and thus selects
// DEFAULT_LENGTH.
std::string getranddata(std::string_view length, const Alphabet& alphabet, std::size_t preload) {
    std::size_t n = 0;
    for (char c : length) {
        // The size is tested before multiplying, so n cannot grow without bound on a long run of
        // digits.
        if (c < '0' || c > '9' || n > (1u << 30))
            throw_exception("InvalidParameter", "The length “[_1]” is not a whole number.", {std::string(length)},
                            Json{{"name", "length"}, {"value", std::string(length)}});
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return getranddata(n, alphabet, preload);
}

void clear_pool() { pools().clear(); }

namespace Testing {
// Forgets the earlier verdict too, or a false left by the previous call would keep the new one
// from being tried.
void set_getrandom(GetRandom call) {
    sources().getrandom = std::move(call);
    sources().getrandom_usable.reset();
}
void set_device(std::string path) {
    Sources& s = sources();
    s.device = std::move(path);
    // Without this, open_device would keep using the descriptor of the old path.
    s.device_fd.reset();
    s.device_given_up = false;
    s.device_failures = 0;
}
// Restores the sources only; indexes already pooled stay until clear_pool.
void reset() {
    set_getrandom(nullptr);
    set_device(kDevice);
}
}  // namespace Testing

}  // namespace Orvane::Rand::Get
