// Contents:
//   1. Logging and small file helpers
//   2. Parsing a handle (line splitting, comments, the key/value splitter)
//   3. Opening, locking and loadConfig
//   4. The parse cache: names, validity, writing, directories
#include "config/LoadConfig.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/Exception.hpp"
#include "core/ExceptionTypes.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/codec/JSON.hpp"
#include "files/LoadFile.hpp"
#include "files/Open.hpp"
#include "files/Write.hpp"
#include "util/FilesystemNodeName.hpp"
#include "util/Hash.hpp"

namespace Orvane::Config::LoadConfig {
namespace {

// ============================================================
// 1. Logging and small file helpers
// ============================================================

constexpr std::string_view kOrigin = "Orvane::Config::LoadConfig: ";
// Below the product configuration directory (root) or the user's own
// directory below the home directory.
constexpr std::string_view kCachePrefix = "config_cache";
constexpr std::string_view kUserDir = ".orvane";

void warn(const std::string& m) { Debug::log_warn(std::string(kOrigin) + m); }
void error(const std::string& m) { Debug::log_error(std::string(kOrigin) + m); }

// Goes straight to stderr and only from debug level 5 up, so routine cache misses stay out of the
// log. kOrigin views a string literal, so its data() ends in NUL as %s needs.
void trace(const std::string& m) {
    if (Debug::debug_level() >= 5) std::fprintf(stderr, "%s%s\n", kOrigin.data(), m.c_str());
}

std::string errno_text(int e) { return std::strerror(e); }

// Falls back to the numeric user id when there is no password entry or it does not fit the
// 4096-byte buffer, so messages have something to show.
std::string effective_user_name() {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
    return std::to_string(geteuid());
}

// Reads from the current offset to the end; false with the errno on failure.
bool read_all(int fd, std::string& out, int& err) {
    // The fast reader reports failure by throwing. Its errno is taken from the exception's "error"
    // field, and EIO stands in when that field holds no number, so the caller has a code to
    // describe.
    try {
        LoadFile::ReadFast::read_all_fast(fd, out);
        return true;
    } catch (const Exception& e) {
        err = e.get("error").is_number() ? e.get("error").get<int>() : EIO;
        return false;
    }
}

// ============================================================
// 2. Parsing a handle
// ============================================================

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The default comment pattern without a regex engine: white space, then "#".
bool is_default_comment(std::string_view line) {
    // "  # x" is a comment, but "a # x" is not, and neither is a blank line; blank lines therefore
    // go on to the limit count and to add_line.
    size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    return i < line.size() && line[i] == '#';
}

// Splits lines into pairs as the options say; built once per parse. Every
// pattern is compiled here, so a bad one fails before any line is read.
class Splitter {
public:
    explicit Splitter(const Options& o)
        : delimiter_(o.delimiter.value_or(std::string(DEFAULT_DELIMITER))),
          allow_undef_(o.allow_undef_values),
          reverse_(o.use_reverse),
          lists_(o.use_hash_of_arr_refs),
          limit_(o.limit) {
        // An empty delimiter would be found at offset 0 of each line and leave an empty key
        // everywhere.
        if (delimiter_.empty()) throw PlainError("The delimiter is empty.");
        if (delimiter_is_pattern(delimiter_)) delimiter_re_ = std::make_unique<Regex>(delimiter_);
        if (o.comment && *o.comment != DEFAULT_COMMENT) comment_re_ = std::make_unique<Regex>(*o.comment);
        if (o.regexp_to_preprune) preprune_re_ = std::make_unique<Regex>(*o.regexp_to_preprune);
    }

    // A text form of the splitter for messages.
    std::string describe() const {
        return "delimiter “" + delimiter_ + "”" + (comment_re_ ? ", comment “" + comment_re_->pattern() + "”" : "") +
               (preprune_re_ ? ", pre-prune “" + preprune_re_->pattern() + "”" : "");
    }

