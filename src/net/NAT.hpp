// The mapping between this server's private (local) IPv4 addresses and its
// public ones when it sits behind network address translation, read from
// the NAT file: one mapping per line, "local public", split on white space
// (further fields ignored); a line with a local address alone names an
// address without a public counterpart.
//
//   if (Orvane::NAT::is_nat()) public_ip = Orvane::NAT::get_public_ip("10.0.0.5");
//   Orvane::NAT::Object nat("/path/to/file");   // read at once
//   nat.get_local_ip("203.0.113.5");
//
// A line whose local address is invalid, or whose public address is given
// but invalid, is refused with a warning that quotes it. When several local
// addresses share one public address, the first is the mapping and the
// others are its duplicates.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Orvane::NAT {

// What get_public_ip_raw says without a NAT file, and for an address the
// file does not name.
inline constexpr std::string_view NO_NAT_MARKER = "NO_NAT";
inline constexpr std::string_view UNKNOWN_ADDRESS_MARKER = "UNKNOWN";

using Pair = std::pair<std::string, std::string>;  // (local, public)

class Object {
public:
    // Reads `file` (default ConfigFiles::nat_file()) at once.
    explicit Object(std::optional<std::string> file = std::nullopt);

    // (Re-)reads the file, forgetting everything derived from an earlier
    // read. A file that is missing, unreadable or empty means no NAT; one
    // that exists but cannot be opened otherwise throws IO::FileOpenError.
    // True when the file maps at least one address.
    bool load_file();
    // True when the file was read and maps at least one address.
    bool enabled() const { return file_read_ && !ovnat_data_.empty(); }

    // The public address of a local one; the argument itself when it has none.
    std::string get_public_ip(std::string_view ip) const;
    // The local address of a public one (the first that maps to it); the
    // argument itself when none does.
    std::string get_local_ip(std::string_view ip) const;
    // NO_NAT_MARKER without a file; UNKNOWN_ADDRESS_MARKER for an address the
    // file does not name; else its public address, the public address of a
    // duplicate, or "" for a local address without one.
    std::string get_public_ip_raw(std::string_view ip) const;
    // The public addresses of the map, sorted as texts.
    std::vector<std::string> get_all_public_ips() const;
    // The accepted lines grouped by public address (or local address, for a
    // line without one), groups in order of first appearance, each group's
    // pairs in file order ("" for a missing public address).
    const std::vector<std::vector<Pair>>& ordered_list() const;

    const std::string& ovnat_file() const { return ovnat_file_; }
    bool file_read() const { return file_read_; }
    const std::string& nat_data() const { return nat_data_; }
    const std::map<std::string, std::string>& ovnat_data() const { return ovnat_data_; }
    const std::map<std::string, std::string>& dups() const { return dups_; }
    const std::vector<std::string>& only_local_ip() const { return only_local_ip_; }

private:
    void parse();
    void reset();

    std::string ovnat_file_;
    bool file_read_ = false;
    std::string nat_data_;
    std::map<std::string, std::string> ovnat_data_;  // local -> public, first local per public
    std::map<std::string, std::string> dups_;        // further locals of a taken public
    std::vector<std::string> only_local_ip_;
    std::vector<Pair> accepted_;                     // accepted lines in file order
    mutable std::optional<std::vector<std::vector<Pair>>> ovnat_ordered_;
    mutable std::optional<std::map<std::string, std::string>> public_to_local_;
};

// ---- The process-wide object ----

// Replaces the process-wide object.
void set_ovnat(std::shared_ptr<Object> object);
// The process-wide object, read from the default NAT file on first use.
Object& ovnat();
// Re-reads the process-wide object's file.
bool reload();

inline std::string get_public_ip(std::string_view ip) { return ovnat().get_public_ip(ip); }
inline std::string get_local_ip(std::string_view ip) { return ovnat().get_local_ip(ip); }
inline std::string get_public_ip_raw(std::string_view ip) { return ovnat().get_public_ip_raw(ip); }
inline const std::vector<std::vector<Pair>>& ordered_list() { return ovnat().ordered_list(); }
inline std::vector<std::string> get_all_public_ips() { return ovnat().get_all_public_ips(); }
inline bool is_nat() { return ovnat().enabled(); }

}  // namespace Orvane::NAT
