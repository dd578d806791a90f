// What kind of server this is: its product type, the products and features
// enabled on it, whether it is a DNS-only node, and the most hosting
// accounts it may have. The answers come from the server-type record, a
// key/value file read through the configuration loader:
//
//   products=orvane,mailnode
//   max_users=25
//   features=backup,staging
//   node_mode=WEBNODE        (optional: decides the product type alone)
//   dnsonly=1                (optional: decides is_dnsonly alone)
//
// The record is kept for the process and read again when the file changes
// (another inode, size or nanosecond modification time).
//
//   if (Orvane::Server::Type::get_producttype() == Orvane::Server::Type::STANDARD) ...
//   if (Orvane::Server::Type::Users::max_users_exceeded()) refuse();
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::Server::Type {

// Product types.
inline constexpr std::string_view STANDARD = "STANDARD";
inline constexpr std::string_view DNSONLY = "DNSONLY";
// The main panel product, whose type is STANDARD.
inline constexpr std::string_view MAIN_PRODUCT = "orvane";
// Node products, in the order in which they decide the type when the main
// product is not enabled; the type is the upper-cased name.
inline constexpr std::string_view NODE_PRODUCTS[] = {"dnsonly", "mailnode", "databasenode", "dnsnode", "webnode"};

struct Record {
    std::optional<std::string> node_mode;  // overrides the product type
    std::set<std::string> products;        // lower case
    std::optional<long long> max_users;    // 0: no limit
    std::optional<bool> dnsonly;           // overrides the marker file
    std::string features;                  // comma-separated
    std::map<std::string, std::string> fields;  // every other key
};

// The record, nullopt when the file is missing or can't be read (logged).
std::optional<Record> record();
// Forgets the record; the next question reads the file again.
void reset();

// The DNS-only override when set; else whether the marker file exists; when
// the marker can't be tested (an error other than a missing file), whether
// the products include "dnsonly", and without a record IO::StatError naming
// the marker file and the error.
bool is_dnsonly();
// The node mode when set; STANDARD without a record or with the main
// product; else the first enabled node product, upper-cased; else STANDARD.
std::string get_producttype();
// The maximum of accounts (0: no limit); 1 without a record or without a
// maximum in it.
long long get_max_users();
// The maximum as configured: nullopt without a record or without a
// maximum. Counting and listing accounts read this one, so that a missing
// setting never hides accounts.
std::optional<long long> configured_max_users();
std::set<std::string> get_products();
// False for an empty name and without a record.
bool is_product_enabled(std::string_view name);
std::vector<std::string> get_features();
// nullopt for an empty name.
std::optional<bool> has_feature(std::string_view name);
// The WordPress-only edition: never in this system.
bool is_pressduo();

namespace Users {
// True when a maximum is configured (non-zero) and the active accounts
// (LoadUserDomains::Count::Active) exceed it.
bool max_users_exceeded();
}  // namespace Users

}  // namespace Orvane::Server::Type
