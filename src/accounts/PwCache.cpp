/*
 * Looks up users by name or id in the passwd and shadow files, with a cache in the process and a
 * copy on disk. A single look-up goes through by_name or by_uid: an unprivileged caller with an
 * uncached key may be sent to the system's database, and otherwise pwfunc checks the cache against
 * the files' times and reads the one line it needs. build_pwcache instead loads all users at once.
 * Both work on one State, where a record is usually held under a name key and an id key;
 * Cache::clear and Cache::pwmksafecache overwrite the hashes kept there.
 */
#include "accounts/PwCache.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "core/Exception.hpp"
#include "core/LoadModule.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Text.hpp"
#include "files/LoadFile.hpp"
#include "files/UniqueFd.hpp"
#include "files/codec/JSON.hpp"
#include "files/codec/WriteJSONLazy.hpp"

namespace Orvane::PwCache {

namespace {

// The system configuration directory of the password and shadow files.
constexpr std::string_view kSystemConfDir = "/etc";
// A password-format line needs at least this many fields.
constexpr size_t kMinFields = 7;
// Lines whose name begins with it are the name service's own compatibility
// entries ("+" and "-" lines), never users.
constexpr std::string_view kCompatMarker = "+";
// Answered from the cache without looking at the files' times: the
// superuser never changes in a way that matters to a running process.
const std::set<std::string>& fixed_keys() {
    static const std::set<std::string> keys{name_key(SUPERUSER), uid_key(0)};
    return keys;
}
// Three entries that a valid on-disk copy must hold with the files' times.
std::vector<std::string> sample_keys() { return {name_key(SUPERUSER), uid_key(0), name_key("nobody")}; }

// The mutex is recursive because holders call functions that lock it again: pwfunc calls
// Cache::clear, and Build::fetch_pwcache may start a full build.
struct State {
    std::recursive_mutex mutex;
    EntryMap entries;
    std::map<std::string, std::string> homedirs;
    // 0 before a full build, 1 after one without hashes, 2 after one with them. Single look-ups
    // leave it alone.
    int inited = 0;
    // False once hashes may have entered the cache; pwmksafecache does its work only then.
    bool safe = true;
    bool skip_uid = false;
    // When set, pwfunc answers from this map alone and reads no file.
    Helpers::Provider provider;
};

State& state() {
    static State s;
    return s;
}

// Overwrites the bytes of a hash before the string lets them go.
void wipe(std::string& secret) {
    // A clear just resets the length and would leave the hash in memory, and an ordinary memset
    // before it could be optimised away.
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void wipe_all(EntryMap& entries) {
    // An entry is often shared by a name key and an id key; the second visit finds the flag
    // already false and skips it.
    for (auto& [_, e] : entries)
        if (e && e->has_shadow_password) {
            wipe(e->contents.password);
            e->has_shadow_password = false;
        }
}

std::string passwd_file() { return Helpers::default_conf_dir() + "/passwd"; }
std::string shadow_file() { return Helpers::default_conf_dir() + "/shadow"; }

// Nanoseconds of a file's modification time; 0 when it cannot be read.
int64_t mtime_ns(const struct stat& st) {
    // 5 seconds and 20 nanoseconds give 5000000020. The full precision lets two changes within one
    // second be told apart.
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
int64_t mtime_ns_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? mtime_ns(st) : 0;
}
long seconds(int64_t ns) { return static_cast<long>(ns / 1000000000); }

std::optional<long> to_long(std::string_view text) {
    long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be a number: "12x" and an empty field give nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Used by the full build. As "+" is not in the set, compatibility lines drop out here too.
bool allowed_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-' || c == '$';
    });
}

std::optional<PwRecord> record_of(const std::vector<std::string>& f, int64_t pw_ns) {
    if (f.size() < kMinFields) return std::nullopt;
    auto uid = to_long(f[2]);
    auto gid = to_long(f[3]);
    // Negative numbers must go before the casts below, which would turn them into large unsigned
    // ids.
    if (!uid || !gid || *uid < 0 || *gid < 0) return std::nullopt;
    PwRecord r;
    r.name = f[0];
    r.password = f[1];
    r.uid = static_cast<uid_t>(*uid);
    r.gid = static_cast<gid_t>(*gid);
    r.gecos = f[4];
    r.dir = f[5];
    r.shell = f[6];
    r.cachetime = seconds(pw_ns);
    // Starts as the passwd file's time and is replaced when the shadow file has been read.
    r.hcachetime = seconds(pw_ns);
    return r;
}

// The record from the files, as Entry with its times; nothing when there is none.
std::optional<Entry> read_entry(std::string_view value, int field, bool want_password) {
    if (Find::has_forbidden_character(value) || value.empty()) return std::nullopt;
    const std::string pw_path = passwd_file();
    UniqueFd fd(::open(pw_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        Helpers::cluck("The system could not open “" + pw_path + "”: " + std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    ::fstat(fd.get(), &st);
    // Taken from the open descriptor, so the time belongs to the file being read even if another
    // is renamed into its place meanwhile.
    const int64_t pw_ns = mtime_ns(st);

    std::optional<std::vector<std::string>> fields;
    // uid 0 belongs to the superuser's line, wherever another line with the
    // same id stands.
    if (field == 2 && value == "0") {
        fields = Find::field_with_value_in_pw_file(fd.get(), 0, SUPERUSER);
        // A superuser line with another id is no answer to a search for uid 0.
        if (fields && (fields->size() < 3 || (*fields)[2] != "0")) fields.reset();
        if (!fields) {
            ::lseek(fd.get(), 0, SEEK_SET);
            // The first search may have moved the file offset, hence the rewind before this second
            // one by id.
            fields = Find::field_with_value_in_pw_file(fd.get(), 2, value);
        }
    } else {
        fields = Find::field_with_value_in_pw_file(fd.get(), field, value);
    }
    if (!fields) return std::nullopt;
    auto record = record_of(*fields, pw_ns);
    if (!record) return std::nullopt;

    Entry e;
    e.cachetime = pw_ns;
    e.hcachetime = pw_ns;
    if (want_password) {
        const std::string sh_path = shadow_file();
        UniqueFd sfd(::open(sh_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!sfd) {
            // An unreadable shadow file is not fatal: the record is still returned, with the
            // password field of the passwd file and has_shadow_password false.
            Helpers::cluck("The system could not open “" + sh_path + "”: " + std::strerror(errno));
        } else {
            struct stat sst {};
            ::fstat(sfd.get(), &sst);
            auto sh = Find::field_with_value_in_pw_file(sfd.get(), 0, record->name);
            // Index 5 is read below, so a line with fewer than six fields counts as no entry.
            if (!sh || sh->size() < 6) {
                Helpers::cluck("The user “" + record->name + "” has no entry in “" + sh_path + "”.");
            } else {
                record->password = (*sh)[1];
                // An empty or non-numeric field becomes -1.
                record->expire = to_long((*sh)[5]).value_or(-1);
                record->lastchange = to_long((*sh)[2]).value_or(-1);
                record->hcachetime = seconds(mtime_ns(sst));
                e.hcachetime = mtime_ns(sst);
                e.has_shadow_password = true;
                // The split fields hold another copy of the hash, so they are overwritten too.
                for (std::string& s : *sh) wipe(s);
                state().safe = false;
            }
        }
    }
    e.contents = std::move(*record);
    return e;
}

// The system's own user database, for unprivileged callers while the name
// service cache daemon answers (it may know users no file here lists).
std::optional<PwRecord> system_lookup(const std::function<int(struct passwd*, char*, size_t, struct passwd**)>& call) {
    std::vector<char> buf(4096);
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        int rc = call(&pw, buf.data(), buf.size(), &found);
        // The buffer doubles from 4096 bytes while the call says it is too small. At 1048576 bytes
        // it grows no more and the look-up gives nothing.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        PwRecord r;
        // The pointers lead into buf, so the strings are copied before it goes; a null one becomes
        // empty.
        r.name = pw.pw_name ? pw.pw_name : "";
        r.password = pw.pw_passwd ? pw.pw_passwd : "";
        r.uid = pw.pw_uid;
        r.gid = pw.pw_gid;
        r.gecos = pw.pw_gecos ? pw.pw_gecos : "";
        r.dir = pw.pw_dir ? pw.pw_dir : "";
        r.shell = pw.pw_shell ? pw.pw_shell : "";
        return r;
    }
}

void store_entry(State& s, const std::string& key, std::shared_ptr<Entry> e) { s.entries[key] = std::move(e); }

// The cache function: the record of `value` in field 0 (name) or 2 (uid).
std::optional<PwRecord> pwfunc(const std::string& value, int field, bool password_requested) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const std::string key = std::to_string(field) + ":" + value;
    if (s.provider) {
        auto it = s.provider->find(key);
        if (it == s.provider->end() || !it->second) return std::nullopt;
        return it->second->contents;
    }
    // Only root gets hashes. For anyone else a request for the password is quietly treated as a
    // look-up without it.
    const bool want = password_requested && ::geteuid() == 0;
    if (auto it = s.entries.find(key); it != s.entries.end() && it->second) {
        const Entry& e = *it->second;
        // An entry read without its hash, or reduced to the placeholder by pwmksafecache, can't
        // serve a request for the hash and is read again.
        const bool usable =
            !want || (e.has_shadow_password && e.contents.password != PASSWORD_PLACEHOLDER);
        if (usable) {
            if (fixed_keys().count(key)) return e.contents;
            const int64_t pw_now = mtime_ns_of(passwd_file());
            const int64_t sh_now = want ? mtime_ns_of(shadow_file()) : 0;
            // A time of 0 means unknown and doesn't count as a change, so the cached record is
            // kept while a file can't be examined. The shadow file matters only when its hash is
            // wanted.
            const bool changed = (pw_now && e.cachetime && pw_now != e.cachetime) ||
                                 (want && sh_now && e.hcachetime && sh_now != e.hcachetime);
            if (!changed) {
                PwRecord r = e.contents;
                // The cached entry may hold a hash from an earlier call; a caller that didn't ask
                // gets the placeholder in its copy.
                if (!want && e.has_shadow_password) r.password = PASSWORD_PLACEHOLDER;
                return r;
            }
            // Everything cached may be as old as this entry, so all of it is dropped. This ends
            // the life of what e refers to, so nothing below may use e.
            Cache::clear();
        }
    }
    std::optional<Entry> read = read_entry(value, field, want);
    if (!read) return std::nullopt;
    auto entry = std::make_shared<Entry>(std::move(*read));
    const PwRecord& r = entry->contents;
    // A further user with uid 0 is stored by name alone, so that it can't take over the
    // superuser's id key, which is answered without checking the files' times.
    if (r.uid != 0 || r.name == SUPERUSER) store_entry(s, uid_key(r.uid), entry);
    store_entry(s, name_key(r.name), entry);
    return r;
}

bool nscd_path_applies(const std::string& key) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The daemon is asked last, so a cached key, root or a provider avoids the connection attempt.
    return !s.entries.count(key) && ::geteuid() != 0 && !s.provider && Orvane::NSCD::Check::nscd_is_running();
}

std::optional<PwRecord> by_name(std::string_view name, bool with_password) {
    if (Find::has_forbidden_character(name) || name.empty()) return std::nullopt;
    const std::string n(name);
    // Answers from the system are not stored in the cache, and with_password plays no part on this
    // path.
    if (nscd_path_applies(name_key(n)))
        return system_lookup([&](struct passwd* pw, char* b, size_t len, struct passwd** out) {
            return ::getpwnam_r(n.c_str(), pw, b, len, out);
        });
    return pwfunc(n, 0, with_password);
}

std::optional<PwRecord> by_uid(uid_t uid, bool with_password) {
    if (nscd_path_applies(uid_key(uid)))
        return system_lookup([&](struct passwd* pw, char* b, size_t len, struct passwd** out) {
            return ::getpwuid_r(uid, pw, b, len, out);
        });
    return pwfunc(std::to_string(uid), 2, with_password);
}

// ---- full build ----

Json entry_to_json(const Entry& e) {
    const PwRecord& r = e.contents;
    // The 13 values of contents have no names, so their order must match the indexes in
    // entry_from_json. Changing one side alone makes older copies unreadable or mixes up fields.
    return {{"cachetime", e.cachetime},
            {"hcachetime", e.hcachetime},
            {"shadow", e.has_shadow_password},
            {"contents",
             {r.name, r.password, r.uid, r.gid, r.quota, r.comment_filler, r.gecos, r.dir, r.shell, r.expire,
              r.lastchange, r.cachetime, r.hcachetime}}};
}

std::optional<Entry> entry_from_json(const Json& j) {
    if (!j.is_object() || !j.contains("contents") || !j["contents"].is_array() || j["contents"].size() != 13)
        return std::nullopt;
    const Json& c = j["contents"];
    // A damaged copy may hold any number where an id or a time belongs: only
    // whole numbers (ids within their type) are taken, never converted.
    const auto is_id = [](const Json& v) {
        // -1 and 1.5 are not unsigned whole numbers, and a value above the largest uid_t would be
        // cut down to some other user's id.
        return v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uid_t>::max();
    };
    if (!is_id(c[2]) || !is_id(c[3])) return std::nullopt;
    for (size_t i : {9, 10, 11, 12})
        if (!c[i].is_number_integer()) return std::nullopt;
    for (const char* key : {"cachetime", "hcachetime"})
        if (j.contains(key) && !j[key].is_number_integer()) return std::nullopt;
    Entry e;
    e.cachetime = j.value("cachetime", int64_t{0});
    e.hcachetime = j.value("hcachetime", int64_t{0});
    e.has_shadow_password = j.value("shadow", false);
    PwRecord& r = e.contents;
    // A value of the wrong type throws here, and load_disk_cache catches it and rejects the whole
    // copy.
    r.name = c[0].get<std::string>();
    r.password = c[1].get<std::string>();
    r.uid = c[2].get<uid_t>();
    r.gid = c[3].get<gid_t>();
    r.quota = c[4].get<std::string>();
    r.comment_filler = c[5].get<std::string>();
    r.gecos = c[6].get<std::string>();
    r.dir = c[7].get<std::string>();
    r.shell = c[8].get<std::string>();
    r.expire = c[9].get<long>();
    r.lastchange = c[10].get<long>();
    r.cachetime = c[11].get<long>();
    r.hcachetime = c[12].get<long>();
    return e;
}

// The on-disk copy, trusted only as root's own private file: it may hold
// every user's hash.
std::optional<EntryMap> load_disk_cache(const std::string& path, int64_t pw_ns, int64_t sh_ns) {
    // O_NOFOLLOW refuses a symbolic link as the file, and O_NONBLOCK keeps the open from waiting
    // on a pipe.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    // The checks use the opened descriptor, so they hold for the very file that is read. The mode
    // must be exactly 0600, the one build_pwcache writes with.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0600)
        return std::nullopt;
    // The copy must be strictly newer than its sources; with equal times it can't be told which
    // came last. sh_ns is 0 for a copy without hashes, which passes.
    if (mtime_ns(st) <= pw_ns || mtime_ns(st) <= sh_ns) return std::nullopt;
    Json data;
    try {
        data = Orvane::JSON::LoadFile(fd.get(), path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!data.is_object() || data.size() <= 2) return std::nullopt;
    EntryMap map;
    try {
        for (auto it = data.begin(); it != data.end(); ++it) {
            auto e = entry_from_json(it.value());
            // One bad entry rejects the whole copy, so a partly damaged file never yields a
            // partial user list.
            if (!e) return std::nullopt;
            map[it.key()] = std::make_shared<Entry>(std::move(*e));
        }
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    for (const std::string& k : sample_keys()) {
        auto it = map.find(k);
        if (it == map.end() || !it->second->cachetime || it->second->cachetime != pw_ns) return std::nullopt;
        // In a copy without hashes the second time equals the passwd file's, which is what the
        // full build stores.
        if (it->second->hcachetime != (sh_ns ? sh_ns : pw_ns)) return std::nullopt;
    }
    return map;
}

// Fills the cache with all users: first from the disk copy if it is still valid, else from shadow
// and then passwd, after which root writes a new copy. The caller's nopasswd leaves out the
// hashes.
void build_pwcache(bool nopasswd) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const int64_t pw_ns = mtime_ns_of(passwd_file());
    int64_t sh_ns = 0;
    bool load_shadow = false;
    if (nopasswd) {
        sh_ns = mtime_ns_of(shadow_file());
    } else if (::access(shadow_file().c_str(), R_OK) == 0) {
        // Without read access to the shadow file the build goes on without hashes. safe is cleared
        // before any are loaded.
        s.safe = false;
        sh_ns = mtime_ns_of(shadow_file());
        load_shadow = true;
    }
    const bool with_passwords = load_shadow;
    const std::string cache_path = Build::cache_file(with_passwords, !s.skip_uid);
    // Without the JSON module loaded, the disk copy is neither read nor written.
    const bool json_loaded = Orvane::LoadModule::module_is_loaded(Orvane::JSON::kModuleName);

    if (!s.provider && json_loaded) {
        if (auto disk = load_disk_cache(cache_path, pw_ns, with_passwords ? sh_ns : 0)) {
            for (auto& [k, v] : s.entries) (*disk)[k] = v;  // what this process already has wins
            s.entries = std::move(*disk);
            s.inited = with_passwords ? 2 : 1;
            return;
        }
    }

    std::map<std::string, std::string> hashes;
    std::map<std::string, std::pair<long, long>> shadow_fields;
    if (load_shadow) {
        std::string text = Orvane::LoadFile::load(shadow_file());
        if (text.empty()) Helpers::confess("The file “" + shadow_file() + "” is empty.");
        for (std::string& line : Orvane::Text::split(text, '\n')) {
            // Empty fields must be kept, or the later ones would move to lower indexes.
            auto f = Orvane::Text::split(line, ':', Orvane::Text::KeepEmpty::Yes);
            wipe(line);
            // Skipped lines are wiped as well, since they may hold a hash.
            if (f.size() < 2 || f[0].empty() || f[0].starts_with(kCompatMarker)) {
                for (std::string& x : f) wipe(x);
                continue;
            }
            hashes[f[0]] = f[1];
            shadow_fields[f[0]] = {f.size() > 5 ? to_long(f[5]).value_or(-1) : -1,
                                   f.size() > 2 ? to_long(f[2]).value_or(-1) : -1};
            for (std::string& x : f) wipe(x);
        }
        wipe(text);
    }
    s.inited = with_passwords ? 2 : 1;

    std::string text;
    try {
        text = Orvane::LoadFile::load(passwd_file());
    } catch (const Orvane::Exception& e) {
        // confess throws, so an unreadable or empty passwd file ends the build.
        Helpers::confess(e.to_en_string_no_id());
    }
    if (text.empty()) Helpers::confess("The file “" + passwd_file() + "” is empty.");
    EntryMap built;
    for (const std::string& line : Orvane::Text::split(text, '\n')) {
        if (line.empty()) continue;
        auto f = Orvane::Text::split(line, ':', Orvane::Text::KeepEmpty::Yes);
        // Unlike a missing file, a malformed line costs just that line.
        if (f.size() < kMinFields || !allowed_name(f[0])) continue;
        auto record = record_of(f, pw_ns);
        if (!record) continue;
        auto e = std::make_shared<Entry>();
        e->cachetime = pw_ns;
        e->hcachetime = load_shadow ? sh_ns : pw_ns;
        if (auto h = hashes.find(record->name); h != hashes.end()) {
            // The shadow hash replaces what the passwd file has in its password field.
            record->password = h->second;
            record->expire = shadow_fields[record->name].first;
            record->lastchange = shadow_fields[record->name].second;
            e->has_shadow_password = true;
        }
        record->hcachetime = seconds(e->hcachetime);
        e->contents = std::move(*record);
        const PwRecord& r = e->contents;
        // Two lines with the same name: the later one replaces the earlier under the name key.
        built[name_key(r.name)] = e;
        if (!s.skip_uid) {
            const std::string uk = uid_key(r.uid);
            // The first user with an id keeps its key; uid 0 is the superuser's.
            if (!built.count(uk) || (r.uid == 0 && r.name == SUPERUSER)) built[uk] = e;
        }
    }
    // The entries have their own copies by now.
    for (auto& [_, h] : hashes) wipe(h);
    // Keys that the new build didn't find keep their old entries; for the others the fresh data
    // wins, the reverse of the merge with the disk copy.
    for (auto& [k, v] : s.entries)
        if (!built.count(k)) built[k] = v;
    s.entries = std::move(built);

    // load_disk_cache accepts only files owned by root, so no one else writes one.
    if (::geteuid() == 0 && !s.provider && json_loaded) {
        // Counts name keys alone, as id keys would count most users twice.
        const auto users = std::count_if(s.entries.begin(), s.entries.end(),
                                         [](const auto& kv) { return kv.first.starts_with("0:"); });
        if (users < 3) Helpers::confess("The password file gave fewer than 3 users.");
        Json out = Json::object();
        for (const auto& [k, v] : s.entries) out[k] = entry_to_json(*v);
        Orvane::FileUtils::Write::JSON::Lazy::write_file(cache_path, out, 0600);
        for (auto& [k, v] : out.items())
            if (v.contains("contents")) {
                // The JSON tree holds one more copy of each hash, overwritten through a reference
                // to the string itself.
                std::string& pw = v["contents"][1].get_ref<std::string&>();
                wipe(pw);
            }
    }
}

}  // namespace

// The prefix is the field number in the passwd file. It keeps a user named "1000" ("0:1000") apart
// from uid 1000 ("2:1000").
std::string name_key(std::string_view name) { return "0:" + std::string(name); }
std::string uid_key(uid_t uid) { return "2:" + std::to_string(uid); }

bool is_numeric_id(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<PwRecord> getpwnam(std::string_view name) { return by_name(name, true); }
std::optional<PwRecord> getpwuid(uid_t uid) { return by_uid(uid, true); }
std::optional<PwRecord> getpwnam_noshadow(std::string_view name) { return by_name(name, false); }
std::optional<PwRecord> getpwuid_noshadow(uid_t uid) { return by_uid(uid, false); }

// Leading zeros are accepted, so "007" means uid 7. A number too large for uid_t gives nothing
// instead of wrapping round to another user.
std::optional<PwRecord> getpwuid_noshadow(std::string_view uid) {
    if (!is_numeric_id(uid)) return std::nullopt;
    uid_t value = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return getpwuid_noshadow(value);
}

std::optional<uid_t> getpwnam_uid(std::string_view name) {
    auto r = getpwnam_noshadow(name);
    if (!r) return std::nullopt;
    return r->uid;
}

// Keeps the directory under the text as given, so "0" and the name of the same user are two
// entries. They aren't checked against the files' times and last until Cache::clear. A name made
// only of digits is taken as an id.
std::optional<std::string> gethomedir(std::string_view user_or_uid) {
    State& s = state();
    const std::string key(user_or_uid);
    {
        std::lock_guard lock(s.mutex);
        if (auto it = s.homedirs.find(key); it != s.homedirs.end()) return it->second;
    }
    std::optional<PwRecord> r = is_numeric_id(user_or_uid) ? getpwuid_noshadow(user_or_uid) : getpwnam_noshadow(user_or_uid);
    if (!r) return std::nullopt;
    std::lock_guard lock(s.mutex);
    // The lock was released during the look-up; a second thread may have stored the key, and this
    // assignment replaces it.
    s.homedirs[key] = r->dir;
    return r->dir;
}

std::optional<std::string> gethomedir() { return gethomedir(std::to_string(::geteuid())); }

std::optional<std::string> getusername(uid_t uid) {
    auto r = getpwuid_noshadow(uid);
    if (!r) return std::nullopt;
    return r->name;
}

std::optional<std::string> getusername() { return getusername(::geteuid()); }

void init_passwdless_pwcache() { Build::init_passwdless_pwcache(); }

namespace Build {

void init_pwcache() {
    state().safe = false;
    build_pwcache(false);
}

void init_passwdless_pwcache() { build_pwcache(true); }

std::vector<PwRecord> fetch_pwcache() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Single look-ups may have cached a few users, but only a full build makes the list complete.
    if (s.inited == 0) init_passwdless_pwcache();
    std::vector<PwRecord> out;
    // Each user has one name key, so the id keys are skipped to avoid duplicates.
    for (const auto& [k, v] : s.entries)
        if (k.starts_with("0:")) out.push_back(v->contents);
    if (out.size() < 3) Helpers::confess("The password cache holds fewer than 3 users.");
    return out;
}

int pwcache_is_initted() { return state().inited; }
void pwmksafecache() { Cache::pwmksafecache(); }
void pwclearcache() { Cache::clear(); }

// Copies with and without hashes or id keys must not replace each other, hence four names: without
// either it is "pwcache_nopasswd_nouids.json".
std::string cache_file(bool with_passwords, bool with_uid_keys) {
    std::string name = with_passwords ? "pwcache" : "pwcache_nopasswd";
    if (!with_uid_keys) name += "_nouids";
    return Helpers::default_product_dir() + "/" + name + ".json";
}

}  // namespace Build

namespace Cache {

// Returns to the state before any look-up, except that the provider and skip_uid stay.
void clear() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    wipe_all(s.entries);
    s.entries.clear();
    s.homedirs.clear();
    s.inited = 0;
    s.safe = true;
}

// The same record may remain under its other key.
void remove_key(const std::string& key) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.entries.erase(key);
}

// Swaps the entries only; the home directories, inited and safe stay as they were.
void replace(EntryMap map) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    wipe_all(s.entries);
    s.entries = std::move(map);
}