    // Pairs go into conf as the lines are read, so an exception from a pattern midway leaves it
    // partly filled; parse_from_filehandle empties it in that case.
    void parse(std::string_view text, Json& conf) const {
        size_t taken = 0;
        size_t pos = 0;
        while (pos < text.size()) {
            // "a=1\r\nb=2" yields the lines "a=1" and "b=2". The last line needs no LF, and a
            // final LF starts no extra empty line, because pos then equals the text size and the
            // loop ends.
            size_t eol = text.find('\n', pos);
            std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
            pos = eol == std::string_view::npos ? text.size() : eol + 1;
            // The line end is LF, optionally preceded by CR; a CR at the very
            // end of the text counts as a line end too.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // Comments and pre-pruned lines are dropped before the limit is looked at, so they use
            // none of it: with limit 1, the lines "# x", "a=1", "b=2" still store "a".
            if (comment_re_ ? comment_re_->matches(line) : is_default_comment(line)) continue;
            if (preprune_re_ && preprune_re_->matches(line)) continue;
            // The limit counts the lines handed to add_line, including those it then drops for
            // want of a delimiter, so fewer pairs than the limit may be stored.
            if (limit_ && taken >= *limit_) break;
            ++taken;
            add_line(line, conf);
        }
    }

private:
    void add_line(std::string_view line, Json& conf) const {
        size_t at = std::string_view::npos, len = 0;
        if (delimiter_re_) {
            // A pattern such as "\s*" can match zero characters. Such a match is treated as no
            // delimiter, since splitting there would not separate a key from a value.
            if (auto m = delimiter_re_->search(line); m && m->end() > m->start()) {
                at = m->start();
                len = m->end() - m->start();
            }
        } else {
            at = line.find(delimiter_);
            len = delimiter_.size();
        }
        std::string key;
        Json value;
        if (at == std::string_view::npos) {
            // Without allow_undef_values a line lacking the delimiter vanishes here, blank lines
            // included. With it the whole line becomes a key with a null value, and a blank line
            // becomes the "" key that prune_keys later removes.
            if (!allow_undef_) return;
            key = std::string(line);
        } else {
            // The cut is at the first match, so later delimiters stay in the value: "a=b=c" with
            // "=" gives "a" and "b=c". Nothing is trimmed, so "a = b" gives the key "a " and the
            // value " b".
            key = std::string(line.substr(0, at));
            value = std::string(line.substr(at + len));
        }
        // "a=1" is stored as "1" with the value "a". A line without a delimiter has a null value,
        // which cannot be a key, so its text ends up under the key "".
        if (reverse_) {
            std::string new_key = value.is_string() ? value.get<std::string>() : std::string();
            value = std::move(key);
            key = std::move(new_key);
        }
        // With lists, "a=1" and "a=2" give "a" the list ["1", "2"] in file order; without them the
        // later line overwrites the earlier one. When reversed, this gathers all keys that share a
        // value.
        if (lists_) {
            Json& slot = conf[key];
            if (!slot.is_array()) slot = Json::array();
            slot.push_back(std::move(value));
        } else {
            conf[key] = std::move(value);
        }
    }

