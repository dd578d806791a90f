/*
 * Turns user, file and domain names into paths below the web data root and answers questions about
 * an account's domains from the records there. load_userdata checks the names, swaps an add-on
 * domain for the subdomain that serves it and reads through read_record. load_userdata_main then
 * supplies missing lists and maps, which the query functions index without further tests. Loading
 * errors reach the caller, except in is_parked_domain, is_addon_domain and get_domain_type, which
 * log them and answer as if nothing was found. Records are cached in CachedDataStore, and the two
 * clear functions drop entries from it by path.
 */
#include "config/UserData.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "config/ConfigFiles.hpp"
#include "config/LoadOvUserFile.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "files/UniqueFd.hpp"
#include "files/Dir.hpp"
#include "files/store/CachedDataStore.hpp"

namespace Orvane::Config::userdata::Constants {
std::string USERDATA_DIR() { return ConfigFiles::userdata_dir(); }
}  // namespace Orvane::Config::userdata::Constants

namespace Orvane::Config::userdata::Load {
namespace {

namespace K = Constants;

// The name has to remain one path component: a slash would lead into another directory, and a NUL
// would cut the path short once it is passed on as a C string.
bool plain_name(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The error carries both names joined as "user/file", so the message and its data do not tell
// which of the two was refused.
void check_names(std::string_view user, std::string_view file) {
    if (!LoadOvUserFile::is_valid_user_name(user) || !plain_name(file))
        throw_exception("InvalidParameter", "The web data file “[_2]” of the user “[_1]” is not a valid name.",
                        {std::string(user), std::string(file)},
                        Json{{"name", "file"}, {"value", std::string(user) + "/" + std::string(file)}});
}

// Lowers ASCII letters only, whatever the process locale is; other bytes, such as those of UTF-8
// sequences, pass through unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Only joins the parts, so names must have been checked before the result is used to open a file.
std::string path_of(std::string_view user, std::string_view file) {
    return K::USERDATA_DIR() + "/" + std::string(user) + "/" + std::string(file);
}

// Any stat failure counts as "no file", not just a missing one.
bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The parsed file, through the cached data store (read-only here). A file
// this process may not read is an error; a missing or unusable one is an
// empty record.
Json read_record(std::string_view user, const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO that has no writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // Saved at once, because later calls made while the message is built may change errno.
        int err = errno;
        // A permission problem must not pass for an empty record, or an account with data would
        // look like one without. Other errors, such as ENOENT, or ELOOP for a link, do give the
        // empty record.
        if (err == EACCES || err == EPERM)
            throw_exception("IO::FileOpenError", "The system could not read the web data file “[_1]” of “[_2]”: [_3]",
                            {path, std::string(user), std::strerror(err)}, Json{{"path", path}, {"error", err}});
        return Json::object();
    }
    struct stat st {};
    // Something that opens but is no regular file, a directory for instance, is treated like a
    // missing file.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Json::object();
    Json data;
    try {
        // If this throws, data stays null and the test below turns it into an empty map.
        data = CachedDataStore::fetch_ref(path);
    } catch (const std::exception& e) {
        Debug::log_warn(fmt::format("The web data file “{}” does not parse: {}", path, get_string(e)));
    }
    // A file whose top level is a list or a single value ends up here too, so callers may look up
    // keys without testing the type.
    if (!data.is_object()) data = Json::object();
    return data;
}

// Entries that are not strings are dropped silently, and a value that is not an array gives an
// empty list.
std::vector<std::string> list_of(const Json& v) {
    std::vector<std::string> out;
    if (v.is_array())
        for (const Json& e : v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// The main record, or nullopt (warned) when it can't be loaded.
std::optional<Json> main_or_warn(std::string_view user) {
    // Refused user names arrive as exceptions as well, so they are logged and not passed on to the
    // caller.
    try {
        return load_userdata_main(user);
    } catch (const std::exception& e) {
        Debug::log_warn(get_string(e));
        return std::nullopt;
    }
}

}  // namespace

// A file of its own comes before the add-on lookup. With addon_domains {"shop.example":
// "shop.main.example"} and no file for it, "shop.example_SSL" loses its suffix, is found as
// "shop.example", and "shop.main.example_SSL" is read instead. With skip_addon_domain_check the
// name is used as given.
Json load_userdata(std::string_view user, std::optional<std::string_view> file, bool skip_addon_domain_check) {
    std::string name(file.value_or(K::MAIN_FILE));
    check_names(user, name);
    if (file && name != K::MAIN_FILE && !skip_addon_domain_check && !is_file(path_of(user, name))) {
        const bool ssl = name.ends_with(K::SSL_SUFFIX);
        std::string domain = ssl ? name.substr(0, name.size() - K::SSL_SUFFIX.size()) : name;
        // Read without the additions of load_userdata_main, so addon_domains may be absent or of
        // another type and is tested first.
        Json main = read_record(user, path_of(user, K::MAIN_FILE));
        if (auto it = main.find("addon_domains"); it != main.end() && it->is_object()) {
            if (auto sub = it->find(domain); sub != it->end() && sub->is_string()) {
                name = sub->get<std::string>() + (ssl ? std::string(K::SSL_SUFFIX) : "");
                // The new name comes from the content of a file, so it has to pass the same check
                // before it becomes part of a path.
                check_names(user, name);
            }
        }
    }
    Json data = read_record(user, path_of(user, name));
    if (auto it = data.find("documentroot"); it != data.end() && it->is_string()) {
        // "/home/alice/www//" becomes "/home/alice/www"; the size test keeps a lone "/" from
        // becoming empty.
        std::string root = it->get<std::string>();
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        *it = root;
    }
    return data;
}

// Values of the wrong type are replaced as well as missing ones. The result is therefore not empty
// even for a user without a main file, so empty() can't show whether one exists. main_domain is
// not supplied, which is why callers read it with a default.
Json load_userdata_main(std::string_view user) {
    Json main = load_userdata(user);
    for (const char* list : {"sub_domains", "parked_domains"})
        if (!main.contains(list) || !main[list].is_array()) main[list] = Json::array();
    for (const char* map : {"addon_domains", "quillboxids", "staging_instances"})
        if (!main.contains(map) || !main[map].is_object()) main[map] = Json::object();
    return main;
}

Json load_ssl_domain_userdata(std::string_view user, std::string_view domain, bool skip) {
    return load_userdata(user, std::string(domain) + std::string(K::SSL_SUFFIX), skip);
}

// An empty record is the only sign of failure here, so a file that does not parse or holds an
// empty map throws just like a missing one. The path in the error is that of the requested name,
// even when an add-on domain was looked up under its subdomain.
Json load_userdata_domain_or_die(std::string_view user, std::string_view domain, bool skip) {
    Json d = load_userdata(user, domain, skip);
    if (d.empty())
        throw_exception("IO::FileNotFound", "The user “[_1]” has no web data file “[_2]”.",
                        {std::string(user), std::string(domain)}, Json{{"path", path_of(user, domain)}});
    return d;
}

Json load_ssl_domain_userdata_or_die(std::string_view user, std::string_view domain, bool skip) {
    return load_userdata_domain_or_die(user, std::string(domain) + std::string(K::SSL_SUFFIX), skip);
}

// Maps a domain to the one whose web host serves it: a parked domain gives the main domain, an
// add-on domain its subdomain. An unknown name comes back unchanged, so a result does not prove
// that the user has the domain; nullopt means only that no main domain is recorded. Names are
// compared exactly as given.
std::optional<std::string> get_real_domain(std::string_view user, std::string_view domain,
                                           const std::optional<Json>& given) {
    const Json main = given ? *given : load_userdata_main(user);
    const std::string main_domain = Text::to_text(main.value("main_domain", Json()));
    if (main_domain.empty()) return std::nullopt;
    if (domain == main_domain) return main_domain;
    auto parked = list_of(main.value("parked_domains", Json()));
    if (std::ranges::find(parked, domain) != parked.end()) return main_domain;
    // A map passed in by the caller may not have been through load_userdata_main, hence the tests.
    if (auto it = main.find("addon_domains"); it != main.end() && it->is_object())
        if (auto sub = it->find(std::string(domain)); sub != it->end() && sub->is_string()) return sub->get<std::string>();
    return std::string(domain);
}

std::pair<Json, std::string> load_userdata_real_domain(std::string_view user, std::string_view domain,
                                                       const std::optional<Json>& main) {
    auto real = get_real_domain(user, domain, main);
    if (!real) return {Json::object(), std::string()};
    // The name is already resolved, so the add-on lookup is skipped.
    return {load_userdata(user, *real, true), *real};
}

bool is_parked_domain(std::string_view user, std::string_view domain) {
    auto main = main_or_warn(user);
    if (!main) return false;
    auto parked = list_of((*main)["parked_domains"]);
    return std::ranges::find(parked, lower(domain)) != parked.end();
}

std::optional<std::string> is_addon_domain(std::string_view user, std::string_view domain) {
    auto main = main_or_warn(user);
    if (!main) return std::nullopt;
    // Indexing a const object needs an existing key, which load_userdata_main has made sure of.
    const Json& addons = (*main)["addon_domains"];
    if (auto it = addons.find(lower(domain)); it != addons.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// The order of the tests settles a domain that is listed more than once: main, add-on, parked,
// then subdomain. The name is lowered first, so the stored names have to be in lower case to
// match.
std::optional<std::string> get_domain_type(std::string_view user, std::string_view domain) {
    auto main = main_or_warn(user);
    if (!main) return std::nullopt;
    const std::string d = lower(domain);
    if (Text::to_text((*main).value("main_domain", Json())) == d) return std::string(TYPE_MAIN);
    if ((*main)["addon_domains"].contains(d)) return std::string(TYPE_ADDON);
    auto parked = list_of((*main)["parked_domains"]);
    if (std::ranges::find(parked, d) != parked.end()) return std::string(TYPE_PARKED);
    auto subs = list_of((*main)["sub_domains"]);
    if (std::ranges::find(subs, d) != subs.end()) return std::string(TYPE_SUB);
    Debug::log_warn(fmt::format("The domain “{}” is not one of the user “{}”.", d, user));
    return std::nullopt;
}

// Only the main domain and the subdomains are tried, since parked and add-on domains are served by
// one of their web hosts. A domain counts when its "_SSL" file exists; the file is not read.
std::vector<std::string> get_ssl_domains(std::string_view user) {
    if (!LoadOvUserFile::is_valid_user_name(user))
        throw_exception("InvalidParameter", Json{{"name", "user"}, {"value", std::string(user)}});
    Json main = load_userdata_main(user);
    std::vector<std::string> candidates;
    if (auto m = Text::to_text(main.value("main_domain", Json())); !m.empty()) candidates.push_back(m);
    for (auto& s : list_of(main["sub_domains"])) candidates.push_back(s);
    std::vector<std::string> out;
    // These names come from the main file, so an unfit one is skipped here where check_names would
    // throw.
    for (auto& d : candidates)
        if (plain_name(d) && is_file(path_of(user, d + std::string(K::SSL_SUFFIX)))) out.push_back(d);
    return out;
}

// Builds the path without looking whether the file exists. Empty arguments are reported as missing
// before check_names could call them invalid.
std::string get_userdata_file_for_domain(std::string_view user, std::string_view domain) {
    if (user.empty()) throw_exception("MissingParameter", Json{{"name", "user"}});
    if (domain.empty()) throw_exception("MissingParameter", Json{{"name", "domain"}});
    check_names(user, domain);
    return path_of(user, domain);
}

namespace {
// lstat does not follow links, so a symbolic link throws as "not a plain file" even when it points
// to one. Only ENOENT means "no"; other errors throw, so a failed check is not mistaken for an
// absent domain.
bool exists_as_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw_exception("IO::StatError", Json{{"path", path}, {"error", errno}});
    }
    if (!S_ISREG(st.st_mode))
        throw_exception("InvalidParameter", "The web data file “[_1]” is not a plain file.", {path},
                        Json{{"name", "path"}, {"value", path}});
    return true;
}
}  // namespace

// Looks for a file of that name, not at the domain lists, so an add-on domain whose web host is
// stored under its subdomain gives false.
bool user_has_domain(std::string_view user, std::string_view domain) {
    return exists_as_file(get_userdata_file_for_domain(user, domain));
}

bool user_has_ssl_domain(std::string_view user, std::string_view domain) {
    return exists_as_file(get_userdata_file_for_domain(user, std::string(domain) + std::string(K::SSL_SUFFIX)));
}

// The temporary record lives until list_of has copied the strings out of it.
std::vector<std::string> get_subdomains(std::string_view user) { return list_of(load_userdata_main(user)["sub_domains"]); }
std::vector<std::string> get_parked_domains(std::string_view user) {
    return list_of(load_userdata_main(user)["parked_domains"]);
}
std::vector<std::string> get_addon_domains(std::string_view user) {
    // Kept in a variable because the loop over items() refers to it; a temporary could be gone
    // before the first pass.
    const Json main = load_userdata_main(user);
    std::vector<std::string> out;
    for (auto& [k, v] : main["addon_domains"].items()) out.push_back(k);
    return out;
}

// Nothing removes duplicates: a domain that stands in two lists is returned twice.
std::vector<std::string> get_all_domains_for_user(std::string_view user) {
    Json main = load_userdata_main(user);
    std::vector<std::string> out;
    if (auto m = Text::to_text(main.value("main_domain", Json())); !m.empty()) out.push_back(m);
    for (auto& d : list_of(main["sub_domains"])) out.push_back(d);
    for (auto& d : list_of(main["parked_domains"])) out.push_back(d);
    for (auto& [k, v] : main["addon_domains"].items()) out.push_back(k);
    return out;
}

bool user_exists(std::string_view user) {
    // The main file's name merely fills the second argument, which always passes; the user name is
    // what is being checked.
    check_names(user, K::MAIN_FILE);
    const std::string dir = K::USERDATA_DIR() + "/" + std::string(user);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw_exception("IO::StatError", Json{{"path", dir}, {"error", errno}});
    }
    if (!S_ISDIR(st.st_mode))
        throw_exception("InvalidParameter", "The web data directory “[_1]” is not a directory.", {dir},
                        Json{{"name", "path"}, {"value", dir}});
    return true;
}

// Works from the names now in the directory. A listing that throws an Exception or yields nothing
// clears nothing, and the caller is not told.
void clear_memory_cache_for_user(std::string_view user) {
    const std::string dir = K::USERDATA_DIR() + "/" + std::string(user);
    std::optional<std::vector<std::string>> names;
    try {
        names = FileUtils::Dir::get_directory_nodes_if_exists(dir);
    } catch (const Exception&) {
    }
    if (names)
        for (const std::string& name : *names) CachedDataStore::clear_one_cache(dir + "/" + name);
}

void clear_memory_cache_for_user_vhost(std::string_view user, std::string_view vhost) {
    CachedDataStore::clear_one_cache(path_of(user, vhost));
    CachedDataStore::clear_one_cache(path_of(user, std::string(vhost) + std::string(K::SSL_SUFFIX)));
}

// Ids are compared in their text form; if two domains share one, the first in the map's order is
// returned.
std::optional<std::string> get_domain_for_quillboxid(std::string_view user, std::string_view id) {
    const Json main = load_userdata_main(user);
    for (auto& [domain, v] : main["quillboxids"].items())
        if (Text::to_text(v) == id) return domain;
    return std::nullopt;
}

std::string get_quillboxid_for_domain(std::string_view user, std::string_view domain) {
    // A copy of the inner map, so that the iterator below stays valid once the loaded record is
    // gone.
    Json ids = load_userdata_main(user)["quillboxids"];
    auto it = ids.find(std::string(domain));
    return it == ids.end() ? std::string("0") : Text::to_text(*it);
}

std::vector<std::string> get_all_quillboxids_for_user(std::string_view user) {
    const Json main = load_userdata_main(user);
    std::vector<std::string> out;
    for (auto& [domain, v] : main["quillboxids"].items()) out.push_back(Text::to_text(v));
    // Sorted as text, so "10" comes before "9"; equal ids are all kept.
    std::ranges::sort(out);
    return out;
}

std::vector<Website> get_all_quillbox_websites_for_user(std::string_view user) {
    Json main = load_userdata_main(user);
    std::vector<Website> out;
    for (auto& [domain, v] : main["quillboxids"].items())
        out.push_back({domain, Text::to_text(v), main["staging_instances"].contains(domain)});
    // Ids are ordered as text here too, and websites with equal ids come in no particular order.
    std::ranges::sort(out, [](const Website& a, const Website& b) { return a.id < b.id; });
    return out;
}

}  // namespace Orvane::Config::userdata::Load
