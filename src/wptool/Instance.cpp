// WordPress instances and staging pairs.
//
// Contents
//   1. Construction checks and the account's instance map
//   2. Identity
//   3. Staging pairs
//
// What reaches the site (command line, endpoint) is in InstanceSite.cpp, so
// that code needing only the account's instance map (the instance count of
// the management tool client) does not pull in either client.
#include "wptool/Instance.hpp"

#include <unistd.h>

#include "accounts/PwCache.hpp"
#include "config/LoadOvUserFile.hpp"
#include "config/UserData.hpp"
#include "core/Exception.hpp"
#include "core/Text.hpp"
#include "process/AccessIds.hpp"
#include "wptool/QuillboxValidation.hpp"

namespace Orvane::Quillbox::Instance {

namespace {

namespace UD = Config::userdata::Load;

std::string str(std::string_view v) { return std::string(v); }

std::optional<std::int64_t> as_id(const Json& v) { return Binaries::Quillbox::Validation::id_of(v); }

// The lookup uses the effective uid, the same one _is_root() tests, so the name belongs to the
// identity the constructor has just judged. A uid without an entry or with an empty name throws,
// so the caller can rely on a non-empty name.
std::string current_user_name() {
    auto pw = PwCache::getpwuid_noshadow(::geteuid());
    if (!pw || pw->name.empty()) throw_exception("MissingParameter", {{"name", "username"}});
    return pw->name;
}

}  // namespace

// ===== 1. Construction checks and the account's instance map =============

Base::Base(Args args) {
    if (args.instance_id != 0) APICommon::Pressduo::validate_instance_id(args.instance_id);
    // username_ has to be settled here, before the id and domain are resolved: both lookups below
    // read the user data of username_.
    if (_is_root()) {
        if (args.username.empty()) throw_exception("MissingParameter", {{"name", "username"}});
        if (!PwCache::getpwnam_noshadow(args.username)) throw_exception("UserNotFound", {{"name", args.username}});
        username_ = std::move(args.username);
    } else {
        std::string me = current_user_name();
        // An empty name passes and stands for the current user; a name that is given must match
        // exactly.
        if (!args.username.empty() && args.username != me)
            throw_exception("Permission", "You may not act for the account “[_1]”.", {args.username},
                            {{"user", args.username}});
        username_ = std::move(me);
    }
    if (args.domain.empty() && args.instance_id == 0)
        throw_exception("MissingParameter", {{"name", "domain, instance_id"}});

    // With both given, the id decides and the domain is only compared. If the map holds
    // shop.example with id 7, then id 7 with blog.example is refused, while id 7 alone sets
    // domain_ to shop.example.
    if (args.instance_id != 0) {
        std::string domain = domain_for_instance_id(args.instance_id);
        if (!args.domain.empty() && domain != args.domain)
            throw_exception("InvalidParameter", "The instance ID “[_1]” does not belong to the domain “[_2]”.",
                            {std::to_string(args.instance_id), args.domain},
                            {{"name", "instance_id"}, {"value", std::to_string(args.instance_id)}});
        domain_ = std::move(domain);
        instance_id_ = args.instance_id;
    } else {
        instance_id_ = instance_id_for_domain(args.domain);
        domain_ = std::move(args.domain);
    }
}

Base::~Base() = default;

// Loaded on first use and never reset, so the returned reference stays valid as long as the object
// and later lookups work on the same snapshot. The constructor already calls this through the map
// lookups.
const Json& Base::_main_userdata() {
    if (!main_userdata_) {
        if (username_.empty()) throw_exception("MissingParameter", {{"name", "username"}});
        main_userdata_ = UD::load_userdata_main(username_);
    }
    return *main_userdata_;
}

const Json& Base::_ov_userfile_data() {
    if (!ov_userfile_data_) ov_userfile_data_ = Config::LoadOvUserFile::load_or_die(username_).data();
    return *ov_userfile_data_;
}

// Gives nullopt alike for a domain that is not in the map, a value that does not read as an id,
// and an id of zero or less. A caller cannot tell these cases apart.
std::optional<std::int64_t> Base::find_instance_id(std::string_view domain) {
    const Json& ids = _main_userdata()["quillboxids"];
    auto it = ids.find(domain);
    if (it == ids.end()) return std::nullopt;
    auto id = as_id(*it);
    if (!id || *id <= 0) return std::nullopt;
    return id;
}

std::string Base::domain_for_instance_id(std::int64_t instance_id) {
    if (instance_id == 0) throw_exception("MissingParameter", {{"name", "instance_id"}});
    // The map is keyed by domain, so finding an id means walking it; the first entry that matches
    // wins. A value that does not read as an id is an empty optional, which never equals a number,
    // and is passed over.
    for (const auto& [domain, value] : _main_userdata()["quillboxids"].items())
        if (as_id(value) == instance_id) return domain;
    throw_exception("InvalidParameter", "The user “[_1]” has no WordPress site with the instance ID “[_2]”.",
                    {username_, std::to_string(instance_id)},
                    {{"name", "instance_id"}, {"value", std::to_string(instance_id)}});
}

// Turns the nullopt of find_instance_id() into an exception, which is why an object built from a
// domain alone always has an id above zero.
std::int64_t Base::instance_id_for_domain(std::string_view domain) {
    if (domain.empty()) throw_exception("MissingParameter", {{"name", "domain"}});
    auto id = find_instance_id(domain);
    if (!id)
        throw_exception("InvalidParameter", "The user “[_1]” has no WordPress site on the domain “[_2]”.",
                        {username_, str(domain)}, {{"name", "domain"}, {"value", str(domain)}});
    return *id;
}

// ===== 2. Identity =====================================================

bool Base::_is_root() { return ::geteuid() == 0; }
bool Base::_is_not_root() { return !_is_root(); }

Json Base::_do_as_user_or_root(const std::function<Json()>& code) {
    // Without root the constructor has made sure that username_ is the current user, so there is
    // no identity to change and the code runs in this process.
    if (_is_not_root()) return code();
    // As root the code runs in a child, so only its returned Json comes back; changes it makes to
    // captured variables or to this object are lost here.
    auto values = AccessIds::do_as_user_with_exception(username_, {}, [&] { return ForkSync::Values{code()}; });
    return values.empty() ? Json() : values.front();
}

// ===== 3. Staging pairs ===================================================

const std::optional<std::string>& Staging::production_domain() {
    // The outer optional tells whether the lookup was done, the inner one what it found. Storing
    // an empty inner value below lets "no production domain" be remembered too, instead of being
    // looked up at each call.
    if (!production_domain_) {
        const Json& pairs = _main_userdata()["staging_instances"];
        auto it = pairs.find(domain());
        std::optional<std::string> value;
        if (it != pairs.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            value = it->get<std::string>();
        production_domain_ = value;
    }
    return *production_domain_;
}

const std::optional<std::string>& Staging::staging_domain() {
    if (!staging_domain_) {
        std::optional<std::string> found;
        // The map runs from staging to production, so this direction needs a search by value. With
        // a.example and b.example both mapped to shop.example, the object for shop.example gets
        // a.example and the loop stops there.
        for (const auto& [staging, production] : _main_userdata()["staging_instances"].items()) {
            if (production.is_string() && production.get_ref<const std::string&>() == domain()) {
                found = staging;
                break;
            }
        }
        staging_domain_ = found;
    }
    return *staging_domain_;
}

// Two maps are involved: the pair comes from `staging_instances`, the id from `quillboxids`. A
// staging domain without a usable id there also gives nullopt, so has_staging_instance() being
// true does not promise an id.
std::optional<std::int64_t> Staging::staging_instance_id() {
    const auto& d = staging_domain();
    return d ? find_instance_id(*d) : std::nullopt;
}

// The same two steps in the other direction, with the same rule: test the result itself before
// using it, not is_staging_instance().
std::optional<std::int64_t> Staging::production_instance_id() {
    const auto& d = production_domain();
    return d ? find_instance_id(*d) : std::nullopt;
}

}  // namespace Orvane::Quillbox::Instance