    std::string delimiter_;
    // A null pointer selects the plain route: literal search for the delimiter, is_default_comment
    // for comments, and no pre-pruning.
    std::unique_ptr<Regex> delimiter_re_, comment_re_, preprune_re_;
    bool allow_undef_, reverse_, lists_;
    std::optional<size_t> limit_;
};

// Removes "" with an undefined value and the keys of `skip_keys`.
std::optional<std::string> prune_keys(Json& conf, const Json& skip_keys) {
    // Only a null value marks the leftover of a blank line; a line "=x" gives "" a real value and
    // keeps its entry. Pruning follows the whole parse, so skipped keys have still counted against
    // the limit.
    if (auto it = conf.find(""); it != conf.end() && it->is_null()) conf.erase(it);
    if (skip_keys.is_null()) return std::nullopt;
    if (skip_keys.is_array()) {
        for (const auto& k : skip_keys) conf.erase(Text::to_text(k));
    } else if (skip_keys.is_object()) {
        for (const auto& [k, v] : skip_keys.items()) conf.erase(k);
    } else {
        // A returned text is an error, for which parse_from_filehandle rejects the whole parse;
        // nullopt means success.
        return "The skip_keys option must be a list or a map, not “" + Text::to_text(skip_keys) + "”.";
    }
    return std::nullopt;
}

// ============================================================
// 3. Opening, locking and loadConfig
// ============================================================

struct Opened {
    // Set only when the file was opened through the lock protocol; a plain read-only open leaves
    // it empty.
    std::optional<SafeFileLock> lock;
    SafeFile::Handle handle;
};

void release(Opened& opened) {
    // The lock is given back while its handle is still at hand. The close afterwards covers a
    // plain handle and one whose locking did not succeed.
    if (opened.lock) SafeFile::safeclose(opened.handle, *opened.lock);
    opened.lock.reset();
    opened.handle.close();
}

// Opens as the options ask: under keep_locked_open or rw through the lock
// protocol, else plainly read-only. On failure logs as the rules say and
// returns the message.
std::optional<Opened> open_config(const std::string& file, const Options& o, std::string& message) {
    Opened out;
    const int flags = (o.rw ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    int err = 0;
    bool lock_failed = false;
    // A plain open first, so that a failure can say whether the open or the
    // lock failed.
    struct stat st {};
    UniqueFd plain = FileUtils::Open::open_regular(file, flags, 0, &st);
    // st starts zeroed, so a non-zero mode shows that the file's status was read. That separates a
    // directory or device, reported as the wrong type, from a file that could not be opened.
    if (!plain && st.st_mode != 0 && !S_ISREG(st.st_mode)) {
        message = "The file “" + file + "” is not a regular file.";
        error(message);
        return std::nullopt;
    }
    if (!plain) {
        // Saved at once, before the calls below can overwrite errno.
        err = errno;
    } else if (!(o.keep_locked_open || o.rw)) {
        // The descriptor changes owner here: release() stops the UniqueFd from closing what the
        // handle now holds.
        out.handle.reset(plain.release(), file);
        return out;
    } else {
        // The trial descriptor goes before the lock is taken, because closing any descriptor of a
        // file drops the POSIX record locks the process holds on it.
        plain.reset();
        try {
            // Cleared so that a lock failure that sets no errno is not blamed on a leftover value.
            errno = 0;
            out.lock = SafeFile::safeopen(out.handle, o.rw ? "+<" : "<", file);
            err = errno;
        } catch (const Exception::Timeout&) {
            // A lock timeout passes through to the caller as an exception, while other standard
            // exceptions become a message and an empty result.
            throw;
        } catch (const std::exception& e) {
            message = get_string(e);
        }
        // Both parts must be there. Anything less is released at once, so a failure leaves neither
        // a lock nor an open handle behind.
        if (out.lock && out.handle.is_open()) return out;
        release(out);
        lock_failed = true;
    }
    // For callers other than root, a file that access() finds unreadable is named as such at error
    // level. Lock failures, and callers that set skip_readable_check, go on to the general warning
    // below.
    if (!lock_failed && geteuid() != 0 && !o.skip_readable_check && ::access(file.c_str(), R_OK) != 0) {
        message = "The file “" + file + "” is not readable: " +
                  (err ? errno_text(err) : "the user “" + effective_user_name() + "” may not read it");
        error(message);
        return std::nullopt;
    }
    // The most telling cause wins: the text of a lock exception, then the saved errno, then a
    // fixed phrase.
    std::string cause = !message.empty() ? message : err ? errno_text(err) : "unknown error";
    message = std::string(lock_failed ? "Failed to lock" : "Failed to open") + " the file “" + file +
              "” (real user id " + std::to_string(getuid()) + ", effective user id " + std::to_string(geteuid()) +
              "): " + cause;
    warn(message);
    return std::nullopt;
}

// The steps shared by every form: check the name, stat, open, parse.
struct Loaded {
    // Set only after a successful parse; when it is empty, the error field says why.
    std::optional<Json> conf;
    // Still open after a successful load only under keep_locked_open. Otherwise the optional is
    // set but its handle has already been closed.
    std::optional<Opened> opened;
    std::string error;
};

Loaded load(const std::string& file, const Options& o) {
    Loaded out;
    // c_str() would end the name at a NUL and so open a different file, and a line break would
    // split the log message. The length 3 keeps the NUL in the set.
    if (file.empty() || file.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
        out.error = "The configuration file name “" + file + "” is empty or holds a forbidden character.";
        warn(out.error);
        return out;
    }
    // Only the success of the stat matters here, the time itself is not used; a missing file thus
    // gets its own message before any open or lock is tried.
    if (!file_mtime(file)) {
        int e = errno;
        out.error = "The system failed to find information about the file “" + file + "”: " + errno_text(e);
        warn(out.error);
        return out;
    }
    out.opened = open_config(file, o, out.error);
    if (!out.opened) return out;
    ParseResult parsed = parse_from_filehandle(out.opened->handle.get(), o);
    // A failed parse gives up the lock even under keep_locked_open, because the caller gets no
    // handle through which to release it.
    if (!parsed.ok || !o.keep_locked_open) release(*out.opened);
    if (!parsed.ok) {
        out.error = "Failed to parse the file “" + file + "”: " + parsed.error;
        warn(out.error);
        out.opened.reset();
        return out;
    }
    out.conf = std::move(parsed.conf);
    return out;
}

// Merges the top level only: {"a": 1, "b": 2} with {"b": 3} becomes {"a": 1, "b": 3}, and a nested
// value is replaced whole. Values are moved out, so the source must not be read afterwards.
void merge_into(Json& conf, Json&& parsed) {
    for (auto& [k, v] : parsed.items()) conf[k] = std::move(v);
}

// ============================================================
// 4. The parse cache
// ============================================================

std::string& product_dir_setting() {
    static std::string dir;
    return dir;
}

// "/" becomes "_"; "_" and "%" are escaped so that the mapping can be undone.
std::string escape_path(std::string_view path) {
    // "/etc/a_b%c" becomes "_etc_a%5Fb%25c". Without the escapes "/a/b" and "/a_b" would both
    // become "_a_b" and share one cache file.
    std::string out;
    out.reserve(path.size() + 8);
    for (char c : path) {
        if (c == '/') out += '_';
        else if (c == '_') out += "%5F";
        else if (c == '%') out += "%25";
        else out += c;
    }
    return out;
}

// The options that change what a parse yields, and the cache-relevant rest.
Json option_map(const Options& o) {
    // Four keys are set for any options, and options_tag takes a size of exactly 4 to mean that no
    // extra option was given. An option that changes the parse needs a key here, or two different
    // parses would share a cache name.
    Json m = Json::object();
    m["delimiter"] = o.delimiter.value_or(std::string(DEFAULT_DELIMITER));
    m["comment"] = o.comment.value_or(std::string(DEFAULT_COMMENT));
    m["regexp_to_preprune"] = o.regexp_to_preprune ? Json(*o.regexp_to_preprune) : Json();
    m["allow_undef_values"] = o.allow_undef_values ? 1 : 0;
    // The extra options, when given.
    if (o.use_reverse) m["use_reverse"] = 1;
    if (o.use_hash_of_arr_refs) m["use_hash_of_arr_refs"] = 1;
    if (o.limit) m["limit"] = *o.limit;
    if (!o.skip_keys.is_null()) m["skip_keys"] = o.skip_keys;
    if (o.keep_locked_open) m["keep_locked_open"] = 1;
    if (o.rw) m["rw"] = 1;
    if (o.skip_readable_check) m["skip_readable_check"] = 1;
    return m;
}

// Short names of common option sets; none is made of hex digits only, so a
// short name never looks like a hash tag.
std::string options_tag(const Options& o) {
    Json m = option_map(o);
    static const std::pair<const char*, const char*> kShortNames[] = {
        {"=", "default"}, {": ", "colon_space"}, {":", "colon"}, {" ", "space"}};
    // A short name stands for the delimiter alone, so the other settings must be at their
    // defaults. "=" by itself gives "default", while "=" with use_reverse has five entries and
    // gets a hash tag.
    if (m.size() == 4 && m["comment"] == DEFAULT_COMMENT && m["regexp_to_preprune"].is_null() &&
        m["allow_undef_values"] == 0)
        for (auto [delimiter, name] : kShortNames)
            if (m["delimiter"] == delimiter) return name;
    char tag[16];
    // The text is built from sorted keys, so equal options give the same tag; a 32-bit hash prints
    // as eight hex digits, which fit the buffer.
    std::snprintf(tag, sizeof tag, "%08x", unsigned(Hash::fnv1a_32(Hash::Stringify::sorted_hashref_string(m))));
    return tag;
}

// Whole seconds when either time is a whole second, else nanoseconds.
int compare_times(const FileTime& a, const FileTime& b) {
    // A zero nanosecond part is taken as a time kept in whole seconds only, so 10.0 and 10.7
    // compare equal, while 10.2 is older than 10.7. Cache checks treat equal as stale.
    if (a.tv_nsec == 0 || b.tv_nsec == 0) return a.tv_sec < b.tv_sec ? -1 : a.tv_sec > b.tv_sec ? 1 : 0;
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    return a.tv_nsec < b.tv_nsec ? -1 : a.tv_nsec > b.tv_nsec ? 1 : 0;
}

std::string time_text(const FileTime& t) {
    char buf[48];
    // Nanoseconds are padded to nine digits, so 12 s and 5000000 ns read as "12.005000000" and not
    // as "12.5000000".
    std::snprintf(buf, sizeof buf, "%lld.%09ld", (long long)t.tv_sec, (long)t.tv_nsec);
    return buf;
}

// Makes `dir` a directory of mode 0700 without following a link at its place.
void ensure_private_dir(const std::string& dir) {
    // A directory that already exists goes on to the mode step too, so one with wider permissions
    // is narrowed to 0700.
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // mkdir applies the umask; the mode must be exact.
    } else if (errno != EEXIST) {
        error("The system failed to create the directory “" + dir + "”: " + errno_text(errno));
        return;
    }
    // The mode is set through this descriptor and not by name, so it lands on the directory that
    // was opened, even if the name is given to something else meanwhile.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        error("The system failed to open the directory “" + dir + "”: " + errno_text(errno));
        return;
    }
    if (::fchmod(fd.get(), 0700) != 0)
        error("The system failed to set the permissions of “" + dir + "” to 0700: " + errno_text(errno));
}

}  // namespace

