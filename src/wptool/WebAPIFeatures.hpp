// Per-site features of the management tool, switched through its FastCGI
// endpoint. Root only: the endpoint serves root, and a user reaches it
// through the privileged call service, whose root side calls update_feature
// for the caller's own account.
//
//   namespace F = Overdesk::Quillbox::WebAPI::Features;
//   auto r = F::update_feature("alice", 17, F::FEATURE_DEBUG, true);
//   use(r.data());
//
// Before any request, update_feature checks that the feature is known and
// that the instance is one of the account's own (its user-data map), so a
// caller can never switch a feature of another account's site by naming its
// id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"
#include "wptool/Fcgi.hpp"

namespace Overdesk::Quillbox::WebAPI::Features {

inline constexpr std::string_view FEATURE_INDEXING = "indexing";
inline constexpr std::string_view FEATURE_CRON = "wpCronTakeover";
inline constexpr std::string_view FEATURE_DEBUG = "debug";
inline constexpr std::string_view FEATURE_PASSWORD_PROTECTION = "passwordProtection";
inline constexpr std::string_view FEATURE_VULNERABILITY_FILTERING = "vulnerabilityFiltering";
inline constexpr std::string_view FEATURE_HOTLINK = "hotlinkProtection";
// Known to the tool, but not switched through this table.
inline constexpr std::string_view FEATURE_VIRTUAL_PATCHES = "virtualPatches";

struct Route {
    std::string uri;
    std::string method;
    bool operator==(const Route&) const = default;
};

// Feature name -> the endpoint path and request method that switch it.
const std::map<std::string, Route, std::less<>>& FEATURE_TO_API_MAP();

// The table entry; nullopt for a feature it does not hold.
std::optional<Route> get_uri_and_method_for_feature(std::string_view feature);
// The table's feature names, sorted.
std::vector<std::string> get_exposed_features();

// The features whose state the account keeps seeing in a permanent
// notification while it differs from the default (a site left in debug mode
// shows its errors to every visitor).
bool needs_permanent_notification(std::string_view feature);
// The notification class that carries the state.
inline constexpr std::string_view NOTIFICATION_CLASS = "Quillbox::FeatureState";
// Status texts that mean "switched on" for the notification.
inline constexpr std::string_view TRUE_WORDS[] = {"1", "true"};

// Root only (Permission otherwise). Throws InvalidParameter for a feature
// outside the table and for an instance that is not the account's, before
// any request; an unsuccessful response throws with the request URI and the
// error. `extra` (a record, or null) is sent with `status` set to the JSON
// boolean of `status`.
FcgiResponse update_feature(std::string_view username, std::int64_t instance_id, std::string_view feature,
                      const Orvane::Json& status, const Orvane::Json& extra = Orvane::Json());

}  // namespace Overdesk::Quillbox::WebAPI::Features
