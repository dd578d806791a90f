// One public-suffix database for the whole process: the list of names under
// which the public registers domains ("com", "co.uk", "*.kawasaki.jp"),
// parsed once and kept on disk in its parsed form between processes.
//
//   auto& psl = Orvane::PublicSuffix::get_io_socket_ssl_publicsuffix_handle();
//   psl.public_suffix("www.example.co.uk");          // "co.uk"
//   Orvane::PublicSuffix::domain_isa_tld("co.uk");    // true
//
// Names are lower-cased (also outside ASCII) and lose one trailing dot
// before every look-up. The list is the system's public-suffix list file;
// the disk cache is the datastore file of this component, trusted only when
// its owner is root or the effective user, nobody else may write it, and it
// was made from a source of the same size, modification time and inode.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct psl_ctx_st;

namespace Orvane::PublicSuffix {

// Raised when this component changes what it keeps in the disk cache.
inline constexpr int VERSION = 1;

// The parsed list, owned (from the source or the cache) or the library's
// built-in one.
class List {
public:
    List() = default;
    List(psl_ctx_st* owned, bool from_cache);
    ~List();
    List(List&& other) noexcept;
    List& operator=(List&& other) noexcept;
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    const psl_ctx_st* ctx() const { return ctx_; }
    // True when it was read from the disk cache.
    bool from_cache() const { return from_cache_; }
    static List builtin();

private:
    psl_ctx_st* owned_ = nullptr;
    const psl_ctx_st* ctx_ = nullptr;
    bool from_cache_ = false;
};

class Handle {
public:
    // The public suffix of `domain` ("co.uk" for "a.b.co.uk"; a name outside
    // the list has its last label as suffix); nullopt for an empty name.
    std::optional<std::string> public_suffix(std::string_view domain);
    // True when `domain` is itself a public suffix (wildcards and exception
    // rules applied).
    bool is_public_suffix(std::string_view domain);
    // The library context, loading the list on first use (for the TLS
    // layer's host-name checks).
    const psl_ctx_st* ctx();

private:
    std::mutex mutex_;
    std::optional<List> list_;
};

// The process-wide handle (empty until its first look-up).
Handle& get_io_socket_ssl_publicsuffix_handle();

// True when `domain` has no dot, is a simple top-level domain, or is its own
// public suffix.
bool domain_isa_tld(std::string_view domain);

// Deletes the disk cache file (nothing when there is none).
void clear_cache();

// ---- The pieces of loading, for tests and tools ----

// Lower-cased, without one trailing dot.
std::string normalize(std::string_view domain);
// The public-suffix list file: the first non-empty of the known names;
// throws IO::FileNotFound when there is none.
std::string source_file();
// The disk cache's path; nullopt when the user has no datastore directory.
std::optional<std::string> cache_file();
// The list from a valid cache, else parsed from the source (and the cache
// rewritten, a failure only warned), else the library's built-in list.
List load_list();

}  // namespace Orvane::PublicSuffix
