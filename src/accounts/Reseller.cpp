#include "accounts/Reseller.hpp"

#include <algorithm>
#include <mutex>

#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/LoadFile.hpp"

namespace Orvane {

namespace Reseller {

namespace {

constexpr char kComment = '#';
// Deleted from every line before it is read: blanks and a carriage return,
// so that "bob: all, list-accts\r" reads as bob with two privileges.
constexpr std::string_view kDeleted = " \t\r";

struct Caches {
    std::map<std::string, Privileges> privs;  // RESELLER_PRIV_CACHE
    std::map<std::string, bool> exists;       // RESELLER_EXISTS_CACHE: false = file unreadable for this user
    bool fully_loaded = false;
};

std::mutex g_mutex;
Caches& caches() {
    static Caches c;
    return c;
}

// One line as both readers see it: the deleted characters gone, then the
// name before the first colon and the privileges after it. Nothing for a
// comment, a line without a colon or with an empty name.
std::optional<std::pair<std::string, Privileges>> parse_line(std::string_view raw) {
    std::string line;
    for (char c : raw)
        if (kDeleted.find(c) == std::string_view::npos) line.push_back(c);
    if (line.empty() || line.front() == kComment) return std::nullopt;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    Privileges privs;
    for (std::string& p : Orvane::Text::split(std::string_view(line).substr(colon + 1), ',', Orvane::Text::KeepEmpty::Yes))
        if (!p.empty()) privs.insert(std::move(p));
    return std::make_pair(line.substr(0, colon), std::move(privs));
}

// The resellers file's lines; nothing when it is missing. Other failures throw.
std::optional<std::vector<std::string>> file_lines() {
    std::optional<std::string> text = Orvane::LoadFile::load_if_exists(Orvane::ConfigFiles::RESELLERS_FILE());
    if (!text) return std::nullopt;
    return Orvane::Text::split(*text, '\n');
}

// Reads the user's line into the caches. Called with the lock held.
void load_one_reseller(Caches& c, const std::string& user) {
    std::optional<std::vector<std::string>> lines;
    try {
        lines = file_lines();
    } catch (const Orvane::Exception& e) {
        Orvane::Debug::log_warn(e.to_en_string());
        c.exists[user] = false;
        return;
    }
    if (!lines) return;
    for (const std::string& raw : *lines) {
        auto parsed = parse_line(raw);
        if (!parsed || parsed->first != user) continue;
        c.privs[user] = std::move(parsed->second);
        c.exists[user] = true;
        return;
    }
}

}  // namespace

const std::vector<std::string>& administrative_names() {
    static const std::vector<std::string> names{"root", "orvane", "orvaneadmin"};
    return names;
}

bool hasresellerpriv(std::optional<std::string_view> reseller, std::optional<std::string_view> privilege) {
    if (!reseller || reseller->empty() || !privilege || privilege->empty()) return false;
    if (*reseller == SUPERUSER) return true;
    std::lock_guard lock(g_mutex);
    Caches& c = caches();
    const std::string user(*reseller);
    if (auto e = c.exists.find(user); e != c.exists.end() && !e->second) return false;
    if (!c.privs.count(user)) load_one_reseller(c, user);
    auto it = c.privs.find(user);
    if (it == c.privs.end()) return false;
    return it->second.count("all") || it->second.count(std::string(*privilege));
}

Privileges get_one_reseller_privs(std::string_view reseller) {
    std::lock_guard lock(g_mutex);
    Caches& c = caches();
    const std::string user(reseller);
    if (!c.privs.count(user) && !c.exists.count(user)) load_one_reseller(c, user);
    auto it = c.privs.find(user);
    return it == c.privs.end() ? Privileges{} : it->second;
}

std::map<std::string, Privileges> getresellersaclhash() {
    std::lock_guard lock(g_mutex);
    Caches& c = caches();
    if (c.fully_loaded) return c.privs;
    c.privs.clear();
    if (auto lines = file_lines()) {
        for (const std::string& raw : *lines)
            if (auto parsed = parse_line(raw)) c.privs.insert(std::move(*parsed));
    }
    c.fully_loaded = true;
    for (const auto& [user, _] : c.privs) c.exists[user] = true;
    return c.privs;
}

std::vector<std::string> getresellerslist() {
    std::vector<std::string> names;
    for (const auto& [user, _] : getresellersaclhash()) names.push_back(user);
    return names;  // the map keeps them sorted
}

void clear_cache() {
    std::lock_guard lock(g_mutex);
    caches() = Caches{};
}

}  // namespace Reseller

bool isreseller(std::optional<std::string_view> user) {
    if (!user || user->empty()) return false;
    const auto& admins = Reseller::administrative_names();
    if (std::find(admins.begin(), admins.end(), *user) != admins.end()) return true;
    std::lock_guard lock(Reseller::g_mutex);
    Reseller::Caches& c = Reseller::caches();
    const std::string name(*user);
    if (c.fully_loaded && !c.privs.count(name)) return false;
    if (!c.privs.count(name) && !c.exists.count(name)) Reseller::load_one_reseller(c, name);
    auto e = c.exists.find(name);
    if (e != c.exists.end() && e->second) return true;
    auto p = c.privs.find(name);
    return p != c.privs.end() && !p->second.empty();
}

}  // namespace Orvane

namespace Overdesk::Resellers::Check {

bool is_reseller(std::string_view user) {
    if (user.empty()) Orvane::throw_exception("MissingParameter", {{"name", "user"}});
    std::optional<std::string> text = Orvane::LoadFile::load_if_exists(Orvane::ConfigFiles::RESELLERS_FILE());
    if (!text) return false;
    const Orvane::Regex line("(?m)^" + Orvane::Regex::quote(user) + "[ \\t]*:");
    return line.matches(*text);
}

}  // namespace Overdesk::Resellers::Check
