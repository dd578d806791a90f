// The JSON front: encoding and decoding entry points, file loads and dumps,
// the look-ahead test, booleans, the `\u` pre-pass and the quiet loaders.
#include "files/codec/JSON.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "files/Autodie.hpp"
#include "files/codec/JSONCodec.hpp"
#include "files/UniqueFd.hpp"
#include "files/Write.hpp"
#include "util/UTF8Strict.hpp"

namespace Orvane::JSON {
namespace {

// Registration happens while static objects are initialised, through the initializer of this
// otherwise plain constant. kModuleName is constexpr, so it already has its value then, whatever
// order the translation units are initialised in.
const bool kRegistered = [] {
    LoadModule::register_module(std::string(kModuleName), [](const std::vector<std::string>&) { copy_boolean(); });
    return true;
}();

// ---- Encoding ----

std::string encode(const Json& data, bool pretty) { return Codec::encode(data, {.pretty = pretty}); }

// Writes all of `text`; false (errno set) on a failed or zero-length write.
bool write_all(int fd, std::string_view text) {
    size_t done = 0;
    // One write may take only part of the buffer, so the loop goes on from `done` until everything
    // is out. With 100 bytes and a first write of 60, the next call offers the 40 bytes from
    // offset 60. An empty text makes no write call and counts as success.
    while (done < text.size()) {
        ssize_t n = retry_eintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
        if (n < 0) return false;
        // A return of 0 sets no errno, so one is supplied here. Without this exit the loop would
        // go round again with `done` unchanged.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Turns the exceptions of dump_file into the false-and-errno result that the descriptor variants
// give. The callers encode the text before they get here, so an encoding error leaves DumpFile as
// an exception, with the target not yet touched.
bool dump_to_path(const std::string& path, const std::string& text) {
    try {
        FileUtils::Write::dump_file(path, text);
        return true;
    } catch (const Exception& e) {
        // The error number comes from the exception's own field, because errno itself may have
        // changed while the stack unwound. If the field is no integer, EIO is set, so that a false
        // return still carries a reason.
        Json error = e.get("error");
        errno = error.is_number_integer() ? error.get<int>() : EIO;
        return false;
    } catch (const std::exception&) {
        errno = EIO;
        return false;
    }
}

// ---- Decoding ----

// A parse error shows this many bytes of the text, from a little before the
// place where reading stopped: the text may be a damaged file of any size,
// and the error must not cost a copy of it.
constexpr size_t kExcerptLength = 64;
constexpr size_t kExcerptLead = 16;

Json decode(std::string_view text, const std::optional<std::string>& path, bool relaxed) {
    try {
        // Only Codec::Error is translated below. The PlainError that the reader throws for an
        // unpaired surrogate escape passes through to the caller as it is.
        return Codec::decode(text, {.relaxed = relaxed});
    } catch (const Codec::Error& e) {
        const size_t offset = std::min(e.offset(), text.size());
        // The inner min keeps the unsigned subtraction from wrapping near the start of the text.
        // An error at offset 100 gives start 84, so the excerpt holds bytes 84 to 147; an error at
        // offset 5 gives start 0.
        const size_t start = offset - std::min(offset, kExcerptLead);
        die(Exception::create("JSONParseError", Json{{"error", e.what()},
                                                     {"path", path ? Json(*path) : Json()},
                                                     {"offset", offset},
                                                     {"length", text.size()},
                                                     {"excerpt", std::string(text.substr(start, kExcerptLength))},
                                                     {"excerpt_offset", start}}));
    }
}

std::string descriptor_name(int fd) { return "file descriptor " + std::to_string(fd); }

// Reads errno for the report, so callers must reach this with the errno of the failed read still
// in place.
[[noreturn]] void read_failed(const std::string& name) {
    throw_exception("IO::FileReadError", Json{{"path", name}, {"error", errno}});
}

// Reads a descriptor to its end, or until `max` bytes are in (0: no limit).
// Each read asks for no more than the limit still allows, so nothing past
// the limit is consumed.
std::string read_descriptor(int fd, size_t max, const std::string& name) {
    constexpr size_t kChunk = 65536;
    std::string buffer;
    struct stat st {};
    bool sized = false;
    // The size only serves to reserve memory; the loop below still reads to the end, so a file
    // that grows or shrinks meanwhile is taken as it is found. Pipes, and regular files that
    // report size 0, start without a reservation and grow by chunks.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        size_t expected = static_cast<size_t>(st.st_size) + 1;
        buffer.reserve(max > 0 ? std::min(expected, max) : expected);
        sized = true;
    }
    size_t have = 0;
    for (;;) {
        size_t want = kChunk;
        if (max > 0) {
            // At the limit the loop stops without probing for the end of the input, so the result
            // does not tell whether more bytes were waiting.
            if (have >= max) break;
            want = std::min(want, max - have);
        }
        // A file's buffer is reserved one byte past its size: the read that
        // finds the end must fit in it, or growing the buffer would copy
        // the whole text once more.
        if (sized && buffer.capacity() > have) want = std::min(want, buffer.capacity() - have);
        // read() writes straight into the string, so the string must already have the length.
        // Until the final resize, `have` and not buffer.size() says how many bytes are real. Going
        // up to the full capacity reallocates nothing, and later rounds that still fit find the
        // length already right.
        if (buffer.capacity() - have >= want) buffer.resize(buffer.capacity());
        else buffer.resize(have + want);
        ssize_t n = retry_eintr([&] { return ::read(fd, buffer.data() + have, want); });
        if (n < 0) {
            // The resize stands between the failed read and read_failed, which reports errno, so
            // the value is carried across it.
            int saved = errno;
            buffer.resize(have);
            errno = saved;
            read_failed(name);
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    // Cuts off the filler bytes that were added to make room for reads.
    buffer.resize(have);
    return buffer;
}

std::string read_path(const std::string& file) {
    UniqueFd fd(retry_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) throw_exception("IO::FileOpenError", Json{{"path", file}, {"mode", "<"}, {"error", errno}});
    std::string text = read_descriptor(fd.get(), 0, file);
    // By now all bytes are in `text`, and the descriptor was open for reading only, so a failed
    // close loses nothing and is logged instead of thrown.
    if (fd.close() != 0) {
        ErrnoGuard keep;
        Debug::log_warn("The system failed to close the file “" + file + "” because of an error: " + std::strerror(errno));
    }
    // Caught here so that the error says the file is empty. An empty descriptor input has no such
    // check: it goes on to the parser and fails there as a parse error at offset 0.
    if (text.empty()) throw_exception("Orvane::Exception", "The file “[_1]” is empty.", {file}, Json{{"path", file}});
    return text;
}

Json decode_loaded(std::string& text, DecodeUTF8 decode_utf8, const std::optional<std::string>& name, bool relaxed) {
    if (decode_utf8 == DECODE_UTF8) {
        // The UTF-8 check comes before parsing, so text with both a bad byte and a syntax error is
        // reported for the byte.
        UTF8::Strict::decode(text);
        return relaxed ? LoadNoSetUTF8Relaxed(text, name) : LoadNoSetUTF8(text, name);
    }
    return relaxed ? LoadRelaxed(text, name) : Load(text, name);
}

Json load_fd(int fd, size_t max, DecodeUTF8 decode_utf8, const std::optional<std::string>& path, bool relaxed) {
    // A read error always has a name to show, "file descriptor 7" if no path was given. The parse
    // below gets `path` unchanged, so without one the parse error carries a null path.
    std::string text = read_descriptor(fd, max, path.value_or(descriptor_name(fd)));
    return decode_loaded(text, decode_utf8, path, relaxed);
}

Json load_path(const std::string& file, DecodeUTF8 decode_utf8, const std::optional<std::string>& path, bool relaxed) {
    // Open, read and empty-file errors name the real file even when the caller passed `path`; that
    // name only replaces the file's in parse errors.
    std::string text = read_path(file);
    return decode_loaded(text, decode_utf8, path ? path : std::optional<std::string>(file), relaxed);
}

// Perl-style \s: the white space that looks_like_json skips.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool starts_like_json(unsigned char c) { return c == '[' || c == '{' || c == '"' || (c >= '0' && c <= '9'); }

}  // namespace

// ---- Encoding ----

std::string Dump(const Json& data) { return encode(data, false); }
std::string canonical_dump(const Json& data) { return encode(data, false); }
std::string pretty_dump(const Json& data) { return encode(data, true); }
std::string pretty_canonical_dump(const Json& data) { return encode(data, true); }

std::string SafeDump(const Json& data) {
    std::string text = Dump(data);
    // Text without a slash is returned as it is, which saves the second buffer and the
    // byte-by-byte copy.
    if (text.find('/') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        // A "/" only ever stands inside a string, where "\/" is its escape.
        if (c == '/') out += "\\/";
        else out += c;
    }
    return out;
}

// The whole value is encoded before the first write, so data that cannot be encoded throws with
// nothing written to the descriptor.
bool DumpFile(int fd, const Json& data) { return write_all(fd, encode(data, false)); }
bool DumpFilePretty(int fd, const Json& data) { return write_all(fd, encode(data, true)); }
bool DumpFileCanonical(int fd, const Json& data) { return write_all(fd, encode(data, false)); }
bool DumpFilePrettyCanonical(int fd, const Json& data) { return write_all(fd, encode(data, true)); }

bool DumpFile(const std::string& path, const Json& data) { return dump_to_path(path, encode(data, false)); }
bool DumpFilePretty(const std::string& path, const Json& data) { return dump_to_path(path, encode(data, true)); }
bool DumpFileCanonical(const std::string& path, const Json& data) { return dump_to_path(path, encode(data, false)); }
bool DumpFilePrettyCanonical(const std::string& path, const Json& data) {
    return dump_to_path(path, encode(data, true));
}

// ---- Decoding ----

Json Load(std::string_view text, const std::optional<std::string>& path) { return decode(text, path, false); }
Json LoadRelaxed(std::string_view text, const std::optional<std::string>& path) { return decode(text, path, true); }
Json LoadNoSetUTF8(std::string_view text, const std::optional<std::string>& path) { return decode(text, path, false); }
Json LoadNoSetUTF8Relaxed(std::string_view text, const std::optional<std::string>& path) {
    return decode(text, path, true);
}

Json LoadFile(int fd, const std::optional<std::string>& path, DecodeUTF8 decode_utf8) {
    return load_fd(fd, MAX_LOAD_LENGTH_UNLIMITED, decode_utf8, path, false);
}
Json LoadFile(const std::string& file, const std::optional<std::string>& path, DecodeUTF8 decode_utf8) {
    return load_path(file, decode_utf8, path, false);
}
Json LoadFileRelaxed(int fd, const std::optional<std::string>& path, DecodeUTF8 decode_utf8) {
    return load_fd(fd, MAX_LOAD_LENGTH_UNLIMITED, decode_utf8, path, true);
}
Json LoadFileRelaxed(const std::string& file, const std::optional<std::string>& path, DecodeUTF8 decode_utf8) {
    return load_path(file, decode_utf8, path, true);
}
Json SafeLoadFile(int fd, const std::optional<std::string>& path, DecodeUTF8 decode_utf8) {
    // The limit cuts the input and is no error of its own: bytes after the first 65535 stay unread
    // in the descriptor, and the parser sees only the part before them.
    return load_fd(fd, MAX_LOAD_LENGTH, decode_utf8, path, false);
}
Json SafeLoadFile(const std::string& file, const std::optional<std::string>& path, DecodeUTF8 decode_utf8) {
    return load_path(file, decode_utf8, path, false);
}
Json LoadFileNoSetUTF8(int fd, size_t max, const std::optional<std::string>& path) {
    return load_fd(fd, max, DECODE_UTF8, path, false);
}
Json LoadFileNoSetUTF8(const std::string& file, size_t, const std::optional<std::string>& path) {
    return load_path(file, DECODE_UTF8, path, false);
}

bool looks_like_json(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
    return i < text.size() && starts_like_json(static_cast<unsigned char>(text[i]));
}

bool looks_like_json(int fd) {
    off_t consumed = 0;
    unsigned char c = 0;
    bool found = false;
    for (;;) {
        // Reading single bytes keeps `consumed` exact, so the seek below returns to the starting
        // position and no buffered bytes are left over.
        ssize_t n = retry_eintr([&] { return ::read(fd, &c, 1); });
        if (n < 0) read_failed(descriptor_name(fd));
        if (n == 0) break;
        ++consumed;
        if (!is_space(c)) {
            found = true;
            break;
        }
    }
    // Nothing consumed means nothing to undo, so an input already at its end gives false without a
    // seek, even on a pipe. An input of white space alone is rewound too.
    if (consumed > 0) Autodie::seek(fd, -consumed, SEEK_CUR);
    return found && starts_like_json(c);
}

// ---- Booleans ----

Json true_value() { return true; }
Json false_value() { return false; }

Json to_bool(const Json& value) {
    // Tested first because "false" is a non-empty string, which Text::truthy would otherwise judge
    // by its own rules. The match is exact: "False" goes on to truthy.
    if (value.is_string() && *value.get_ptr<const Json::string_t*>() == "false") return false;
    return Text::truthy(value);
}

void copy_boolean() {}

// ---- The `\u` pre-pass ----

namespace Unicode {
namespace {

// Gives the value of the four hex digits at `i`, or nothing when the text ends too early or one of
// them is no hex digit; "00e9" gives 0xE9.
std::optional<unsigned> hex4_at(const std::string& s, size_t i) {
    if (i + 4 > s.size()) return std::nullopt;
    unsigned n = 0;
    for (size_t k = i; k < i + 4; ++k) {
        char c = s[k];
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        n = (n << 4) | d;
    }
    return n;
}

std::string code_text(unsigned n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", n);
    return buf;
}

// Writes the UTF-8 bytes of `cp` at `w`; never more bytes than the escape
// it replaces, so the rewrite can run in place.
size_t put_utf8(std::string& s, size_t w, uint32_t cp) {
    if (cp < 0x80) {
        s[w] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        s[w] = static_cast<char>(0xc0 | (cp >> 6));
        s[w + 1] = static_cast<char>(0x80 | (cp & 0x3f));
        return 2;
    }
    if (cp < 0x10000) {
        s[w] = static_cast<char>(0xe0 | (cp >> 12));
        s[w + 1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s[w + 2] = static_cast<char>(0x80 | (cp & 0x3f));
        return 3;
    }
    // Four bytes carry 21 bits, split 3+6+6+6: U+1F600 becomes F0 9F 98 80. They replace a
    // surrogate pair of twelve characters, while the shorter forms replace a single escape of six.
    s[w] = static_cast<char>(0xf0 | (cp >> 18));
    s[w + 1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    s[w + 2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s[w + 3] = static_cast<char>(0x80 | (cp & 0x3f));
    return 4;
}

}  // namespace

size_t replace_unicode_escapes_with_utf8(std::string& text) {
    if (text.find("\\u") == std::string::npos) return 0;
    size_t count = 0, r = 0, w = 0;
    const size_t n = text.size();
    // Moves bytes from the read position to the write position. `w` never passes `r`, so no unread
    // byte is overwritten. The check on `r` matters for a text that ends in a lone backslash,
    // where copy(2) finds only one byte.
    auto copy = [&](size_t len) {
        for (size_t k = 0; k < len && r < n; ++k) text[w++] = text[r++];
    };
    while (r < n) {
        if (text[r] != '\\') {
            copy(1);
            continue;
        }
        std::optional<unsigned> code;
        if (r + 1 < n && text[r + 1] == 'u') code = hex4_at(text, r + 2);
        if (!code) {
            // Any other escape, "\\" included: its second character is
            // taken with it, so it can never start an escape of its own.
            copy(2);
            continue;
        }
        unsigned c = *code;
        // The top six bits tell the surrogates apart: 0xD800 to 0xDBFF are leads, 0xDC00 to 0xDFFF
        // are trails. A valid trail is consumed together with its lead further down, so one met
        // here stands alone.
        if ((c & 0xFC00) == 0xDC00)
            throw PlainError("The \\u escape of the trail surrogate " + code_text(c) + " has no lead surrogate before it.");
        if ((c & 0xFC00) == 0xD800) {
            if (r + 7 >= n || text[r + 6] != '\\' || text[r + 7] != 'u')
                throw PlainError("The \\u escape of the lead surrogate " + code_text(c) + " is not followed by a \\u escape.");
            std::optional<unsigned> trail = hex4_at(text, r + 8);
            if (!trail || (*trail & 0xFC00) != 0xDC00)
                throw PlainError("The \\u escape of the lead surrogate " + code_text(c) +
                                 " is not followed by a trail surrogate.");
            // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            w += put_utf8(text, w, 0x10000 + ((c - 0xD800) << 10) + (*trail - 0xDC00));
            r += 12;
            // Both escapes of the pair count, although they become one character.
            count += 2;
            continue;
        }
        // These must stay escaped: a raw quote would end the JSON string early, a raw backslash
        // would start a new escape, and raw control characters are forbidden inside strings. They
        // do not add to the count.
        if (c < 0x20 || c == 0x5C || c == 0x22) {
            copy(6);
            continue;
        }
        w += put_utf8(text, w, c);
        r += 6;
        ++count;
    }
    // The rewritten text occupies the first `w` bytes; what follows is left over from the longer
    // original.
    text.resize(w);
    return count;
}

}  // namespace Unicode

// ---- Loading without failing ----

namespace FailOK {

bool load_component(std::string_view module) noexcept {
    try {
        LoadModule::load_module(module);
        return true;
    } catch (const Exception::ModuleLoadError& e) {
        // While the panel is being installed, components are expected to
        // be missing.
        try {
            // Logging may throw as well. The inner try holds that back, since an exception leaving
            // a noexcept function ends the process.
            if (!std::getenv("ORVANE_BASE_INSTALL") && e.is_not_found()) Debug::log_warn(get_string(e));
        } catch (...) {
        }
        return false;
    } catch (...) {
        // Failures of any other kind give false without a warning.
        return false;
    }
}

bool LoadJSONModule() { return load_component(kModuleName); }

}  // namespace FailOK

}  // namespace Orvane::JSON
