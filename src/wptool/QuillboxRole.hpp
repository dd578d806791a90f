// Ties an object to one WordPress instance of one account: the account's
// user name, the instance id the management tool gave the site, the site's
// domain, the account's real domain for it and the site's document root.
// What is not given is looked up in the account's web data (the main
// record's `quillboxids` map of domain to instance id, and the domain's own
// record) when it is first asked for.
//
//   Orvane::Binaries::Role::Quillbox site({.user = "alice", .instance_id = 7});
//   site.domain();   // "shop.example", the key of 7 in alice's map
//   site.path();     // "/home/alice/public_html/shop"
//
// The instance id is checked against the account's own map, so an id of
// another account's site never resolves: the lookup itself is the check
// that the instance belongs to the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Orvane::Binaries::Role {

class Quillbox {
public:
    struct Args {
        // The account; nothing: the process's own user (refused for root).
        std::optional<std::string> user;
        // The instance id; nothing or 0 with a domain: looked up by domain.
        std::optional<std::int64_t> instance_id;
        std::optional<std::string> domain;
    };

    // Builds the missing one of instance id and domain at once: with a
    // non-zero id the domain, else with a non-empty domain the id; with
    // neither, a MissingParameter naming both. A negative id is
    // InvalidParameter: it would otherwise pick one of the account's sites.
    explicit Quillbox(Args args);
    virtual ~Quillbox();
    Quillbox(const Quillbox&) = default;
    Quillbox& operator=(const Quillbox&) = default;

    // The account. Built from the process's user name: InvalidParameter as
    // root (root may not act as a site's owner by default), MissingParameter
    // for an empty name.
    const std::string& user();
    // The instance id. Built from the domain: an exception naming the
    // domain when the account's map has no entry for it.
    std::int64_t instance_id();
    std::int64_t id() { return instance_id(); }
    // The domain. Built from the id: the key of the account's map whose
    // value is the id; an exception naming the id when none is.
    const std::string& domain();
    // The account's real domain for `domain` (a parked or add-on domain's
    // serving domain, or the domain itself).
    const std::string& real_domain();
    // The domain's document root; an exception naming the domain when the
    // record has none.
    const std::string& path();

private:
    std::optional<std::string> user_;
    std::optional<std::int64_t> instance_id_;
    std::optional<std::string> domain_;
    std::optional<std::string> real_domain_;
    std::optional<std::string> path_;
};

}  // namespace Orvane::Binaries::Role