bool is_safe() { return state().safe; }
void set_safe(bool safe) { state().safe = safe; }

// Keeps the records but puts the placeholder in place of each password, so look-ups without one
// are still served from the cache while a later request by root for a hash reads the files again.
void pwmksafecache() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.safe) return;
    for (auto& [_, e] : s.entries) {
        if (!e) continue;
        wipe(e->contents.password);
        e->contents.password = PASSWORD_PLACEHOLDER;
        e->has_shadow_password = false;
    }
    s.safe = true;
}

EntryMap get_cache() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The map is a copy, but its entries are shared with the cache, so a later wipe shows in it
    // too.
    return s.entries;
}

std::map<std::string, std::string> get_homedir_cache() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.homedirs;
}

}  // namespace Cache

namespace Helpers {

void init(Provider provider, bool skip_uid_cache) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A null provider returns look-ups to the files.
    s.provider = std::move(provider);
    s.skip_uid = skip_uid_cache;
}
void tiedto(Provider provider) { state().provider = std::move(provider); }
Provider tiedto() { return state().provider; }
bool istied() { return state().provider != nullptr; }
void deinit() { state().provider.reset(); }
void no_uid_cache() { state().skip_uid = true; }
void uid_cache() { state().skip_uid = false; }
bool skip_uid_cache() { return state().skip_uid; }
namespace {
// The system's user database lives here; empty: no override.
std::string& conf_dir_override() {
    // Created on first use, so it is ready even for code that runs during static initialisation.
    static std::string dir;
    return dir;
}
}  // namespace

std::string default_conf_dir() {
    const std::string& dir = conf_dir_override();
    return dir.empty() ? std::string(kSystemConfDir) : dir;
}

// The old directory is saved before the body changes it. The cache is cleared because its records
// came from that directory, and the superuser's would otherwise be answered without a check.
ScopedConfDir::ScopedConfDir(std::string dir) : previous_(conf_dir_override()) {
    Cache::clear();
    conf_dir_override() = std::move(dir);
}

ScopedConfDir::~ScopedConfDir() {
    Cache::clear();
    // Objects that end in reverse order restore step by step: the inner one brings back the outer
    // one's directory.
    conf_dir_override() = previous_;
}
std::string default_product_dir() { return Orvane::Paths::root(Orvane::Paths::Root::Var); }
void cluck(std::string_view message) { Orvane::Debug::log_warn(message); }
void confess(std::string_view message) {
    // The message goes in as an argument, not as the template, so brackets in a path or name
    // aren't taken for placeholders.
    Orvane::throw_exception("Orvane::Exception", "[_1]", {std::string(message)});
}

}  // namespace Helpers

}  // namespace Orvane::PwCache
