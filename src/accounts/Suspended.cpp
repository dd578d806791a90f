#include "accounts/Suspended.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "accounts/PwCache.hpp"
#include "config/ConfigFiles.hpp"
#include "config/LoadOvUserFile.hpp"
#include "config/LoadUserDomains.hpp"
#include "core/Logger.hpp"
#include "files/Autodie.hpp"
#include "files/Dir.hpp"
#include "files/LoadFile.hpp"
#include "files/UniqueFd.hpp"
#include "util/FilesystemNodeName.hpp"

namespace Overdesk::Accounts::Suspended {

namespace PC = Orvane::PwCache;
namespace LU = Orvane::Config::LoadOvUserFile;
using Orvane::Debug::log_warn;

bool is_suspension_marked(std::string_view password) {
    return password.starts_with(PASSWORD_PREFIX_MARKER) || password.find(PASSWORD_MARKER) != std::string_view::npos;
}

std::set<std::string> suspended_users() {
    std::set<std::string> out;
    auto names = Orvane::FileUtils::Dir::get_directory_nodes_if_exists(Orvane::ConfigFiles::SUSPENDED_DIR());
    if (!names) return out;
    for (auto& name : *names) {
        if (name.empty() || name.front() == '.' || name.ends_with(LOCK_SUFFIX)) continue;
        out.insert(std::move(name));
    }
    return out;
}

bool is_locked(std::string_view user) {
    if (!Orvane::Validate::FilesystemNodeName::is_valid(user) || user.front() == '.') return false;
    return Orvane::Autodie::exists(Orvane::ConfigFiles::SUSPENDED_DIR() + "/" + std::string(user) +
                                   std::string(LOCK_SUFFIX));
}

namespace {

// The directory's names, or nothing (logged unless missing).
std::optional<std::vector<std::string>> list_dir(const std::string& dir) {
    try {
        return Orvane::FileUtils::Dir::get_directory_nodes_if_exists(dir);
    } catch (const std::exception& e) {
        log_warn("The directory “" + dir + "” could not be listed: " + e.what());
        return std::nullopt;
    }
}

std::set<std::string> valid_users(const CheckUsers& check) {
    std::set<std::string> out;
    if (auto* one = std::get_if<std::string>(&check)) {
        if (!one->empty()) out.insert(*one);
        return out;
    }
    if (auto* some = std::get_if<std::set<std::string>>(&check); some && !some->empty()) return *some;
    auto owners = Orvane::Config::LoadUserDomains::loadtrueuserdomains(nullptr, false, true);
    if (!owners) {
        log_warn("The account list “" + Orvane::ConfigFiles::TRUEUSERDOMAINS_FILE() + "” could not be loaded.");
        return out;
    }
    for (auto& [domain, owner] : owners->items())
        if (owner.is_string()) out.insert(owner.get<std::string>());
    return out;
}

// The password records of the users, with their shadow hashes where this
// caller may read them.
std::vector<PC::PwRecord> records_of(const CheckUsers& check, const std::set<std::string>& users) {
    std::vector<PC::PwRecord> out;
    if (std::holds_alternative<std::string>(check)) {
        if (!users.empty())
            if (auto pw = PC::getpwnam(*users.begin())) out.push_back(std::move(*pw));
        return out;
    }
    if (users.empty()) return out;
    try {
        if (PC::Build::pwcache_is_initted() != 2) {
            PC::Helpers::no_uid_cache();
            PC::Build::init_pwcache();
        }
        for (auto& pw : PC::Build::fetch_pwcache())
            if (users.count(pw.name)) out.push_back(std::move(pw));
    } catch (const std::exception& e) {
        log_warn(std::string("The user database could not be read: ") + e.what());
    }
    return out;
}

struct ReasonFile {
    std::optional<std::string> text;
    long long mtime = 0;
};

ReasonFile read_reason(const std::string& path) {
    ReasonFile out;
    Orvane::UniqueFd fd(Orvane::retry_eintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK); }));
    struct stat st {};
    int err = 0;
    if (!fd || ::fstat(fd.get(), &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;  // a link, a pipe or a directory holds no reason
    if (err != 0) {
        log_warn("The suspension file “" + path + "” could not be opened: " + std::strerror(err));
        return out;
    }
    try {
        std::string text;
        Orvane::LoadFile::ReadFast::read_all_fast(fd.get(), text);
        out.text = text.empty() ? std::string(DEFAULT_REASON) : std::move(text);
        out.mtime = static_cast<long long>(st.st_mtim.tv_sec);
    } catch (const std::exception& e) {
        log_warn("The suspension file “" + path + "” could not be read: " + e.what());
    }
    return out;
}

long long suspendtime_of(const std::string& user, const Options& options) {
    Orvane::Config::OvUser::Object record;
    if (options.ovuser_data_by_user) {
        auto it = options.ovuser_data_by_user->find(user);
        if (it != options.ovuser_data_by_user->end()) record = it->second;
        else record = (*options.ovuser_data_by_user)[user] = LU::load(user, {.quiet = true});
    } else {
        record = LU::load(user, {.quiet = true});
    }
    std::string t = record.get("SUSPENDTIME");
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18) return 0;
    return std::stoll(t);
}

}  // namespace

void get_bandwidth_suspended_users(std::map<std::string, int>& suspended, std::map<std::string, std::string>& reasons,
                                   const std::set<std::string>& valid) {
    auto names = list_dir(Orvane::ConfigFiles::BANDWIDTH_DIR());
    if (!names) return;
    for (const auto& name : *names) {
        if (name.empty() || name.front() == '.' || !valid.count(name)) continue;
        suspended[name] = 1;
        reasons.emplace(name, std::string(BANDWIDTH_REASON));
    }
}

List getsuspendedlist(const Options& options) {
    List list;
    std::set<std::string> users = valid_users(options.check_users);
    for (const auto& pw : records_of(options.check_users, users))
        if (is_suspension_marked(pw.password)) list.suspended[pw.name] = 1;
    if (options.include_bandwidth_limited_users) get_bandwidth_suspended_users(list.suspended, list.reason, users);

    const std::string dir = Orvane::ConfigFiles::SUSPENDED_DIR();
    std::optional<std::set<std::string>> listed;
    for (const auto& [user, one] : list.suspended) {
        if (list.reason.count(user)) continue;
        if (!listed) {
            listed.emplace();
            if (auto names = list_dir(dir)) listed->insert(names->begin(), names->end());
        }
        if (listed->count(user)) {
            ReasonFile f = read_reason(dir + "/" + user);
            if (f.text) {
                list.reason[user] = std::move(*f.text);
                if (options.fetchtime) list.time[user] = f.mtime;
            }
        }
        list.reason.emplace(user, std::string(DEFAULT_REASON));
    }
    for (const auto& [user, one] : list.suspended) {
        if (options.fetchtime && !list.time.count(user)) list.time[user] = suspendtime_of(user, options);
        list.locked[user] = is_locked(user) ? 1 : 0;
    }
    return list;
}

}  // namespace Overdesk::Accounts::Suspended
