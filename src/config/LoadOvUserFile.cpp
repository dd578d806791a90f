// Contents:
//   1. Names, paths, parsing
//   2. The cache
//   3. Loading
//   4. The current user and the file tests
#include "config/LoadOvUserFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "accounts/DBUtils.hpp"
#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/ExceptionTypes.hpp"
#include "core/Logger.hpp"
#include "files/LoadFile.hpp"
#include "files/Open.hpp"
#include "files/UniqueFd.hpp"
#include "files/Write.hpp"
#include "files/codec/JSON.hpp"
#include "util/FilesystemNodeName.hpp"
#include "util/StringFunc.hpp"

namespace Orvane::Config::LoadOvUserFile {
namespace {

// ============================================================
// 1. Names, paths, parsing
// ============================================================

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// `prefix` followed by digits only: at least one, or any number when
// `digits_optional`.
bool numbered(std::string_view key, std::string_view prefix, bool digits_optional = false) {
    if (!key.starts_with(prefix)) return false;
    std::string_view rest = key.substr(prefix.size());
    if (rest.empty()) return digits_optional;
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string domain_text(const Json& v) {
    return v.is_string() ? StringFunc::Case::ToLower(StringFunc::Trim::ws_trim(v.get<std::string>())) : std::string();
}

Json sorted(const std::set<std::string>& s) { return Json(std::vector<std::string>(s.begin(), s.end())); }

void derive(Json& d) {
    const std::string main_key(OvUser::MAIN_DOMAIN_KEY);
    std::string main_domain;
    if (auto it = d.find(main_key); it != d.end()) {
        main_domain = domain_text(*it);
        d["DOMAIN"] = main_domain;
    }
    std::set<std::string> live, dead;
    std::vector<std::string> links;
    for (const auto& [key, value] : d.items()) {
        if (numbered(key, OvUser::MAIN_DOMAIN_KEY)) {
            std::string dom = domain_text(value);
            if (!dom.empty() && dom != main_domain) live.insert(dom);
        } else if (numbered(key, OvUser::DEAD_DOMAIN_PREFIX)) {
            std::string dom = domain_text(value);
            if (!dom.empty()) dead.insert(dom);
        } else if (numbered(key, "HOMEDIRPATHS", true) && value.is_string()) {
            links.push_back(value.get<std::string>());
        }
    }
    for (const auto& dom : live) dead.erase(dom);
    if (!main_domain.empty()) dead.erase(main_domain);
    std::sort(links.begin(), links.end());
    d["DOMAINS"] = sorted(live);
    d["DEADDOMAINS"] = sorted(dead);
    d["HOMEDIRLINKS"] = links;
    if (!d.contains("RS") || d["RS"] == "") d["RS"] = std::string(OvUser::DEFAULT_THEME);
    if (!d.contains("LOCALE") || d["LOCALE"] == "") {
        d["LOCALE"] = std::string(OvUser::DEFAULT_LOCALE);
        d["__LOCALE_MISSING"] = 1;
    }
    if (auto it = d.find("USER"); it != d.end() && it->is_string())
        d["DBOWNER"] = DB::Utils::username_to_dbowner(it->get<std::string>());
}

void set_identity(Json& d, std::string_view user) {
    d["USER"] = std::string(user);
    d["DBOWNER"] = DB::Utils::username_to_dbowner(user);
    d["__CACHE_DATA_VERSION"] = CACHE_DATA_VERSION;
}

// The built-in record of the panel's system user, whose file may be empty.
Json system_user_record() {
    Json d = OvUser::Defaults::DEFAULTS_KV();
    d["RS"] = std::string(OvUser::DEFAULT_THEME);
    d["LOCALE"] = std::string(OvUser::DEFAULT_LOCALE);
    d["MAX_WP_MANUAL_BACKUPS"] = "4";
    d["FEATURELIST"] = "disabled";
    derive(d);
    set_identity(d, SYSTEM_USER);
    return d;
}

long long ns_of(const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

bool same_version(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           ns_of(a.st_mtim) == ns_of(b.st_mtim);
}

void debug(const std::string& message) {
    if (Debug::debug_level() > 3) Debug::log_debug(message);
}

// ============================================================
// 2. The cache
// ============================================================

std::optional<Json> cached_record(std::string_view user, const std::string& path, const struct stat& file_st) {
    if (!JSON::FailOK::LoadJSONModule()) return std::nullopt;
    const std::string cache = cache_file(user);
    struct stat cst;
    UniqueFd fd = FileUtils::Open::open_regular(cache, O_RDONLY | O_NOFOLLOW, 0, &cst);
    if (!fd) return std::nullopt;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    debug("User “" + std::string(user) + "”: now " + std::to_string(ns_of(now)) + ", file " +
          std::to_string(ns_of(file_st.st_mtim)) + ", cache " + std::to_string(ns_of(cst.st_mtim)));
    // Only root writes the cache; anything else in its place is no cache.
    if (cst.st_uid != 0) return std::nullopt;
    if (ns_of(cst.st_mtim) <= ns_of(file_st.st_mtim) || ns_of(cst.st_mtim) > ns_of(now)) return std::nullopt;
    // A writer holds the lock from its read to its rename: what the cache
    // says may be about to change.
    if (SafeFile::is_locked(path)) return std::nullopt;
    Json d = JSON::FailOK::LoadFile(fd.get(), cache);
    if (!d.is_object()) return std::nullopt;
    Json version = d.value("__CACHE_DATA_VERSION", Json(0));
    if (!version.is_number_integer() || version.get<long long>() != CACHE_DATA_VERSION) {
        ::unlink(cache.c_str());
        return std::nullopt;
    }
    debug("User “" + std::string(user) + "”: the cache is used.");
    return d;
}

// Written only when the user file is still the version that was read and
// nobody is changing it; else the cache is removed.
void write_cache(std::string_view user, const std::string& path, const Json& record, const struct stat& read_st) {
    create_users_cache_dir();
    const std::string cache = cache_file(user);
    try {
        FileUtils::Write::overwrite(cache, JSON::Dump(record), {.mode = 0640, .before_installation = [&](int fd) {
            if (::fchown(fd, 0, read_st.st_gid) != 0)
                throw_exception("IO::ChownError", Json{{"path", cache}, {"uid", 0}, {"gid", read_st.st_gid}, {"error", errno}});
            struct stat now;
            if (::stat(path.c_str(), &now) != 0 || !same_version(now, read_st) || SafeFile::is_locked(path))
                throw PlainError("the user file “" + path + "” changed while it was read");
        }});
        struct stat after;
        if (::stat(path.c_str(), &after) != 0 || !same_version(after, read_st)) ::unlink(cache.c_str());
    } catch (const std::exception& e) {
        debug("User “" + std::string(user) + "”: no cache written: " + get_string(e));
        ::unlink(cache.c_str());
    }
}

// ============================================================
// 3. Loading
// ============================================================

enum class Mode { Lenient, Strict };

std::string err_text(int e) { return std::strerror(e); }

// nullopt for a missing file (and, leniently, for a failure, warned
// unless quiet); throws in strict mode.
std::optional<OvUser::Object> load_impl(std::string_view user, const Options& options, Mode mode) {
    auto fail = [&](Exception::Ptr error) -> std::optional<OvUser::Object> {
        if (mode == Mode::Strict) die(error);
        if (!options.quiet) Debug::log_warn(error->to_string_no_id());
        return std::nullopt;
    };
    if (!is_valid_user_name(user))
        return fail(Exception::create("InvalidParameter", "The user name “[_1]” is not valid.", {std::string(user)},
                                      Json{{"name", "user"}, {"value", std::string(user)}}));
    const std::string path = options.file.value_or(user_file(user));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) {
            if (mode == Mode::Strict)
                die(Exception::create("UserNotFound", "The user “[_1]” does not exist.", {std::string(user)},
                                      Json{{"user", std::string(user)}, {"path", path}}));
            return std::nullopt;
        }
        return fail(Exception::create("IO::StatError", Json{{"path", path}, {"error", e}}));
    }
    if (st.st_size == 0) {
        if (user == SYSTEM_USER && !options.file) {
            Json d = system_user_record();
            d["MTIME"] = static_cast<long long>(st.st_mtim.tv_sec);
            return OvUser::Object::adopt(std::move(d));
        }
        return fail(Exception::create("Orvane::Exception", "The user file “[_1]” is empty.", {path}, Json{{"path", path}}));
    }
    if (!options.file) {
        if (auto cached = cached_record(user, path, st)) {
            (*cached)["MTIME"] = static_cast<long long>(st.st_mtim.tv_sec);
            return OvUser::Object::adopt(std::move(*cached));
        }
    }
    struct stat read_st;
    UniqueFd fd = FileUtils::Open::open_regular(path, O_RDONLY | O_NOFOLLOW, 0, &read_st);
    if (!fd) return fail(Exception::create("IO::FileOpenError", Json{{"path", path}, {"mode", "<"}, {"error", errno}}));
    OvUser::Object record;
    try {
        record = parse_ovuser_file_buffer(LoadFile::read_open(fd.get(), path));
    } catch (const Exception& e) {
        return fail(e.clone());
    }
    Json& d = record.data();
    set_identity(d, user);
    if (::geteuid() == 0 && !options.file) write_cache(user, path, d, read_st);
    d["MTIME"] = static_cast<long long>(read_st.st_mtim.tv_sec);
    return record;
}

}  // namespace

bool is_valid_user_name(std::string_view user) {
    return Validate::FilesystemNodeName::is_valid(user) && user.front() != '.' &&
           user.find_first_of("\r\n") == std::string_view::npos;
}

std::string user_file(std::string_view user) { return ConfigFiles::orvane_users() + "/" + std::string(user); }
std::string cache_file(std::string_view user) {
    return ConfigFiles::orvane_users_cache_dir() + "/" + std::string(user);
}

OvUser::Object parse_ovuser_file_buffer(std::string_view text) {
    Json d = OvUser::Defaults::DEFAULTS_KV();
    const auto& derived = OvUser::derived_keys();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        size_t first = 0;
        while (first < line.size() && (is_space(line[first]))) ++first;
        if (first < line.size() && line[first] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
        if (key.empty() || std::find(derived.begin(), derived.end(), key) != derived.end()) continue;
        d[std::string(key)] = std::string(line.substr(eq + 1));
    }
    derive(d);
    return OvUser::Object::adopt(std::move(d));
}

OvUser::Object parse_ovuser_file(int fd) {
    return parse_ovuser_file_buffer(LoadFile::read_open(fd, "descriptor " + std::to_string(fd)));
}

OvUser::Object load_file(const std::string& path) { return parse_ovuser_file_buffer(LoadFile::load(path)); }

OvUser::Object load(std::string_view user, const Options& options) {
    try {
        if (auto r = load_impl(user, options, Mode::Lenient)) return std::move(*r);
        if (!options.quiet) Debug::log_warn("The user “" + std::string(user) + "” could not be loaded.");
    } catch (const std::exception& e) {
        if (!options.quiet) Debug::log_warn("The user “" + std::string(user) + "” could not be loaded: " + get_string(e));
    }
    return {};
}

OvUser::Object loadovuserfile(std::string_view user) { return load(user); }

OvUser::Object load_or_die(std::string_view user) { return *load_impl(user, {}, Mode::Strict); }

std::optional<OvUser::Object> load_if_exists(std::string_view user) {
    try {
        return *load_impl(user, {}, Mode::Strict);
    } catch (const Exception::UserNotFound&) {
        return std::nullopt;
    }
}

bool Locked::release() {
    bool ok = true;
    if (lock) ok = SafeFile::safeclose(fh, *lock);
    lock.reset();
    if (fh.is_open()) ok = fh.close() == 0 && ok;
    return ok;
}

std::optional<Locked> load_locked(std::string_view user) {
    if (!is_valid_user_name(user)) {
        Debug::log_warn("The user name “" + std::string(user) + "” is not valid.");
        return std::nullopt;
    }
    const std::string path = user_file(user);
    Locked out;
    try {
        struct stat st;
        const bool exists = ::stat(path.c_str(), &st) == 0;
        const int flags = O_RDWR | (exists ? 0 : O_CREAT);
        out.lock = SafeFile::safesysopen(out.fh, path, flags, 0640);
        if (!out.lock || !out.fh.is_open())
            throw_exception("IO::FileOpenError",
                            Json{{"path", path}, {"mode", exists ? "+<" : "+>"}, {"error", errno ? errno : EIO}});
        out.record = parse_ovuser_file_buffer(out.fh.read_all());
        struct stat opened;
        if (::fstat(out.fh.get(), &opened) != 0) throw_exception("IO::StatError", Json{{"path", path}, {"error", errno}});
        Json& d = out.record.data();
        set_identity(d, user);
        d["MTIME"] = static_cast<long long>(opened.st_mtim.tv_sec);
        if (::lseek(out.fh.get(), 0, SEEK_SET) != 0)
            throw_exception("IO::FileSeekError", Json{{"path", path}, {"position", 0}, {"whence", 0}, {"error", errno}});
    } catch (const std::exception& e) {
        Debug::log_warn("The user file “" + path + "” could not be opened under its lock: " + get_string(e));
        out.release();
        return std::nullopt;
    }
    return out;
}

void clear_cache(std::string_view user) {
    if (!is_valid_user_name(user)) return;
    if (::unlink(cache_file(user).c_str()) != 0 && errno != ENOENT)
        Debug::log_warn("The system failed to remove the cache “" + cache_file(user) + "”: " + err_text(errno));
}

void create_users_cache_dir() {
    const std::string dir = ConfigFiles::orvane_users_cache_dir();
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        const std::string aside = dir + ".moved";
        if (::rename(dir.c_str(), aside.c_str()) != 0 && ::unlink(dir.c_str()) != 0)
            Debug::log_warn("The system failed to move “" + dir + "” out of the way: " + err_text(errno));
    }
    if (::mkdir(dir.c_str(), 0711) != 0 && errno != EEXIST) {
        Debug::log_warn("The system failed to create the directory “" + dir + "”: " + err_text(errno));
        return;
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), 0711) != 0)
        Debug::log_warn("The system failed to set the permissions of “" + dir + "”: " + err_text(errno));
}

// ============================================================
// 4. The current user and the file tests
// ============================================================

namespace CurrentUser {
namespace {
struct Memo {
    std::optional<std::string> user;
    OvUser::Object record;
};
Memo& memo() {
    static Memo m;
    return m;
}
}  // namespace

const OvUser::Object& load(std::string_view user) {
    Memo& m = memo();
    if (!m.user || *m.user != user) {
        m.record = LoadOvUserFile::load(user);
        m.user = std::string(user);
    }
    return m.record;
}

void clear() { memo() = Memo{}; }
}  // namespace CurrentUser

}  // namespace Orvane::Config::LoadOvUserFile

namespace Orvane::Config::HasOvUserFile {

bool has_ovuser_file(std::string_view user) {
    if (!LoadOvUserFile::is_valid_user_name(user)) return false;
    struct stat st;
    return ::stat(LoadOvUserFile::user_file(user).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool has_readable_ovuser_file(std::string_view user) {
    return user != "root" && has_ovuser_file(user) &&
           ::faccessat(AT_FDCWD, LoadOvUserFile::user_file(user).c_str(), R_OK, AT_EACCESS) == 0;
}

}  // namespace Orvane::Config::HasOvUserFile