// ---- Parsing ----

bool delimiter_is_pattern(std::string_view delimiter) {
    // One such character anywhere is enough. FlushConfig::serialize asks this same function, which
    // keeps writer and reader agreed on which delimiters are literal.
    return delimiter.find_first_of(PATTERN_CHARACTERS) != std::string_view::npos;
}

ParseResult parse_from_filehandle(int fd, const Options& options) {
    ParseResult out;
    std::unique_ptr<Splitter> splitter;
    try {
        splitter = std::make_unique<Splitter>(options);
    } catch (const std::exception& e) {
        out.error = "The line splitter (delimiter “" + options.delimiter.value_or(std::string(DEFAULT_DELIMITER)) +
                    "”, comment “" + options.comment.value_or(std::string(DEFAULT_COMMENT)) + "”, pre-prune “" +
                    options.regexp_to_preprune.value_or("") + "”) could not be built: " + get_string(e);
        // Logged here at error level, whereas read, parse and skip_keys failures are only
        // returned, and load() logs those with the file name. The descriptor has not been read at
        // this point.
        error(out.error);
        return out;
    }
    std::string text;
    int err = 0;
    if (!read_all(fd, text, err)) {
        out.error = "The system failed to read the file: " + errno_text(err);
        return out;
    }
    try {
        splitter->parse(text, out.conf);
    } catch (const std::exception& e) {
        out.error = "The file could not be parsed with the " + splitter->describe() + ": " + get_string(e);
        // Lines before the failing one are already stored; they are dropped so that part of a file
        // is not taken for the whole.
        out.conf = Json::object();
        return out;
    }
    if (auto bad = prune_keys(out.conf, options.skip_keys)) {
        out.error = *bad;
        out.conf = Json::object();
        return out;
    }
    // Reached only when building, reading, parsing and pruning have all succeeded. The descriptor
    // stays open, since closing it is the caller's part.
    out.ok = true;
    return out;
}

