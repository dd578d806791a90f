/*
 * Answers public-suffix questions from a libpsl context that Handle loads at the first look-up
 * needing it and then keeps. Loading takes the rules from the disk cache if its record matches the
 * list file's present size, modification time and inode, else from the list file itself, and last
 * from libpsl's built-in data. The cache holds reduced rule text, not a binary context, so cached
 * and fresh rules go through the same parser. Names pass through normalize before they reach
 * libpsl.
 */
#include "net/PublicSuffix.hpp"

#include <fcntl.h>
#include <libpsl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "files/LoadFile.hpp"
#include "files/Open.hpp"
#include "files/Write.hpp"
#include "files/codec/AdminBinSerializer.hpp"
#include "process/CachedCommand.hpp"

namespace Orvane::PublicSuffix {

namespace {

// Answered without the list: the common generic top-level domains.
constexpr std::array<std::string_view, 12> IS_SIMPLE_TLD = {"com", "net", "org", "edu", "gov", "mil",
                                                            "int", "info", "biz", "name", "pro", "aero"};

constexpr const char* kDatastoreName = "Orvane::PublicSuffix";

// Identifies one state of the list file. The size, time and inode are stored in the cache record
// and compared on reading; the path serves only for loading and messages.
struct SourceStat {
    std::string path;
    long long size = 0;
    long long mtime_ns = 0;
    long long inode = 0;
};

SourceStat stat_source() {
    SourceStat s;
    s.path = source_file();
    struct stat st {};
    if (::stat(s.path.c_str(), &st) != 0)
        throw_exception("IO::StatError", Json{{"path", s.path}, {"error", errno}});
    s.size = st.st_size;
    // Whole nanoseconds, so two writes within one second can still differ: 1700000000 s and 5 ns
    // give 1700000000000000005.
    s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.inode = static_cast<long long>(st.st_ino);
    return s;
}

psl_ctx_t* parse_rules(const std::string& rules) {
    if (rules.empty()) return nullptr;
    // The cast is sound because the stream is opened for reading only; rules must outlive the
    // stream, which is closed below.
    FILE* fp = ::fmemopen(const_cast<char*>(rules.data()), rules.size(), "r");
    if (!fp) return nullptr;
    psl_ctx_t* ctx = psl_load_fp(fp);
    std::fclose(fp);
    // A context without a single rule counts as a failure, so that load_list goes on to its next
    // source instead of answering from an empty list.
    if (ctx && psl_suffix_count(ctx) <= 0) {
        psl_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The rules of the list text: every rule line, and the comments that mark
// the ICANN and private sections (the parser tells the two apart by them).
std::string rules_of(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        // Without a final newline nl is npos, and substr then takes the whole rest as the last
        // line.
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        // A marker such as "// ===BEGIN ICANN DOMAINS===" is kept because of its "==="; an
        // ordinary comment is dropped.
        if (line.starts_with("//") && line.find("===") == std::string_view::npos) continue;
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

// The cached rules when the cache is trustworthy and made from this source.
std::optional<std::string> read_cache(const std::string& path, const SourceStat& src) {
    struct stat st {};
    UniqueFd fd = FileUtils::Open::open_regular(path, O_RDONLY | O_NOFOLLOW, 0, &st);
    if (!fd) {
        // A cache that does not exist yet is an ordinary case and gives no warning.
        if (errno != ENOENT) Debug::log_warn("The public suffix cache “" + path + "” cannot be opened: " + std::strerror(errno));
        return std::nullopt;
    }
    // Anyone who could write the cache could decide which names are public.
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) {
        Debug::log_warn("The public suffix cache “" + path + "” is not trusted: it may be written by another user.");
        return std::nullopt;
    }
    try {
        Json rec = AdminBin::Serializer::LoadFile(fd.get(), 0, path);
        if (!rec.is_object()) return std::nullopt;
        auto num = [&](const char* key) -> std::optional<long long> {
            auto it = rec.find(key);
            if (it == rec.end() || !it->is_number_integer()) return std::nullopt;
            return it->get<long long>();
        };
        // An empty optional is unequal to any number, so a missing or non-integer field rejects
        // the record just as a differing one does.
        if (num("VERSION") != VERSION || num("size") != src.size || num("mtime_ns") != src.mtime_ns ||
            num("inode") != src.inode)
            return std::nullopt;
        auto data = rec.find("data");
        if (data == rec.end() || !data->is_string()) return std::nullopt;
        return data->get<std::string>();
    } catch (const std::exception& e) {
        Debug::log_warn("The public suffix cache “" + path + "” cannot be read: " + get_string(e));
        return std::nullopt;
    }
}

void write_cache(const std::string& path, const SourceStat& src, const std::string& rules) {
    // The cache only saves work: load_list already holds the parsed rules here, so an exception
    // becomes a warning and the look-up goes on.
    try {
        Json rec = {{"VERSION", VERSION},
                    {"size", src.size},
                    {"mtime_ns", src.mtime_ns},
                    {"inode", src.inode},
                    {"data", rules}};
        // Mode 0640 has neither of the write bits that read_cache refuses (0640 & 022 is 0); with
        // 0660 the file would be written and then rejected at each load.
        FileUtils::Write::overwrite(path, AdminBin::Serializer::Dump(rec), {.mode = 0640});
    } catch (const std::exception& e) {
        Debug::log_warn("The system failed to write the public suffix cache “" + path + "”: " + get_string(e));
    }
}

}  // namespace

// ---- List ----

List::List(psl_ctx_st* owned, bool from_cache) : owned_(owned), ctx_(owned), from_cache_(from_cache) {}
// The built-in context belongs to libpsl and must not be freed; builtin() sets only ctx_, so
// owned_ stays null for it.
List::~List() {
    if (owned_) psl_free(owned_);
}
// Both pointers of the source are cleared, so its destructor frees nothing and its ctx() gives
// null.
List::List(List&& other) noexcept
    : owned_(std::exchange(other.owned_, nullptr)), ctx_(std::exchange(other.ctx_, nullptr)), from_cache_(other.from_cache_) {}
List& List::operator=(List&& other) noexcept {
    // Without this test a self-move would free the context and then put the freed pointer back.
    if (this != &other) {
        if (owned_) psl_free(owned_);
        owned_ = std::exchange(other.owned_, nullptr);
        ctx_ = std::exchange(other.ctx_, nullptr);
        from_cache_ = other.from_cache_;
    }
    return *this;
}
List List::builtin() {
    List l;
    // libpsl may be built without built-in data and gives null then, which load_list checks for.
    l.ctx_ = psl_builtin();
    return l;
}

// ---- Loading ----

std::string normalize(std::string_view domain) {
    std::string in(domain);
    // Only one dot goes: "Example.COM." becomes "example.com", and "." becomes the empty name.
    if (!in.empty() && in.back() == '.') in.pop_back();
    char* lower = nullptr;
    if (psl_str_to_utf8lower(in.c_str(), "utf-8", nullptr, &lower) == PSL_SUCCESS && lower) {
        std::string out(lower);
        psl_free_string(lower);
        return out;
    }
    // Reached when libpsl cannot convert the name, for instance for invalid UTF-8; only ASCII
    // letters are lowered and other bytes stay as they are.
    for (char& c : in)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return in;
}

std::string source_file() {
    for (const char* name : {"share/publicsuffix/public_suffix_list.dat", "share/publicsuffix/effective_tld_names.dat"}) {
        std::string path = Paths::under(Paths::Root::Usr, name);
        struct stat st {};
        // stat follows symbolic links, so a link to a non-empty regular file is accepted.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return path;
    }
    throw_exception("IO::FileNotFound", Json{{"path", Paths::under(Paths::Root::Usr, "share/publicsuffix/public_suffix_list.dat")}});
}

std::optional<std::string> cache_file() {
    using namespace CachedCommand::Utils;
    return get_datastore_path(get_datastore_filename(kDatastoreName, {}), kDatastoreName);
}

List load_list() {
    // Taken before the text is read. If the file is replaced in between, the cache gets the new
    // rules with the old stamp, and the next load sees a mismatch and parses again. A missing list
    // file throws here, before any fallback.
    const SourceStat src = stat_source();
    const auto cache = cache_file();
    if (cache) {
        if (auto rules = read_cache(*cache, src)) {
            // Cached rules that do not parse are passed over, and the source below replaces them.
            if (psl_ctx_t* ctx = parse_rules(*rules)) return List(ctx, true);
        }
    }
    // Stays empty when reading fails; parse_rules then returns null and the built-in list is used.
    std::string rules;
    try {
        rules = rules_of(LoadFile::load(src.path));
    } catch (const std::exception& e) {
        Debug::log_warn("The public suffix list “" + src.path + "” cannot be read: " + get_string(e));
    }
    if (psl_ctx_t* ctx = parse_rules(rules)) {
        if (cache) write_cache(*cache, src, rules);
        return List(ctx, false);
    }
    List builtin = List::builtin();
    if (!builtin.ctx())
        throw_raw("Orvane::Exception", "The system has no public suffix list: “" + src.path + "” cannot be parsed.");
    return builtin;
}

void clear_cache() {
    auto path = cache_file();
    // A Handle that has already loaded its list keeps it; only later loads notice the deletion.
    if (path && ::unlink(path->c_str()) != 0 && errno != ENOENT)
        throw_exception("IO::UnlinkError", Json{{"path", *path}, {"error", errno}});
}

// ---- Handle ----

const psl_ctx_st* Handle::ctx() {
    // The lock is held during the whole load, so threads arriving together wait for one load. If
    // it throws, list_ stays empty and the next call tries again. The returned pointer remains
    // valid after unlocking because a loaded list is not replaced while the Handle lives.
    std::lock_guard lock(mutex_);
    if (!list_) list_.emplace(load_list());
    return list_->ctx();
}

std::optional<std::string> Handle::public_suffix(std::string_view domain) {
    const std::string name = normalize(domain);
    if (name.empty()) return std::nullopt;
    const char* suffix = psl_unregistrable_domain(ctx(), name.c_str());
    if (!suffix) return std::nullopt;
    // libpsl returns a pointer into name, so the suffix must be copied before name is destroyed.
    return std::string(suffix);
}

bool Handle::is_public_suffix(std::string_view domain) {
    const std::string name = normalize(domain);
    if (name.empty()) return false;
    return psl_is_public_suffix(ctx(), name.c_str()) != 0;
}

Handle& get_io_socket_ssl_publicsuffix_handle() {
    static Handle* handle = new Handle();  // lives until exit: the TLS layer may use it from any thread
    return *handle;
}

bool domain_isa_tld(std::string_view domain) {
    const std::string name = normalize(domain);
    // Names without a dot, the empty one included, are answered here without loading the list.
    if (name.find('.') == std::string::npos) return true;
    for (auto tld : IS_SIMPLE_TLD)
        if (name == tld) return true;
    return get_io_socket_ssl_publicsuffix_handle().is_public_suffix(name);
}

}  // namespace Orvane::PublicSuffix
