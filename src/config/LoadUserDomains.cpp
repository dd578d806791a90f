#include "config/LoadUserDomains.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "accounts/Suspended.hpp"
#include "config/ConfigFiles.hpp"
#include "config/LoadConfig.hpp"
#include "config/ServerType.hpp"
#include "core/Exception.hpp"
#include "files/Autodie.hpp"
#include "files/LoadFile.hpp"

namespace Orvane::Config::LoadUserDomains {
namespace {

namespace LC = Orvane::Config::LoadConfig;

LC::Options map_options() {
    LC::Options o;
    o.delimiter = std::string(DELIMITER);
    o.comment = std::string(LC::DEFAULT_COMMENT);
    o.allow_undef_values = true;
    return o;
}

// A missing file is no accounts; any other failure is nullopt, logged by
// the loader.
std::optional<Json> load_map(const std::string& file, Json* conf_ref, const LC::Options& options) {
    Json scratch = Json::object();
    Json& conf = conf_ref ? *conf_ref : scratch;
    if (!conf.is_object()) conf = Json::object();
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return conf;
    if (!LC::loadConfig_into(file, conf, options)) return std::nullopt;
    return conf;
}

long long count_file(const std::string& file) {
    if (!Autodie::exists(file)) return 0;
    return Count::count_lines(LoadFile::load(file));
}

}  // namespace

std::optional<Json> loaduserdomains(Json* conf_ref, bool reverse, bool usearr) {
    LC::Options o = map_options();
    o.use_reverse = !reverse;
    o.use_hash_of_arr_refs = usearr;
    o.skip_keys = Json::array({std::string(NO_ACCOUNT_DOMAIN), std::string(NO_ACCOUNT_OWNER)});
    return load_map(ConfigFiles::USERDOMAINS_FILE(), conf_ref, o);
}

std::optional<Json> loadtrueuserdomains(Json* conf_ref, bool reverse, bool ignore_limit) {
    LC::Options o = map_options();
    if (!ignore_limit) {
        // An absent record or one without a maximum is no limit: accounts
        // must never drop out of the map because a setting is missing.
        auto max = Orvane::Server::Type::configured_max_users();
        if (max && *max > 0) o.limit = static_cast<size_t>(*max);
    }
    return load_map(reverse ? ConfigFiles::DOMAINUSERS_FILE() : ConfigFiles::TRUEUSERDOMAINS_FILE(), conf_ref, o);
}

namespace Count {

long long count_lines(std::string_view text) {
    long long n = std::count(text.begin(), text.end(), '\n');
    if (!text.empty() && text.back() != '\n') ++n;
    return n;
}

long long counttrueuserdomains() { return count_file(ConfigFiles::TRUEUSERDOMAINS_FILE()); }

long long countuserdomains() { return std::max(0LL, count_file(ConfigFiles::USERDOMAINS_FILE()) - 1); }

namespace Active {

long long count_active_trueuserdomains() {
    long long total = counttrueuserdomains();
    if (total == 0) return 0;
    std::set<std::string> suspended = Overdesk::Accounts::Suspended::suspended_users();
    long long gone = 0;
    if (!suspended.empty()) {
        auto owners = loadtrueuserdomains(nullptr, false, true);
        if (!owners)
            throw_exception("IO::FileReadError",
                            Json{{"path", ConfigFiles::TRUEUSERDOMAINS_FILE()}, {"error", EIO}});
        // A suspension file of a removed account must not lower the count
        // of the accounts that are there.
        std::set<std::string> present;
        for (const auto& [domain, owner] : owners->items())
            if (owner.is_string()) present.insert(owner.get<std::string>());
        for (const auto& user : suspended) gone += present.count(user);
    }
    return std::max(0LL, total - gone);
}

}  // namespace Active
}  // namespace Count

}  // namespace Orvane::Config::LoadUserDomains
