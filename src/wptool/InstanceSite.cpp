// WordPress instances: reaching the site through the command line and the
// management tool's endpoint (as root directly, otherwise through the
// privileged call service).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "core/Exception.hpp"
#include "process/AdminBinCall.hpp"
#include "wptool/Fcgi.hpp"
#include "wptool/Instance.hpp"
#include "wptool/WP.hpp"
#include "wptool/WebAPIFeatures.hpp"

namespace Orvane::Quillbox::Instance {

namespace {

std::string str(std::string_view v) { return std::string(v); }

// A reply shown in an error: bounded, never a whole answer.
std::string excerpt(std::string_view text) {
    constexpr std::size_t kMax = 200;
    // The limit counts bytes: a text of 200 is shown whole, one of 500 as its first 200 and the
    // ellipsis.
    return text.size() <= kMax ? str(text) : str(text.substr(0, kMax)) + "…";
}

}  // namespace

// ===== The site ========================================================

Binaries::WP& Base::_wp_cli() {
    // Made on first use, so an object that only answers questions about the map never creates this
    // client. Account, id and domain are fixed by the constructor, so the kept client always
    // matches the object.
    if (!wp_cli_)
        wp_cli_ = std::make_shared<Binaries::WP>(
            Binaries::WP::Options{.role = {.user = username_, .instance_id = instance_id_, .domain = domain_}});
    return *wp_cli_;
}

Overdesk::Quillbox::Fcgi& Base::_wp_fcgi() {
    // One client serves all direct requests of this object, which lets its connection be reused.
    // Its instance id starts as the object's own and is changed for a while by
    // _do_fcgi_method_without_instance_id(), so requests through it must not overlap.
    if (!wp_fcgi_)
        wp_fcgi_ = std::make_shared<Overdesk::Quillbox::Fcgi>(
            Overdesk::Quillbox::Fcgi::Options{.user = username_, .instance_id = instance_id_});
    return *wp_fcgi_;
}

std::string Base::root_directory() { return _wp_cli().path(); }

const Json& Base::installation_data() {
    if (!installation_data_) {
        // Both ways name the site explicitly: the call service gets the id as an argument, the
        // endpoint gets it in the path. That is why root asks without an instance: for id 7 the
        // URI is /api/v1/installations/7, with no /instances/7 before it.
        if (_is_not_root())
            installation_data_ = _admin_bin_fcgi_call(ADMINBIN_MODULE, ADMINBIN_INSTALLATION_DATA,
                                                      Json::array({instance_id_}));
        else
            installation_data_ =
                _do_fcgi_get_without_instance_id(str(INSTALLATION_PATH_PREFIX) + std::to_string(instance_id_));
    }
    return *installation_data_;
}

Json Base::installation_features() {
    const Json& data = installation_data();
    // For data that is not an object, end() stands for "not found", so the next line answers that
    // case, a missing key and a `features` value of another type with the same empty object.
    auto it = data.is_object() ? data.find("features") : data.end();
    return it != data.end() && it->is_object() ? *it : Json::object();
}

bool Base::is_installation_fresh() {
    // The marker lies in the account's own tree: it is looked at, not
    // followed, so a link there says nothing about another file.
    const std::string path = root_directory() + "/" + str(CREATION_MARKER_FILE);
    struct stat st {};
    // A missing marker, a failed stat and anything but a regular file, a link included, all count
    // as not fresh.
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    // The age comes from the marker's modification time, and the bound is exclusive: 3599 seconds
    // is fresh, 3600 is not.
    return std::time(nullptr) - st.st_mtime < FRESH_SECONDS;
}

Json Base::_update_feature(std::string_view feature, const Json& status) {
    // The arguments go by position: id, feature, status. Their order must stay as the called
    // function expects it.
    if (_is_not_root())
        return _admin_bin_fcgi_call(ADMINBIN_MODULE, ADMINBIN_UPDATE_FEATURE,
                                    Json::array({instance_id_, str(feature), status}));
    return Overdesk::Quillbox::WebAPI::Features::update_feature(username_, instance_id_, feature, status).data();
}

// ===== Reaching the endpoint ===========================================

Json Base::_admin_bin_fcgi_call(std::string_view module, std::string_view function, Json args) {
    if (_is_root())
        throw_exception("Permission", "Root calls the management tool’s endpoint directly, not through “[_1]”.",
                        {str(function)});
    Json raw = AdminBin::Call::call_first(ADMINBIN_NAMESPACE, module, function, std::move(args));
    std::optional<Overdesk::Quillbox::FcgiResponse> response;
    // The reply may be JSON text or an already decoded object. Any other type, or text that does
    // not decode to an object, leaves `response` empty and ends in the error below.
    if (raw.is_string()) response = Overdesk::Quillbox::FcgiResponse::from_json(raw.get<std::string>());
    else if (raw.is_object()) response = Overdesk::Quillbox::FcgiResponse::adopt(raw);
    if (!response) {
        std::string text = raw.is_string() ? raw.get<std::string>() : raw.dump();
        throw_raw("Orvane::Exception", fmt::format("The privileged call “{}” returned a reply that cannot be read: {}",
                                                   function, excerpt(text)));
    }
    // Success depends on the `error` text alone; the record's `status` field is not consulted.
    if (!response->is_success()) throw_raw("Orvane::Exception", response->error());
    return response->data();
}

Json Base::_do_fcgi_method_without_instance_id(std::string_view method, std::string_view url, const Json& data) {
    if (_is_not_root()) throw_exception("RootRequired");
    // Tested before the client is touched, so a refused method neither creates it nor alters its
    // instance id. Upper and lower case both pass.
    if (!Overdesk::Quillbox::Fcgi::supports(method))
        throw_exception("InvalidParameter", "The management tool’s endpoint has no method “[_1]”.", {str(method)},
                        {{"name", "method"}, {"value", str(method)}});
    auto& api = _wp_fcgi();
    // Back to the object's own instance however the call ends.
    struct Restore {
        Overdesk::Quillbox::Fcgi& api;
        std::int64_t id;
        // Runs on return and on a throw from the request or from the check below it. The old id
        // has to be captured before it is set to 0: a client at 7 goes to 0 for the request and
        // back to 7.
        ~Restore() { api.set_instance_id(id); }
    } restore{api, api.instance_id()};
    api.set_instance_id(0);
    auto r = api.request(method, url, data);
    // Only failures reported by the application arrive here; transport failures have already been
    // thrown by request().
    if (!r.is_success())
        throw_raw("Orvane::Exception", fmt::format("The request “{}” failed: {}", r.uri(), r.error()));
    return r.data();
}

Json Base::_do_fcgi_get_without_instance_id(std::string_view url, const Json& query) {
    // The data becomes the query string for GET; the null default sends none.
    return _do_fcgi_method_without_instance_id("GET", url, query);
}

Json Base::_do_fcgi_post_without_instance_id(std::string_view url, const Json& data) {
    // The data becomes the JSON body; the default sends an empty object, whereas an explicit null
    // would send an empty body.
    return _do_fcgi_method_without_instance_id("POST", url, data);
}

}  // namespace Orvane::Quillbox::Instance
