// Binary locations.
//
// Contents:
//   1. The tables
//   2. The panel's PHP
//   3. path and its relatives
//   4. The linkers
#include "os/Binaries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "files/Autodie.hpp"
#include "files/Mkdir.hpp"
#include "os/OS.hpp"

namespace Orvane::Binaries {

// ---------------------------------------------------------------------------
// 1. The tables
// ---------------------------------------------------------------------------
namespace {

enum class Dir { Bin, Sbin, UsrBin, UsrSbin };

std::string dir_path(Dir d) {
    switch (d) {
        case Dir::Bin: return Paths::root(Paths::Root::Bin);
        case Dir::Sbin: return Paths::root(Paths::Root::Sbin);
        case Dir::UsrBin: return Paths::under(Paths::Root::Usr, "bin");
        case Dir::UsrSbin: return Paths::under(Paths::Root::Usr, "sbin");
    }
    return {};
}

struct SystemEntry {
    std::string_view name;
    Dir dir;
};

// Where the system tools are on the supported distributions. /bin and /sbin
// hold the tools that have always been there; on merged-/usr systems they
// are the same directories as /usr/bin and /usr/sbin.
constexpr SystemEntry kSystem[] = {
        {"apt-cache", Dir::UsrBin}, {"apt-get", Dir::UsrBin}, {"apt-mark", Dir::UsrBin}, {"awk", Dir::UsrBin},
        {"bash", Dir::Bin}, {"cat", Dir::Bin}, {"chage", Dir::UsrBin}, {"chattr", Dir::UsrBin},
        {"chgrp", Dir::Bin}, {"chmod", Dir::Bin}, {"chown", Dir::Bin}, {"chronyc", Dir::UsrBin},
        {"cp", Dir::Bin}, {"cpio", Dir::UsrBin}, {"crontab", Dir::UsrBin}, {"curl", Dir::UsrBin},
        {"date", Dir::Bin}, {"dd", Dir::Bin}, {"debconf-set-selections", Dir::UsrBin}, {"df", Dir::Bin},
        {"diff", Dir::UsrBin}, {"dig", Dir::UsrBin}, {"dmidecode", Dir::UsrSbin}, {"dnf", Dir::UsrBin},
        {"dpkg", Dir::UsrBin}, {"dpkg-query", Dir::UsrBin}, {"du", Dir::UsrBin}, {"env", Dir::UsrBin},
        {"ethtool", Dir::UsrSbin}, {"file", Dir::UsrBin}, {"find", Dir::UsrBin}, {"flock", Dir::UsrBin},
        {"free", Dir::UsrBin}, {"fuser", Dir::UsrBin}, {"getent", Dir::UsrBin}, {"gpg", Dir::UsrBin},
        {"grep", Dir::Bin}, {"groupadd", Dir::UsrSbin}, {"groupdel", Dir::UsrSbin}, {"groupmod", Dir::UsrSbin},
        {"gunzip", Dir::Bin}, {"gzip", Dir::Bin}, {"host", Dir::UsrBin}, {"hostname", Dir::Bin},
        {"hostnamectl", Dir::UsrBin}, {"id", Dir::UsrBin}, {"ifconfig", Dir::UsrSbin},
        {"install", Dir::UsrBin}, {"ip", Dir::Sbin}, {"ip6tables", Dir::UsrSbin},
        {"ip6tables-save", Dir::UsrSbin}, {"iptables", Dir::UsrSbin}, {"iptables-save", Dir::UsrSbin},
        {"journalctl", Dir::UsrBin}, {"kill", Dir::Bin}, {"killall", Dir::UsrBin}, {"last", Dir::UsrBin},
        {"ldconfig", Dir::Sbin}, {"ldd", Dir::UsrBin}, {"ln", Dir::Bin}, {"locale", Dir::UsrBin},
        {"logger", Dir::UsrBin}, {"ls", Dir::Bin}, {"lsattr", Dir::UsrBin}, {"lsblk", Dir::UsrBin},
        {"lsof", Dir::UsrBin}, {"mailq", Dir::UsrBin}, {"md5sum", Dir::UsrBin}, {"mkdir", Dir::Bin},
        {"mktemp", Dir::Bin}, {"modprobe", Dir::Sbin}, {"mount", Dir::Bin}, {"mv", Dir::Bin},
        {"mysql", Dir::UsrBin}, {"mysqldump", Dir::UsrBin}, {"named-checkconf", Dir::UsrSbin},
        {"named-checkzone", Dir::UsrSbin}, {"netstat", Dir::UsrBin}, {"nft", Dir::UsrSbin},
        {"nproc", Dir::UsrBin}, {"openssl", Dir::UsrBin}, {"passwd", Dir::UsrBin}, {"patch", Dir::UsrBin},
        {"pgrep", Dir::UsrBin}, {"pidof", Dir::UsrBin}, {"ping", Dir::UsrBin}, {"pkill", Dir::UsrBin},
        {"ps", Dir::UsrBin}, {"quota", Dir::UsrBin}, {"quotacheck", Dir::UsrSbin}, {"quotaon", Dir::UsrSbin},
        {"readlink", Dir::Bin}, {"repoquery", Dir::UsrBin}, {"restorecon", Dir::UsrSbin}, {"rm", Dir::Bin},
        {"rmdir", Dir::Bin}, {"rndc", Dir::UsrSbin}, {"rpm", Dir::UsrBin}, {"rsync", Dir::UsrBin},
        {"sed", Dir::Bin}, {"service", Dir::UsrSbin}, {"setfacl", Dir::UsrBin}, {"sh", Dir::Bin},
        {"sha256sum", Dir::UsrBin}, {"sort", Dir::Bin}, {"ss", Dir::UsrBin}, {"stat", Dir::Bin},
        {"strace", Dir::UsrBin}, {"su", Dir::UsrBin}, {"sudo", Dir::UsrBin}, {"swapon", Dir::Sbin},
        {"sysctl", Dir::Sbin}, {"systemctl", Dir::UsrBin}, {"tail", Dir::UsrBin}, {"tar", Dir::Bin},
        {"timedatectl", Dir::UsrBin}, {"touch", Dir::Bin}, {"tune2fs", Dir::Sbin}, {"umount", Dir::Bin},
        {"uname", Dir::Bin}, {"unzip", Dir::UsrBin}, {"uptime", Dir::UsrBin}, {"useradd", Dir::UsrSbin},
        {"userdel", Dir::UsrSbin}, {"usermod", Dir::UsrSbin}, {"wget", Dir::UsrBin}, {"which", Dir::UsrBin},
        {"whoami", Dir::UsrBin}, {"xfs_quota", Dir::UsrSbin}, {"xz", Dir::UsrBin}, {"yum", Dir::UsrBin},
        {"zip", Dir::UsrBin},
};

struct ThirdPartyEntry {
    std::string_view name;
    std::string_view dir;  // below the product root
};

constexpr std::string_view kThirdPartyBin = "3rdparty/bin";
// The panel's own programs: never linked into the 3rdparty bin directory.
constexpr std::string_view kPanelBin = "bin";

constexpr ThirdPartyEntry kThirdParty[] = {
    {"composer", kThirdPartyBin},
    {"wp", kThirdPartyBin},
    {"imapsync", kThirdPartyBin},
    {"ioncube-loader-helper", kThirdPartyBin},
    {"ovpkg", kPanelBin},
    {"ovsqlite", kPanelBin},
    {"node", "3rdparty/node/bin"},
    {"npm", "3rdparty/node/bin"},
    {"npx", "3rdparty/node/bin"},
    {"corepack", "3rdparty/node/bin"},
    {"python3", "3rdparty/python/3/bin"},
    {"pip3", "3rdparty/python/3/bin"},
    {"perl", "3rdparty/perl/bin"},
    {"perldoc", "3rdparty/perl/bin"},
    {"cpan", "3rdparty/perl/bin"},
    {"cpanm", "3rdparty/perl/bin"},
    {"prove", "3rdparty/perl/bin"},
    {"git", "3rdparty/git/bin"},
    {"git-shell", "3rdparty/git/bin"},
    {"git-upload-pack", "3rdparty/git/bin"},
    {"git-receive-pack", "3rdparty/git/bin"},
    {"ruby", "3rdparty/ruby/bin"},
    {"gem", "3rdparty/ruby/bin"},
    {"bundle", "3rdparty/ruby/bin"},
    {"irb", "3rdparty/ruby/bin"},
    {"ffmpeg", "3rdparty/media/bin"},
    {"ffprobe", "3rdparty/media/bin"},
};

// Names whose 3rdparty directory is replaced here; none at present.
constexpr std::array<ThirdPartyEntry, 0> kThirdPartyOverrides{};

constexpr std::string_view kDynamicPhp[] = {"php-config", "phpize", "pecl", "peardev", "php", "phar", "php-cgi", "pear"};
constexpr std::string_view kOptional[] = {"corepack", "irb", "ffmpeg", "ffprobe"};
constexpr std::string_view kIntoSystemBin[] = {"composer", "wp", "git", "node", "npm"};

template <size_t N>
std::vector<std::string> strings(const std::string_view (&items)[N]) {
    return {std::begin(items), std::end(items)};
}

std::optional<std::string> static_thirdparty_dir(std::string_view name) {
    for (const ThirdPartyEntry& e : kThirdPartyOverrides)
        if (e.name == name) return Paths::under(Paths::Root::Product, e.dir);
    for (const ThirdPartyEntry& e : kThirdParty)
        if (e.name == name) return Paths::under(Paths::Root::Product, e.dir);
    return std::nullopt;
}

// The 3rdparty directory of `name`, PHP tools first.
std::optional<std::string> thirdparty_dir(std::string_view name) {
    if (auto d = dynamic_bin_location(name)) return d;
    return static_thirdparty_dir(name);
}

bool is_optional(std::string_view name) { return std::find(std::begin(kOptional), std::end(kOptional), name) != std::end(kOptional); }

}  // namespace

// ---------------------------------------------------------------------------
// 2. The panel's PHP
// ---------------------------------------------------------------------------

std::string get_php_version(bool flat) {
    std::string newest = Paths::under(Paths::Root::Product, "3rdparty/php/84/bin/php");
    std::string version = ::access(newest.c_str(), X_OK) == 0 ? "84" : "83";
    return flat ? version : version.substr(0, 1) + "." + version.substr(1);
}

std::string get_php_3rdparty_dir() {
    return Paths::under(Paths::Root::Product, "3rdparty/php/" + get_php_version(true));
}

std::vector<std::string> dynamic_php_binaries() { return strings(kDynamicPhp); }

std::optional<std::string> dynamic_bin_location(std::string_view name) {
    if (name.empty()) throw_raw("Orvane::Exception", "dynamic_bin_location needs the name of a binary.");
    if (std::find(std::begin(kDynamicPhp), std::end(kDynamicPhp), name) == std::end(kDynamicPhp)) return std::nullopt;
    return get_php_3rdparty_dir() + "/bin";
}

// ---------------------------------------------------------------------------
// 3. path and its relatives
// ---------------------------------------------------------------------------

std::optional<std::string> path(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (auto d = thirdparty_dir(name)) return *d + "/" + std::string(name);
    for (const SystemEntry& e : kSystem)
        if (e.name == name) return dir_path(e.dir) + "/" + std::string(name);
    std::map<std::string, std::string> extra;
    try {
        extra = OS::binary_locations();
    } catch (const std::exception&) {
        // No profile to ask (os-release unreadable): the name is still unknown.
    }
    if (auto it = extra.find(std::string(name)); it != extra.end()) return it->second + "/" + std::string(name);
    throw_raw("Orvane::Exception", "The system does not know where the binary “" + std::string(name) + "” is.");
}

std::optional<std::string> get_prefix(std::string_view name) {
    auto d = thirdparty_dir(name);
    if (!d) return std::nullopt;
    if (d->ends_with("/bin")) d->erase(d->size() - 4);
    return d;
}

std::map<std::string, std::string> thirdparty_binary_locations() {
    std::map<std::string, std::string> out;
    for (const ThirdPartyEntry& e : kThirdParty) out[std::string(e.name)] = *static_thirdparty_dir(e.name);
    for (std::string_view n : kDynamicPhp) out[std::string(n)] = *dynamic_bin_location(n);
    return out;
}

std::map<std::string, std::string> system_binary_locations() {
    std::map<std::string, std::string> out;
    for (const SystemEntry& e : kSystem) out[std::string(e.name)] = dir_path(e.dir);
    return out;
}

std::vector<std::string> optional_binaries() { return strings(kOptional); }
std::vector<std::string> binaries_to_symlink_into_system_bin() { return strings(kIntoSystemBin); }

std::string thirdparty_bin_dir() { return Paths::under(Paths::Root::Product, kThirdPartyBin); }
std::string system_bin_dir() { return Paths::under(Paths::Root::Usr, "local/bin"); }

// ---------------------------------------------------------------------------
// 4. The linkers
// ---------------------------------------------------------------------------

bool& VERBOSE() {
    static bool on = true;
    return on;
}

void LOG(std::string_view message) {
    if (!VERBOSE()) return;
    ErrnoGuard keep;
    std::fprintf(stdout, "[Orvane::Binaries] %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stdout);
}

namespace {

// The target of the link at `path`; nullopt for anything else.
std::optional<std::string> link_target(const std::string& path) {
    try {
        return Autodie::readlink_if_exists(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool symlink_into_3rdparty_bin() {
    const std::string bin = thirdparty_bin_dir();
    const std::string panel_bin = Paths::under(Paths::Root::Product, kPanelBin);
    bool all_made = true;
    try {
        Mkdir::ensure_directory_existence_and_mode(bin, 0755);
    } catch (const std::exception& e) {
        LOG("Cannot create “" + bin + "”: " + get_string(e, true));
        return false;
    }
    for (const auto& [name, dir] : thirdparty_binary_locations()) {
        if (dir == bin || dir == panel_bin) continue;
        const std::string real = dir + "/" + name;
        const std::string link = bin + "/" + name;
        struct stat st {};
        if (::stat(real.c_str(), &st) != 0) {
            if (!is_optional(name)) LOG("The binary “" + real + "” is missing.");
            continue;
        }
        if (::lstat(link.c_str(), &st) == 0) {
            if (link_target(link) == real) continue;
            LOG("Removing “" + link + "”: it does not lead to “" + real + "”.");
            if (::unlink(link.c_str()) != 0) {
                LOG("Cannot remove “" + link + "”: " + std::strerror(errno));
                all_made = false;
                continue;
            }
        }
        if (::symlink(real.c_str(), link.c_str()) != 0) {
            LOG("Cannot link “" + link + "” to “" + real + "”: " + std::strerror(errno));
            all_made = false;
            continue;
        }
        LOG("Linked “" + link + "” to “" + real + "”.");
    }
    return all_made;
}

int symlink_thirdparty_into_system_bin() {
    int made = 0;
    const std::string dir = system_bin_dir();
    for (std::string_view name : kIntoSystemBin) {
        std::string real = *path(name);
        std::string link = dir + "/" + std::string(name);
        struct stat st {};
        if (::lstat(link.c_str(), &st) == 0 || errno != ENOENT) continue;
        if (::access(real.c_str(), X_OK) != 0) continue;
        if (::symlink(real.c_str(), link.c_str()) == 0) {
            LOG("Linked “" + link + "” to “" + real + "”.");
            ++made;
        }
    }
    return made;
}

}  // namespace Orvane::Binaries