// ---- Loading ----

std::optional<Json> loadConfig(const std::string& file, const Options& options) {
    Loaded loaded = load(file, options);
    return std::move(loaded.conf);
}

bool loadConfig_into(const std::string& file, Json& conf, const Options& options) {
    if (!conf.is_object()) {
        warn("loadConfig was given a “" + std::string(conf.type_name()) + "” to merge into; it gets a new map.");
        // Replaced before the load, so a value that was no map ends as an empty map even when the
        // load then fails.
        conf = Json::object();
    }
    Loaded loaded = load(file, options);
    // The file is parsed into a map of its own, so on failure the caller's map keeps its entries
    // unchanged.
    if (!loaded.conf) return false;
    merge_into(conf, std::move(*loaded.conf));
    return true;
}

LockedConfig loadConfig_locked(const std::string& file, Options options) {
    // Forced on, because load() would otherwise close the handle that is moved out below.
    options.keep_locked_open = true;
    Loaded loaded = load(file, options);
    LockedConfig out;
    if (!loaded.conf) {
        out.error = loaded.error;
        return out;
    }
    out.conf = std::move(loaded.conf);
    // Handle and lock move together, so the result holds the open file until
    // LockedConfig::release() gives both back.
    out.handle = std::move(loaded.opened->handle);
    out.lock = std::move(loaded.opened->lock);
    return out;
}

