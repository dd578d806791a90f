#include "wptool/WebAPIFeatures.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "config/UserData.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "files/codec/JSON.hpp"
#include "notify/Notify.hpp"
#include "process/AccessIds.hpp"
#include "wptool/QuillboxValidation.hpp"

namespace Overdesk::Quillbox::WebAPI::Features {

namespace {
std::string str(std::string_view v) { return std::string(v); }
}  // namespace

const std::map<std::string, Route, std::less<>>& FEATURE_TO_API_MAP() {
    static const std::map<std::string, Route, std::less<>> table = {
        {str(FEATURE_INDEXING), {"/features/indexing", "PUT"}},
        {str(FEATURE_CRON), {"/features/cron-takeover", "PUT"}},
        {str(FEATURE_DEBUG), {"/features/debug", "PUT"}},
        {str(FEATURE_PASSWORD_PROTECTION), {"/features/password-protection", "POST"}},
        {str(FEATURE_VULNERABILITY_FILTERING), {"/features/vulnerability-filtering", "PATCH"}},
        {str(FEATURE_HOTLINK), {"/features/hotlink-protection", "PUT"}},
    };
    return table;
}

std::optional<Route> get_uri_and_method_for_feature(std::string_view feature) {
    const auto& table = FEATURE_TO_API_MAP();
    auto it = table.find(feature);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> get_exposed_features() {
    std::vector<std::string> out;
    for (const auto& [name, route] : FEATURE_TO_API_MAP()) out.push_back(name);
    return out;
}

bool needs_permanent_notification(std::string_view feature) { return feature == FEATURE_DEBUG; }

namespace {

// The account's own map is the proof that the instance is the account's:
// a request for another account's site never reaches the endpoint.
void check_instance_of_user(std::string_view username, std::int64_t instance_id) {
    Orvane::APICommon::Pressduo::validate_instance_id(instance_id);
    if (username.empty()) Orvane::throw_exception("MissingParameter", {{"name", "username"}});
    if (!Orvane::Config::userdata::Load::get_domain_for_quillboxid(username, std::to_string(instance_id)))
        Orvane::throw_exception("InvalidParameter", "The user “[_1]” has no WordPress site with the instance ID “[_2]”.",
                                {str(username), std::to_string(instance_id)},
                                {{"name", "instance_id"}, {"value", std::to_string(instance_id)}});
}

void update_notification(std::string_view username, std::int64_t instance_id, std::string_view feature,
                         const Orvane::Json& status) {
    const std::string text = Orvane::Text::to_text(status);
    const int state = std::ranges::find(TRUE_WORDS, std::string_view(text)) != std::end(TRUE_WORDS) ? 1 : 0;
    Orvane::Json args = {{"user", str(username)}, {"feature", str(feature)}, {"state", state},
                         {"instance_id", instance_id}};
    // The switch has been made; a notification that cannot be updated must
    // not make it look failed.
    try {
        Orvane::AccessIds::do_as_user_with_exception(username, {}, [&] {
            Orvane::Notify::notification_class(str(NOTIFICATION_CLASS), args);
            return Orvane::ForkSync::Values{};
        });
    } catch (const std::exception& e) {
        Orvane::Debug::log_warn(fmt::format("The notification of the feature “{}” of the instance “{}” was not updated: {}",
                                            feature, instance_id, Orvane::get_string(e)));
    }
}

}  // namespace

FcgiResponse update_feature(std::string_view username, std::int64_t instance_id, std::string_view feature,
                            const Orvane::Json& status, const Orvane::Json& extra) {
    if (::geteuid() != 0) Orvane::throw_exception("RootRequired");
    auto route = get_uri_and_method_for_feature(feature);
    if (!route)
        Orvane::throw_exception("InvalidParameter", "The management tool has no feature “[_1]” to switch.",
                                {str(feature)}, {{"name", "feature"}, {"value", str(feature)}});
    check_instance_of_user(username, instance_id);

    Orvane::Json data = extra.is_object() ? extra : Orvane::Json::object();
    data["status"] = Orvane::JSON::to_bool(status);

    Fcgi api({.user = str(username), .instance_id = instance_id});
    FcgiResponse r = api.request(route->method, route->uri, data);
    if (!r.is_success())
        Orvane::throw_raw("Orvane::Exception", fmt::format("The request “{}” failed: {}", r.uri(), r.error()));

    if (needs_permanent_notification(feature)) update_notification(username, instance_id, feature, status);
    return r;
}

}  // namespace Overdesk::Quillbox::WebAPI::Features
