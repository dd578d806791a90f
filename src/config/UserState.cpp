/*
 * Keeps the process-wide state of the current login and answers questions from it. initov settles
 * the user, finds the passwd entry and home directory, loads the account record, repairs its
 * limits, features and theme, and stores it in state().OVDATA. hasfeature relies on that record
 * and on rootlogin, so initov has to run first. The configuration, home directory, reseller
 * answers and error texts live in function-local statics beside the state, and clear_state resets
 * them all together.
 */
#include "config/UserState.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "accounts/PwCache.hpp"
#include "accounts/Reseller.hpp"
#include "config/Conf.hpp"
#include "config/Features.hpp"
#include "config/LoadOvConf.hpp"
#include "config/LoadOvUserFile.hpp"
#include "config/Themes.hpp"
#include "core/App.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "locale/Locale.hpp"
#include "os/Hostname.hpp"

namespace Orvane {
namespace {

// An unset variable and an empty one look the same to callers, who test only for empty.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool is_root_login(std::string_view user) {
    return std::ranges::find(ROOT_LOGINS, user) != std::end(ROOT_LOGINS);
}

// HTTP_HOST without its port ("[::1]:2083" keeps the brackets' address).
std::string host_without_port(std::string host) {
    // An address with no closing bracket is returned as it came.
    if (host.starts_with("[")) {
        auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    // A single colon marks a port, so "example.com:2083" becomes "example.com", while a bare "::1"
    // has more than one and is left whole.
    if (auto colon = host.find(':'); colon != std::string::npos && host.find(':', colon + 1) == std::string::npos)
        host.erase(colon);
    return host;
}

// Filled by position, so the members of UserData must keep this order.
UserData from_record(const PwCache::PwRecord& r) {
    return UserData{r.name, r.password, r.uid, r.gid, r.gecos, r.dir, r.shell};
}

// Serves only to pick which default theme replaces one that can't be used.
bool is_mail_only_theme(std::string_view theme) {
    return theme == MAIL_ONLY_THEME || theme.ends_with("mail");
}

std::string default_theme_for_app() {
    return App::is_webmail() ? Themes::Get::webmail_default_theme() : Themes::Get::orvane_default_theme();
}

bool shipped(std::string_view theme) {
    auto list = Themes::Get::get_list();
    return std::ranges::find(list, theme) != list.end();
}

// dir belongs to the effective uid stored beside it; an unset euid means that nothing is cached
// yet.
struct HomeCache {
    std::optional<uid_t> euid;
    std::string dir;
};
HomeCache& home_cache() {
    static HomeCache cache;
    return cache;
}

// Keyed by user name, so a change of user needs no reset, but an answer once stored stays until
// clear_state.
std::map<std::string, bool>& reseller_cache() {
    static std::map<std::string, bool> cache;
    return cache;
}

}  // namespace

std::map<std::string, std::string>& OVERROR() {
    static std::map<std::string, std::string> errors;
    return errors;
}

UserState& state() {
    static UserState s;
    return s;
}

// ---- CONF ----

const Json& ConfMap::map() {
    // A private copy, once made, hides the shared configuration. The shared one is loaded on first
    // use, and tried again on the next call if the load gave nothing.
    if (own_) return *own_;
    if (!shared_) shared_ = Config::LoadOvConf::loadovconf_not_copy();
    static const Json empty = Json::object();
    return shared_ ? *shared_ : empty;
}

Json& ConfMap::own() {
    // Copied on the first change, so set and erase do not alter the shared configuration.
    if (!own_) own_ = map();
    return *own_;
}

// A missing key and an empty value both give an empty string; contains tells them apart.
std::string ConfMap::get(std::string_view key) {
    const Json& m = map();
    auto it = m.find(std::string(key));
    return it == m.end() ? std::string() : Text::to_text(*it);
}

bool ConfMap::contains(std::string_view key) { return map().contains(std::string(key)); }
void ConfMap::set(const std::string& key, std::string value) { own()[key] = std::move(value); }
void ConfMap::erase(std::string_view key) { own().erase(std::string(key)); }
// Leaves an empty private map in place, so the shared values stay hidden, whereas reset drops both
// and the next read loads the configuration again.
void ConfMap::clear() { own_ = Json::object(); }
void ConfMap::reset() {
    own_.reset();
    shared_.reset();
}

ConfMap& CONF() {
    static ConfMap conf;
    return conf;
}

// ---- who ----

std::string current_username() {
    if (!state().user.empty()) return state().user;
    return PwCache::getusername(::geteuid()).value_or("");
}

std::string homedir() {
    HomeCache& c = home_cache();
    uid_t euid = ::geteuid();
    // Looked up again whenever the effective uid changes, so a process that switches users does
    // not keep the earlier home directory.
    if (!c.euid || *c.euid != euid) {
        // Set before the lookup, so a failed one is remembered as an empty directory and not
        // repeated for the same uid.
        c.euid = euid;
        c.dir = PwCache::gethomedir(std::to_string(euid)).value_or("");
    }
    return c.dir;
}

// Holds only while the effective uid stays what it is now; after a switch, homedir looks the
// directory up itself.
void set_homedir(std::string dir) { home_cache() = HomeCache{::geteuid(), std::move(dir)}; }

bool isreseller() {
    const std::string user = current_username();
    auto it = reseller_cache().find(user);
    // The qualified call with an argument is the overload that does the lookup, not a recursion;
    // it runs once per user name.
    if (it == reseller_cache().end()) it = reseller_cache().emplace(user, Orvane::isreseller(user)).first;
    return it->second;
}

std::string resolvesymlinks(const std::string& path) {
    std::error_code ec;
    // Resolves links in the part of the path that exists and tidies the rest, so the path need not
    // exist. After an error the path is only normalised as text, with its links left in.
    auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? std::filesystem::absolute(path).lexically_normal().string() : p.string();
}

void loadcookies() { state().Cookies = Cookies::get_cookie_hashref_recache(); }

int set_api_error(std::optional<std::string> error, std::string_view module) {
    // A missing or empty error gets the general text, so an entry is never blank.
    OVERROR()[std::string(module)] = error && !error->empty() ? *error : std::string("An unknown error occurred.");
    return 0;
}

// The environment variables USER and HOME, which initov sets, are not restored.
void clear_state() {
    state() = UserState{};
    CONF().reset();
    home_cache() = HomeCache{};
    reseller_cache().clear();
    OVERROR().clear();
}

// ---- initov ----

void initov(std::optional<std::string> given) {
    // The record is built in a local and moved into OVDATA at the very end. An exception on the
    // way therefore leaves the earlier OVDATA in place, although user, authuser and other fields
    // may already have changed.
    UserState& s = state();
    s.NEEDSREMOTEPASS = false;
    s.OVCACHE = Json::object();
    if (App::appname().empty()) App::set_appname(DEFAULT_APPNAME);

    const std::string remote_user = env("REMOTE_USER");
    // The two names are chosen the opposite way round: with REMOTE_USER "root" and "alice" given,
    // authuser is "root" and user is "alice".
    s.authuser = !remote_user.empty() ? remote_user : given.value_or("");
    if (given && !given->empty()) s.user = *given;
    else if (s.user.empty()) s.user = remote_user;
    s.httphost = host_without_port(env("HTTP_HOST"));

    // Who: by name when there is a valid one, else the effective user.
    std::optional<PwCache::PwRecord> pw;
    if (Config::LoadOvUserFile::is_valid_user_name(s.user)) pw = PwCache::getpwnam(s.user);
    else pw = PwCache::getpwuid(::geteuid());
    // A valid name without a passwd entry ends here; it does not fall back to the effective user.
    if (!pw) throw_exception("UserNotFound", Json{{"name", s.user}});
    s.USERDATA = from_record(*pw);
    if (s.user.empty()) s.user = pw->name;
    // Under another uid than the account's, home becomes that of the running user, while the other
    // fields still describe the account.
    if (pw->uid != ::geteuid())
        if (auto mine = PwCache::getpwuid(::geteuid())) s.USERDATA.home = mine->dir;
    ::setenv("USER", s.user.c_str(), 1);

    s.rootlogin = is_root_login(s.user);
    const std::string home = s.rootlogin ? Conf::product_base_dir() : s.USERDATA.home;
    set_homedir(home);
    ::setenv("HOME", home.c_str(), 1);
    s.abshomedir = resolvesymlinks(home);

    const bool reseller = isreseller();
    Json data = Json::object();
    // Root logins load no record, and a reseller may lack one. data is then empty and the blocks
    // below that need a record are skipped.
    if (!s.rootlogin) {
        data = Config::LoadOvUserFile::load(s.user).data();
        if (data.empty() && !reseller)
            throw_exception("UserNotFound", "The account “[_1]” has no configuration.", {s.user},
                            Json{{"name", s.user}});
    }

    if (!data.empty()) {
        const std::string bw = Text::to_text(data.value("BWLIMIT", Json()));
        // Both a blank limit and the "unlimited" value are stored as "0", so later code has one
        // form to test.
        if (bw.empty() || bw == BWLIMIT_UNLIMITED) data["BWLIMIT"] = "0";
        const std::string teams = Text::to_text(data.value("MAX_TEAM_USERS", Json()));
        // "5" is kept, "-1" or "5 users" is replaced. Empty text needs its own test because all_of
        // is true for it.
        if (teams.empty() || !std::ranges::all_of(teams, [](char c) { return c >= '0' && c <= '9'; }))
            data["MAX_TEAM_USERS"] = std::string(MAX_TEAM_USERS_WITH_ROLES);
        // Has to come before DNS is copied from DOMAIN, so that both name the host.
        if (s.user == SYSTEM_USER)
            if (auto host = Hostname::gethostname()) data["DOMAIN"] = *host;
        if (data.contains("DOMAIN")) data["DNS"] = data["DOMAIN"];
    }
    // The main domain comes first and repeats are dropped: DOMAIN "a.example" with DOMAINS
    // ["b.example", "a.example"] gives a.example, b.example.
    s.DOMAINS.clear();
    if (auto main = Text::to_text(data.value("DOMAIN", Json())); !main.empty()) s.DOMAINS.push_back(main);
    if (auto it = data.find("DOMAINS"); it != data.end() && it->is_array())
        for (const Json& d : *it)
            if (d.is_string() && std::ranges::find(s.DOMAINS, d.get<std::string>()) == s.DOMAINS.end())
                s.DOMAINS.push_back(d.get<std::string>());

    // Features, for every login with a record.
    if (!data.empty()) {
        std::string list = Text::to_text(data.value("FEATURELIST", Json()));
        std::string trimmed = list;
        // A name of nothing but white space is emptied here; the next line then finds no
        // character, npos + 1 wraps to 0, and erasing from 0 in an empty string is valid.
        trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
        trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
        if (trimmed != list) {
            Debug::log_warn(fmt::format("The feature list name “{}” of “{}” has white space around it.", list, s.user));
            data["FEATURELIST"] = trimmed;
        }
        std::optional<Features::Orvane::Team> team;
        if (const std::string t = env("TEAM_USER"); !t.empty()) team = Features::Orvane::Team{s.user, t};
        Json features = Json::object();
        s.FEATURE_CACHE_MTIME = Features::Orvane::augment_hashref_with_features(trimmed, features, team);
        // Features only fill gaps, so a value set in the account's own record wins over the
        // feature list.
        for (auto it = features.begin(); it != features.end(); ++it)
            if (!data.contains(it.key())) data[it.key()] = it.value();
    }

    // The theme: a session theme only when it may be used, and never one
    // that is neither shipped nor usable.
    if (!data.empty()) {
        if (const std::string session = env("OVSESSIONTHEME"); !session.empty() && reseller) {
            if (Themes::Get::is_usable_theme(session)) data["RS"] = session;
            else Debug::log_warn(fmt::format("The session theme “{}” is not usable; it is ignored.", session));
        }
        const std::string rs = Text::to_text(data.value("RS", Json()));
        if (!shipped(rs) && !Themes::Get::is_usable_theme(rs))
            data["RS"] = is_mail_only_theme(rs) ? Themes::Get::webmail_default_theme() : default_theme_for_app();
    }

    // The locale handle's user record: the account's locale keys, the locale
    // the handle would choose when the account names none.
    if (!data.empty()) {
        // Built after the theme was settled, so the RS passed on is the repaired one.
        Json locale_keys = Json::object();
        for (const char* key : {"LOCALE", "LANG", "RS", "LOCALE_LOG_MISSING"})
            if (auto it = data.find(key); it != data.end()) locale_keys[key] = *it;
        if (Text::to_text(locale_keys.value("LOCALE", Json())).empty()) {
            std::optional<std::string> chosen = Orvane::Locale::get_locale_for_user_orvane();
            if (!chosen) chosen = Orvane::Locale::get_server_locale();
            if (chosen) locale_keys["LOCALE"] = *chosen;
        }
        Orvane::Locale::set_user_data(std::move(locale_keys));
    }

    // Read before data is moved away below; without a record both flags are 0.
    s.OVVAR["debug"] = Text::truthy(data.value("DEBUG", Json())) ? 1 : 0;
    s.OVVAR["featuredebug"] = Text::truthy(data.value("FEATUREDEBUG", Json())) ? 1 : 0;
    s.OVDATA = std::move(data);
}

// ---- features ----

bool hasfeature(std::string_view feature) {
    // Nothing is granted under no name.
    if (feature.empty()) return false;
    // The alias is granted when at least one of its features is. The recursion ends only as long
    // as ALIAS_OF does not contain ALIAS_FEATURE.
    if (feature == ALIAS_FEATURE)
        return std::ranges::any_of(ALIAS_OF, [](std::string_view f) { return hasfeature(f); });
    if (feature != UNCUSTOMISABLE_FEATURE) {
        // These two answers come before any look at the user: an unavailable feature is refused
        // even to root, and an always-on one is granted even without a record.
        if (!Features::Custom::is_available(feature)) return false;
        if (Features::Custom::is_always_on(feature)) return true;
    }
    // Root has no record to consult, so a fixed list decides.
    if (state().rootlogin) return std::ranges::find(ROOT_FEATURES, feature) != std::end(ROOT_FEATURES);
    // Covers a reseller without a record as well as a call before initov.
    if (state().OVDATA.empty()) return false;
    return Features::Utils::ovuser_data_has_feature(state().OVDATA, feature);
}

}  // namespace Orvane