bool LockedConfig::release() {
    bool ok = true;
    if (lock) ok = SafeFile::safeclose(handle, *lock);
    lock.reset();
    // close() stands first in the condition, so it runs even when releasing the lock has failed. A
    // second call finds neither lock nor open handle and returns true.
    if (handle.is_open()) ok = handle.close() == 0 && ok;
    return ok;
}

// ---- The cache ----

std::optional<FileTime> file_mtime(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a linked configuration file is judged by its target's time.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
}

std::string default_product_dir(std::optional<std::string> dir) {
    // Passing an empty string brings back the default, the Var root.
    if (dir) product_dir_setting() = *dir;
    return product_dir_setting().empty() ? Paths::root(Paths::Root::Var) : product_dir_setting();
}

std::string get_cache_file(const Options& options, const std::string& cache_dir, const std::string& file) {
    if (cache_dir.empty()) throw_exception("MissingParameter", Json{{"name", "cache_dir"}});
    // With cache_dir "/c", file "/etc/my.conf" and a plain "=" delimiter the name is
    // "/c/_etc_my.conf.default". The tag keeps parses of one file under different options apart.
    return cache_dir + "/" + escape_path(file) + "." + options_tag(options);
}

CacheResult load_from_cache_if_valid(const std::string& cache_file, const std::string& file, Json* conf_ref,
                                     bool load_into_conf_ref, std::optional<FileTime> filesys_mtime,
                                     bool empty_is_invalid) {
    if (cache_file.empty()) throw_exception("MissingParameter", Json{{"name", "cache_file"}});
    CacheResult out;
    UniqueFd fd(::open(cache_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        int e = errno;
        out.reason = "The system failed to open the cache file “" + cache_file + "”: " + errno_text(e);
        // A cache that does not exist yet is ordinary and only traced; other open failures, such
        // as a symbolic link refused by O_NOFOLLOW, are worth a warning.
        if (e != ENOENT) warn(out.reason);
        trace(out.reason);
        return out;
    }
    struct stat st;
    // Status comes from the open descriptor, so the owner and times checked belong to the very
    // file that is read below.
    if (::fstat(fd.get(), &st) != 0) {
        out.reason = "The system failed to find information about the cache file “" + cache_file + "”: " + errno_text(errno);
        trace(out.reason);
        return out;
    }
    // A cache is trusted by its times alone, so it must be the reader's own:
    // a file someone else could have written is never taken as a parse.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        out.reason = "The cache file “" + cache_file + "” is not a regular file of user id " +
                     std::to_string(geteuid()) + ".";
        trace(out.reason);
        return out;
    }
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const FileTime& cache_time = st.st_mtim;
    // The cache time must lie strictly between the source's time and now. With source 10.2 and now
    // 11.5, a cache of 10.7 passes, while 10.2 is refused as a tie that may hide a later edit, and
    // 12.3 because a future time would outrank edits still to come.
    if (!filesys_mtime) {
        out.reason = "The modification time of “" + file + "” is not known.";
    } else if (compare_times(cache_time, *filesys_mtime) <= 0) {
        out.reason = "The cache file “" + cache_file + "” (" + time_text(cache_time) + ") is not newer than “" + file +
                     "” (" + time_text(*filesys_mtime) + ").";
    } else if (compare_times(now, cache_time) <= 0) {
        out.reason = "The cache file “" + cache_file + "” (" + time_text(cache_time) + ") is not older than now (" +
                     time_text(now) + ").";
    }
    if (!out.reason.empty()) {
        trace(out.reason);
        return out;
    }
    // Without the JSON module the value is null, which the map test below turns into an ordinary
    // miss.
    Json data = JSON::FailOK::LoadJSONModule() ? JSON::FailOK::LoadFile(fd.get(), cache_file) : Json();
    if (!data.is_object()) {
        out.reason = "The cache file “" + cache_file + "” does not hold a map.";
        trace(out.reason);
        return out;
    }
    if (empty_is_invalid && data.empty()) {
        out.reason = "The cache file “" + cache_file + "” holds an empty map.";
        trace(out.reason);
        return out;
    }
    trace("The cache file “" + cache_file + "” is valid for “" + file + "”.");
    out.ok = true;
    // Cached keys are merged over the caller's, and out.conf is then a copy of that merged map,
    // not of the cache alone. With load_into_conf_ref false the caller's map stays untouched.
    if (conf_ref && load_into_conf_ref) {
        if (!conf_ref->is_object()) *conf_ref = Json::object();
        merge_into(*conf_ref, std::move(data));
        out.conf = *conf_ref;
    } else {
        out.conf = std::move(data);
    }
    return out;
}

