// Random strings over an alphabet, for passwords, tokens and temporary
// names. The bytes come from the kernel (getrandom, else its random device);
// when neither gives anything the call throws: there is no predictable
// fallback, since callers use the result as a secret.
//
//   std::string token = Orvane::Rand::Get::getranddata(32);
//   std::string pin = Orvane::Rand::Get::getranddata(6, {{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}});
//   std::string raw = Orvane::Rand::Get::getranddata(16, Orvane::Rand::Get::Alphabet::named("binary"));
//
// Each alphabet keeps a per-process pool of characters drawn ahead, so that
// many short strings cost one system call. The pools are dropped when the
// process id changes: a forked child never hands out what its parent may
// hand out too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::Rand::Get {

inline constexpr std::size_t DEFAULT_LENGTH = 10;
// Pool refills draw at least this many 16-byte blocks.
inline constexpr std::size_t DEFAULT_PRELOAD = 200;
inline constexpr std::size_t PRELOAD_BLOCK = 16;
// Failed reads of the random device before it is given up.
inline constexpr int MAX_DEVICE_FAILURES = 50;
// The word that asks for all 256 byte values.
inline constexpr std::string_view ALL_BYTES = "binary";

// The characters a string is made of: 1 to 256 distinct entries (each entry
// usually one character; it may be a longer text, which is handed out whole).
class Alphabet {
public:
    // Letters and digits: a-z, A-Z, 0-9.
    Alphabet();
    // Throws InvalidParameter for an empty list or one of more than 256.
    Alphabet(std::vector<std::string> characters);
    // ALL_BYTES gives the 256 byte values; any other word is refused.
    static Alphabet named(std::string_view word);

    std::size_t size() const { return chars_.size(); }
    const std::string& operator[](std::size_t i) const { return chars_[i]; }
    // The key of this alphabet's pool.
    const std::string& key() const { return key_; }

private:
    std::vector<std::string> chars_;
    std::string key_;
};

// A random string of `length` characters of `alphabet` (0 gives the default
// length). `preload` is how many 16-byte blocks a refill draws at least.
// Throws when the system gives no random data.
std::string getranddata(std::size_t length = 0, const Alphabet& alphabet = Alphabet(),
                        std::size_t preload = DEFAULT_PRELOAD);
// The same for a length given as text: only decimal digits are accepted.
std::string getranddata(std::string_view length, const Alphabet& alphabet = Alphabet(),
                        std::size_t preload = DEFAULT_PRELOAD);

// Empties every pool.
void clear_pool();

// Maps random bytes to indexes into an alphabet of `n` characters without
// bias: bytes of 256 - (256 mod n) and above are dropped, each remaining byte
// b gives b mod n.
std::vector<unsigned char> bytes_to_indexes(std::string_view bytes, std::size_t n);

// Replacing the sources, for tests: the getrandom call (same contract as the
// system call) and the device path. reset() puts back the real ones and
// forgets what was learnt about them.
namespace Testing {
using GetRandom = std::function<ssize_t(void* buf, std::size_t len, unsigned flags)>;
void set_getrandom(GetRandom call);
void set_device(std::string path);
void reset();
}  // namespace Testing

}  // namespace Orvane::Rand::Get
