// One WordPress site that the management tool knows: an account, a domain
// and the tool's instance id tied together and checked against the
// account's own map of instances (user data `quillboxids`), so that an
// object exists only for a site that belongs to the account it names.
//
//   namespace I = Orvane::Quillbox::Instance;
//   I::Staging site({.username = "alice", .domain = "shop.example"});
//   if (site.is_production_instance()) use(*site.staging_instance_id());
//   site._update_feature("debug", 1);
//
// Reaching the site: the WordPress command line (`_wp_cli`) runs as the
// account; the tool's FastCGI endpoint is root's only, so as root the object
// calls it directly, and as the account's own user it asks the privileged
// call service, which runs the same call as root after checking the caller.
//
// Who may build one: root, for an account that exists; any other user only
// for itself (an empty username means the current user).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.hpp"

namespace Orvane::Binaries {
class WP;
}
namespace Overdesk::Quillbox {
class Fcgi;
}

namespace Orvane::Quillbox::Instance {

// The tool's function names in the privileged call service.
inline constexpr std::string_view ADMINBIN_NAMESPACE = "Orvane";
inline constexpr std::string_view ADMINBIN_MODULE = "quillbox";
inline constexpr std::string_view ADMINBIN_INSTALLATION_DATA = "GET_INSTALLATION_DATA";
inline constexpr std::string_view ADMINBIN_UPDATE_FEATURE = "UPDATE_FEATURE";
// The endpoint path of an installation's record: this prefix and the id.
inline constexpr std::string_view INSTALLATION_PATH_PREFIX = "/installations/";
// Written by the tool into a site's document root when it creates the site.
inline constexpr std::string_view CREATION_MARKER_FILE = ".quillbox-created";
// How long a new site counts as fresh.
inline constexpr int FRESH_SECONDS = 3600;

struct Args {
    std::string username;        // empty: the current user (refused as root)
    std::string domain;          // either this,
    std::int64_t instance_id = 0;  // or this (0: not given; negative is refused)
};

class Base {
public:
    // Runs the construction checks, then knows both domain and instance id.
    explicit Base(Args args);
    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    const std::string& username() const { return username_; }
    const std::string& domain() const { return domain_; }
    std::int64_t instance_id() const { return instance_id_; }

    // The account's main user-data record, and its user file (a missing one
    // throws).
    const Json& _main_userdata();
    const Json& _ov_userfile_data();
    Binaries::WP& _wp_cli();
    Overdesk::Quillbox::Fcgi& _wp_fcgi();
    // The site's document root.
    std::string root_directory();
    // The tool's record of the installation, and its `features` record.
    const Json& installation_data();
    Json installation_features();

    // True when the tool created the site less than an hour ago.
    bool is_installation_fresh();
    // Switches a feature of the site; the endpoint's data.
    Json _update_feature(std::string_view feature, const Json& status);

    // `code` as it is when not root, else in a child dropped to username.
    Json _do_as_user_or_root(const std::function<Json()>& code);
    static bool _is_root();
    static bool _is_not_root();

    // The endpoint through the privileged call service (refused as root):
    // the response's data, or its error thrown.
    Json _admin_bin_fcgi_call(std::string_view module, std::string_view function, Json args = Json::array());
    // The endpoint with no instance in the request (root only); the client's
    // instance id is back to what it was afterwards, also when the call
    // throws. `method` is one of the client's (GET, POST, PUT, PATCH, DELETE).
    Json _do_fcgi_method_without_instance_id(std::string_view method, std::string_view url, const Json& data);
    Json _do_fcgi_get_without_instance_id(std::string_view url, const Json& query = Json());
    Json _do_fcgi_post_without_instance_id(std::string_view url, const Json& data = Json::object());

    // The main user-data record's instance map lookups; both throw naming
    // the user and the id or domain when the map has no such entry.
    std::string domain_for_instance_id(std::int64_t instance_id);
    std::int64_t instance_id_for_domain(std::string_view domain);

protected:
    // Only what the account's map says: nullopt when it has nothing.
    std::optional<std::int64_t> find_instance_id(std::string_view domain);

private:
    std::string username_;
    std::string domain_;
    std::int64_t instance_id_ = 0;
    std::optional<Json> main_userdata_;
    std::optional<Json> ov_userfile_data_;
    // Shared pointers: their deleters are made where the clients are, so
    // the destructor here needs neither client's definition.
    std::shared_ptr<Binaries::WP> wp_cli_;
    std::shared_ptr<Overdesk::Quillbox::Fcgi> wp_fcgi_;
    std::optional<Json> installation_data_;
};

// A site with its staging pair: user data `staging_instances` maps each
// staging domain to its production domain.
class Staging : public Base {
public:
    explicit Staging(Args args) : Base(std::move(args)) {}

    // Set when this site is a staging copy.
    const std::optional<std::string>& production_domain();
    // Set when this site has a staging copy (the first in text order).
    const std::optional<std::string>& staging_domain();
    bool is_staging_instance() { return production_domain().has_value(); }
    bool has_production_instance() { return production_domain().has_value(); }
    bool is_production_instance() { return staging_domain().has_value(); }
    bool has_staging_instance() { return staging_domain().has_value(); }
    // The other side's instance id; nullopt when there is none.
    std::optional<std::int64_t> staging_instance_id();
    std::optional<std::int64_t> production_instance_id();

private:
    std::optional<std::optional<std::string>> production_domain_;
    std::optional<std::optional<std::string>> staging_domain_;
};

}  // namespace Orvane::Quillbox::Instance