bool write_cache(const std::string& cache_file, const std::string& cache_dir, const std::string& homedir,
                 bool is_root, const Json& data) {
    // The user's directories between the home directory and cache_dir first.
    std::vector<std::string> dirs;
    // The added "/" keeps "/home/u2" from passing as below "/home/u". For home "/home/u" and
    // cache_dir "/home/u/.orvane/config_cache" the list is "/home/u/.orvane", then the full path;
    // the home directory itself is left out, so its mode does not change.
    if (!is_root && !homedir.empty() && cache_dir.starts_with(homedir + "/")) {
        std::string dir = homedir;
        for (const auto& part : Text::split(std::string_view(cache_dir).substr(homedir.size() + 1), '/')) {
            dir += "/" + part;
            dirs.push_back(dir);
        }
    } else {
        // Only the last directory is made here, so its parent must already exist.
        dirs.push_back(cache_dir);
    }
    // Parents come before children, as mkdir creates one level at a time. Failures are only
    // logged, and the write below then shows whether the directory is usable.
    for (const auto& dir : dirs) ensure_private_dir(dir);

    std::string text;
    try {
        text = JSON::Dump(data);
    } catch (const std::exception& e) {
        // The previous cache file is removed as well, so that older data does not stay in place of
        // what could not be stored.
        error("The data for the cache file “" + cache_file + "” cannot be written as JSON: " + e.what());
        ::unlink(cache_file.c_str());
        return true;
    }
    // Mode 0600 keeps the parsed settings readable by their owner only, in line with the 0700
    // directories above.
    if (!FileUtils::Write::overwrite_no_exceptions(cache_file, text, {.mode = 0600})) {
        error("The system failed to write the cache file “" + cache_file + "”.");
        ::unlink(cache_file.c_str());
    }
    return true;
}

std::optional<std::pair<std::string, std::string>> get_homedir_and_cache_dir() {
    // The home directory comes from the password database, never from the
    // environment, whose HOME may belong to someone else.
    std::string home;
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        home = found->pw_dir;
    while (home.size() > 1 && home.back() == '/') home.pop_back();

    // Root's cache does not depend on a home directory, so an empty home is accepted here, and
    // TEAM_USER is not consulted.
    if (geteuid() == 0) return std::make_pair(home, default_product_dir() + "/" + std::string(kCachePrefix));
    // With no home, or "/" left after trailing slashes were trimmed, there is no directory of the
    // user's own to hold a cache, and nullopt says so.
    if (home.empty() || home == "/") return std::nullopt;
    std::string cache_dir = home + "/" + std::string(kUserDir) + "/" + std::string(kCachePrefix);
    // Each team user gets a subdirectory, so "t1" under home "/home/u" uses
    // "/home/u/.orvane/config_cache/t1"; an unset or empty variable leaves the account's own
    // directory.
    if (const char* team_user = std::getenv("TEAM_USER"); team_user && *team_user) {
        // The name becomes a path component: it must be one name.
        if (!Validate::FilesystemNodeName::is_valid(team_user)) return std::nullopt;
        cache_dir += "/" + std::string(team_user);
    }
    return std::make_pair(home, cache_dir);
}

}  // namespace Orvane::Config::LoadConfig
