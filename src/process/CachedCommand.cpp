// Contents:
//   1. Naming: the file-name translation and the cache directory
//   2. Validity
//   3. Reading and saving cache files
//   4. The memory cache
//   5. The core call and its front-ends
#include "process/CachedCommand.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "accounts/PwCache.hpp"
#include "core/Logger.hpp"
#include "core/TimeHiRes.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/LoadFile.hpp"
#include "files/Mkdir.hpp"
#include "files/Open.hpp"
#include "files/UniqueFd.hpp"
#include "files/Write.hpp"
#include "util/FilesystemNodeName.hpp"

namespace Orvane::CachedCommand {
namespace {

constexpr std::string_view kUserDir = ".orvane";
constexpr std::string_view kDatastoreDir = "datastore";
constexpr std::string_view kTeamDatastoreDir = "team_datastore";
// A translated name longer than a file name may be keeps this much of
// itself, for whoever lists the directory, before the hash.
constexpr size_t kHashedNameKeep = 150;

using Valid::Nanos;

void debug_line(std::string_view text) {
    if (Debug::debug_level() > 0) std::fprintf(stderr, "[CachedCommand] %.*s\n", int(text.size()), text.data());
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

void translate_part(std::string& out, std::string_view part) {
    for (size_t i = 0; i < part.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(part[i]);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ',' ||
                     c == '+' || c == '-' || (c == '.' && i > 0);
        if (plain)
            out += char(c);
        else if (c == '/')
            out += '_';
        else
            out += fmt::format("%{:02X}", c);
    }
}

// An absolute path that exec could not run.
bool is_unrunnable_absolute(const std::string& binary) {
    if (binary.empty() || binary[0] != '/') return false;
    struct stat st {};
    return ::stat(binary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(binary.c_str(), X_OK) != 0;
}

bool refuse_unrunnable(const std::string& binary) {
    if (!is_unrunnable_absolute(binary)) return false;
    Debug::log_warn("The program “" + binary + "” is missing or not executable; it has no output to cache.");
    return true;
}

// The binary's path for the validity test: a bare name is looked up in PATH.
std::optional<std::string> locate_binary(const std::string& binary) {
    if (binary.empty()) return std::nullopt;
    if (binary.find('/') != std::string::npos) return binary;
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    for (const auto& dir : Text::split(path, ':')) {
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/" + binary;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> named_args(const std::vector<std::string>& args, bool exact) {
    if (exact || args.size() <= MAX_NAMED_ARGS) return args;
    return {args.begin(), args.begin() + MAX_NAMED_ARGS};
}

}  // namespace

// ==== 1. Naming ====

namespace Utils {

std::string get_datastore_filename(const std::string& binary, const std::vector<std::string>& args, bool exact) {
    std::string name;
    translate_part(name, binary);
    for (const auto& arg : named_args(args, exact)) {
        name += '=';
        translate_part(name, arg);
    }
    if (name.empty()) name = "%00";  // only an empty binary without arguments; NUL is in no real name
    if (name.size() <= Validate::FilesystemNodeName::MAX_NAME_LENGTH) return name;
    return name.substr(0, kHashedNameKeep) + "#" + sha256_hex(name);
}

std::optional<std::string> homedir() {
    std::optional<std::string> home = PwCache::gethomedir();
    if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
    while (home->size() > 1 && home->back() == '/') home->pop_back();
    if (*home == "/") return std::nullopt;
    return Paths::test_root() + *home;
}

namespace {

std::optional<std::string> make_private_dir(const std::string& home, const std::string& dir) {
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Debug::log_warn("The cache directory “" + dir + "” cannot be created: the home directory “" + home +
                        "” does not exist.");
        return std::nullopt;
    }
    try {
        Mkdir::ensure_directory_existence_and_mode(dir, 0700);
    } catch (const std::exception& e) {
        Debug::log_warn("The system failed to create the cache directory “" + dir + "”: " + e.what());
        return std::nullopt;
    }
    return dir;
}

struct RememberedDir {
    uid_t euid = 0;
    std::string root;  // the test root it was found under
    std::string dir;
};
std::optional<RememberedDir>& remembered_dir() {
    static std::optional<RememberedDir> r;
    return r;
}

}  // namespace

std::optional<std::string> get_datastore_dir(std::string_view name) {
    const char* team_user = std::getenv("TEAM_USER");
    bool team = team_user && *team_user && name.starts_with(TEAM_USER_CACHE_PREFIX);
    uid_t euid = ::geteuid();
    auto& memo = remembered_dir();
    if (!team && memo && memo->euid == euid && memo->root == Paths::test_root()) {
        // Someone may have removed it since; then it is made again.
        struct stat st {};
        if (::lstat(memo->dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return memo->dir;
    }

    std::optional<std::string> home = homedir();
    if (!home) {
        Debug::log_warn(fmt::format("The user {} has no home directory to keep command caches in.", euid));
        return std::nullopt;
    }
    std::string base = *home + "/" + std::string(kUserDir);
    if (team) {
        // The name becomes a path component: it must be exactly one name.
        if (!Validate::FilesystemNodeName::is_valid(team_user)) {
            Debug::log_warn("The team user name in TEAM_USER is not a valid file name; no cache is used.");
            return std::nullopt;
        }
        return make_private_dir(*home, base + "/" + std::string(kTeamDatastoreDir) + "/" + team_user);
    }
    auto dir = make_private_dir(*home, base + "/" + std::string(kDatastoreDir));
    if (dir) memo = RememberedDir{euid, Paths::test_root(), *dir};
    return dir;
}

std::optional<std::string> get_datastore_path(const std::string& filename, std::string_view name) {
    auto dir = get_datastore_dir(name);
    if (!dir) return std::nullopt;
    return *dir + "/" + filename;
}

int destroy(const std::string& name, const std::vector<std::string>& args) {
    auto path = get_datastore_path(get_datastore_filename(name, args), name);
    if (!path) return 1;
    if (::unlink(path->c_str()) == 0 || errno == ENOENT) return 1;
    Debug::log_warn("The system failed to remove the cache file “" + *path + "”: " + std::strerror(errno));
    return 0;
}

}  // namespace Utils

// ==== 2. Validity ====

namespace Valid {

Nanos to_nanos(double seconds) { return static_cast<Nanos>(std::llround(seconds * 1e9)); }

bool is_cache_valid(const Query& q) {
    std::optional<Nanos> file_mtime = q.datastore_file_mtime;
    std::optional<off_t> file_size = q.datastore_file_size;
    if (!file_mtime || !file_size) {
        struct stat st {};
        if (::stat(q.datastore_file.c_str(), &st) != 0) {
            if (!file_mtime) return false;
        } else {
            if (!file_mtime) file_mtime = TimeHiRes::to_ns(st.st_mtim);
            if (!file_size) file_size = st.st_size;
        }
    }
    if (*file_mtime <= 0) return false;

    if (auto bin = locate_binary(q.binary)) {
        struct stat st {};
        if (::stat(bin->c_str(), &st) == 0 && (TimeHiRes::to_ns(st.st_mtim) > *file_mtime || TimeHiRes::to_ns(st.st_ctim) > *file_mtime)) {
            debug_line("the binary " + *bin + " is newer than " + q.datastore_file);
            return false;
        }
    }

    Nanos now = q.now.value_or(TimeHiRes::time_ns());
    if (*file_mtime > now) return false;
    if (q.min_expire_time > 0 && *file_mtime + to_nanos(q.min_expire_time) > now) return true;
    if (q.mtime > 0 && to_nanos(q.mtime) > *file_mtime) return false;
    if (q.ttl > 0 && *file_mtime + to_nanos(q.ttl) < now) return false;
    return true;
}

}  // namespace Valid

// ==== 3. Reading and saving ====

namespace {

struct FileResult {
    std::string contents;
    Nanos mtime = 0;
};

// The cache file is in a directory its user may change: it is opened
// without following a link and must be a regular file.
std::optional<FileResult> read_if_valid(const std::string& path, const Valid::Query& query) {
    struct stat st {};
    UniqueFd fd = FileUtils::Open::open_regular(path, O_RDONLY | O_NOFOLLOW, 0, &st);
    if (!fd) return std::nullopt;
    Valid::Query q = query;
    q.datastore_file = path;
    q.datastore_file_mtime = TimeHiRes::to_ns(st.st_mtim);
    q.datastore_file_size = st.st_size;
    if (!Valid::is_cache_valid(q)) {
        debug_line("the cache file " + path + " is not valid");
        return std::nullopt;
    }
    try {
        return FileResult{LoadFile::read_open(fd.get(), path), TimeHiRes::to_ns(st.st_mtim)};
    } catch (const std::exception& e) {
        Debug::log_warn("The cache file “" + path + "” could not be read: " + e.what());
        return std::nullopt;
    }
}

}  // namespace

namespace Save {

bool store_path(const std::string& path, const std::string& data) {
    std::string dir = path.substr(0, path.rfind('/'));
    uid_t euid = ::geteuid();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != euid) {
        Debug::log_warn(fmt::format("The cache file “{}” is not written: its directory “{}” is missing or not owned "
                                    "by the user {}.",
                                    path, dir, euid));
        return false;
    }
    // A link here would send the write to wherever it points: the cache
    // file is always a file of its own.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) ::unlink(path.c_str());
    debug_line("saving " + path);
    try {
        FileUtils::Write::overwrite(path, data, {.mode = 0600});
    } catch (const std::exception& e) {
        Debug::log_warn("The cache file “" + path + "” could not be written: " + e.what());
        return false;
    }
    return true;
}

bool store(const std::string& name, const std::string& data) {
    auto path = Utils::get_datastore_path(Utils::get_datastore_filename(name, {}), name);
    return path && store_path(*path, data);
}

}  // namespace Save

// ==== 4. The memory cache ====

namespace {

struct MemoryEntry {
    Nanos mtime = 0;
    Output contents;
};
std::map<std::string, MemoryEntry>& memory_cache() {
    static std::map<std::string, MemoryEntry> m;
    return m;
}

}  // namespace

void clear_memory_cache() { memory_cache().clear(); }

// ==== 5. The core call and its front-ends ====

namespace {

Output run_with(SafeRun::Options options) {
    std::string binary = options.program;
    try {
        auto run = SafeRun::Object::run(std::move(options));
        if (run.CHILD_ERROR() != 0) return std::nullopt;
        return run.stdout();
    } catch (const std::exception& e) {
        Debug::log_warn("The program “" + binary + "” could not be run: " + e.what());
        return std::nullopt;
    }
}

}  // namespace

Output run_program(const std::string& binary, const std::vector<std::string>& args) {
    return run_with({.program = binary, .args = args, .stderr = SafeRun::Output::inherit(), .keep_env = true});
}

namespace {

bool output_matches(const Output& out, const std::optional<Regex>& check) {
    if (!check) return true;
    return out && check->matches(*out);
}

}  // namespace

Output cache_command(const Call& call) {
    if (refuse_unrunnable(call.binary)) return std::nullopt;
    std::optional<Regex> check;
    if (!call.regexcheck.empty()) {
        try {
            check.emplace(call.regexcheck);
        } catch (const std::exception& e) {
            Debug::log_warn(std::string("The output check of a cached command does not compile: ") + e.what());
            return std::nullopt;
        }
    }

    auto path = Utils::get_datastore_path(Utils::get_datastore_filename(call.binary, call.args, call.exact),
                                          call.binary);
    Nanos now = TimeHiRes::time_ns();

    if (path) {
        auto& mem = memory_cache();
        if (auto it = mem.find(*path); it != mem.end()) {
            const MemoryEntry& e = it->second;
            bool valid = call.ttl > 0 ? e.mtime + Valid::to_nanos(call.ttl) > now
                                      : call.mtime > 0 && Valid::to_nanos(call.mtime) == e.mtime;
            if (valid) {
                debug_line("memory hit for " + *path);
                return e.contents;
            }
            mem.erase(it);
        }

        Valid::Query q{.binary = call.binary, .ttl = call.ttl, .mtime = call.mtime,
                       .min_expire_time = call.min_expire_time, .now = now};
        if (auto file = read_if_valid(*path, q); file && output_matches(file->contents, check)) {
            debug_line("file hit for " + *path);
            if (call.ttl > 0 && file->contents.size() < MAX_MEMORY_CACHE_LENGTH)
                mem[*path] = {file->mtime, file->contents};
            return std::move(file->contents);
        }
    }

    debug_line("running " + call.binary);
    Output out = call.get_result_cr ? call.get_result_cr(call.binary, call.args) : run_program(call.binary, call.args);
    if (path && out && output_matches(out, check)) Save::store_path(*path, *out);
    if (path && call.ttl > 0 && (!out || out->size() < MAX_MEMORY_CACHE_LENGTH)) memory_cache()[*path] = {now, out};
    return out;
}

namespace {
const std::string kAnyCharacter = ".";
}

Output cachedcommand(const std::string& binary, const std::vector<std::string>& args) {
    return cache_command({.binary = binary, .args = args, .regexcheck = kAnyCharacter});
}

Output cachedcommand_no_errors(const NoErrors& call) {
    SafeRun::Seconds limit{call.ttl};
    return cache_command({.binary = call.binary,
                          .args = call.args,
                          .ttl = call.ttl,
                          .mtime = call.mtime,
                          .get_result_cr = [&](const std::string& bin, const std::vector<std::string>& args) {
                              SafeRun::Options o{.program = bin, .args = args, .stderr = SafeRun::Output::null(),
                                                 .keep_env = true};
                              if (call.ttl > 0) o.timeout = o.read_timeout = limit;
                              return run_with(std::move(o));
                          }});
}

Output cachedcommand_multifile(const std::vector<std::string>& files, const std::string& binary,
                               const std::vector<std::string>& args) {
    // Fractional times: a file changed later in the same second as the
    // cache must still make it stale.
    double newest = 0;
    std::vector<std::string> all = files;
    if (auto bin = locate_binary(binary)) all.push_back(*bin);
    for (const auto& f : all)
        if (auto st = HiRes::stat(f)) newest = std::max({newest, st->mtime, st->ctime});
    return cache_command({.binary = binary, .args = args, .mtime = newest});
}

Output cachedmcommand(double ttl, const std::string& binary, const std::vector<std::string>& args) {
    return cache_command({.binary = binary, .args = args, .ttl = ttl});
}

Output cachedmcommand_r_cleanenv(double ttl, const std::string& binary, const std::vector<std::string>& args) {
    return cache_command({.binary = binary,
                          .args = args,
                          .ttl = ttl,
                          .get_result_cr = [](const std::string& bin, const std::vector<std::string>& a) {
                              return run_with({.program = bin, .args = a, .stderr = SafeRun::Output::inherit()});
                          }});
}

Output cachedmcommand_cleanenv2(double ttl, const SafeRun::Options& options) {
    return cache_command({.binary = options.program,
                          .args = options.args,
                          .ttl = ttl,
                          .get_result_cr = [&](const std::string&, const std::vector<std::string>&) {
                              SafeRun::Options o = options;
                              o.keep_env = false;
                              o.stdout = SafeRun::Output::capture();
                              return run_with(std::move(o));
                          }});
}

Output cachedmcommand2(const Command2& call) {
    Call c{.binary = call.bin, .args = call.ARGS, .ttl = call.age, .exact = call.exact, .regexcheck = call.regexcheck};
    if (call.timer > 0) {
        SafeRun::Seconds limit{double(call.timer)};
        c.get_result_cr = [limit](const std::string& bin, const std::vector<std::string>& args) {
            return run_with({.program = bin, .args = args, .stderr = SafeRun::Output::inherit(), .timeout = limit,
                             .read_timeout = limit, .keep_env = true});
        };
    }
    return cache_command(c);
}

Output noncachedcommand(const std::string& bin, const std::vector<std::string>& args) {
    invalidate_cache(bin, args);
    if (refuse_unrunnable(bin)) return std::nullopt;
    return run_program(bin, args);
}

bool has_cache(double ttl, const std::string& bin, const std::vector<std::string>& args) {
    auto path = Utils::get_datastore_path(Utils::get_datastore_filename(bin, args), bin);
    return path && Valid::is_cache_valid({.datastore_file = *path, .binary = bin, .ttl = ttl});
}

Output retrieve(const std::string& name) {
    auto path = Utils::get_datastore_path(Utils::get_datastore_filename(name, {}), name);
    if (!path) return std::nullopt;
    UniqueFd fd = FileUtils::Open::open_regular(*path, O_RDONLY | O_NOFOLLOW);
    if (!fd) return std::nullopt;
    try {
        return LoadFile::read_open(fd.get(), *path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void invalidate_cache(const std::string& bin, const std::vector<std::string>& args) {
    auto path = Utils::get_datastore_path(Utils::get_datastore_filename(bin, args), bin);
    if (!path) return;
    memory_cache().erase(*path);
    Utils::destroy(bin, args);
}

}  // namespace Orvane::CachedCommand
