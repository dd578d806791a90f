// The property tables of the profile classes.
//
// Contents:
//   1. The registered names
//   2. Cell builders and the computed properties
//   3. Orvane::OS::Linux
//   4. Orvane::OS::Rhel
//   5. Orvane::OS::Rhel8 and Orvane::OS::Rhel9
//   6. The CloudLinux values and profiles
//   7. The class tree and lookup
#include "os/ProfileTable.hpp"

#include <algorithm>
#include <array>
#include <deque>

#include <fmt/format.h>

#include "core/Exception.hpp"
#include "core/Text.hpp"
#include "os/OS.hpp"

namespace Orvane::OS::Table {

// ---------------------------------------------------------------------------
// 1. The registered names
// ---------------------------------------------------------------------------
namespace {

constexpr std::array<std::string_view, 160> kNames = {
    "CAB_path", "arch", "at_eol", "base_distro", "bin_grub_mkconfig", "binary_locations",
    "binary_sync_source", "can_be_elevated", "can_become_cloudlinux", "can_clean_plugins_repo",
    "can_elevate_to", "check_kernel_version_method", "check_ntpd_pid_method", "check_reboot_method",
    "cron_bin_path", "crypto_policy_needs_sha1", "crypto_policy_os_provides_sha1_module",
    "db_additional_conf_files", "db_disable_auth_socket", "db_mariadb_default_conf_file",
    "db_mariadb_start_file", "db_needs_preseed", "db_package_manager_key_params", "default_gid_min",
    "default_sys_gid_min", "default_sys_uid_min", "default_uid_min", "display_name", "display_name_lite",
    "dns_named_basedir", "dns_named_conf", "dns_named_log", "dns_supported", "eol_advice",
    "etc_shadow_groups", "etc_shadow_perms", "experimental_url", "firewall", "firewall_module",
    "has_cloudlinux_enhanced_quotas", "has_quota_support_for_xfs", "has_tcp_wrappers", "has_wheel_group",
    "iptables_ipv4_savefile", "iptables_ipv6_savefile", "is_apt_based", "is_cloudlinux", "is_experimental",
    "is_rpm_based", "is_supported", "is_systemd", "is_yum_based", "jetbackup_repo_pkg",
    "kernel_package_pattern", "kernel_supports_fs_protected_regular", "known_mariadb_deps",
    "lsof_needs_prlimit", "maillog_path", "mariadb_default_version", "mariadb_incompatible_packages",
    "mariadb_minimum_supported_version", "mariadb_packages", "mariadb_repo_template",
    "mariadb_versions_use_repo_template", "mysql_community_packages", "mysql_dependencies",
    "mysql_incompatible", "mysql_repo_template", "mysql_versions_use_repo_template",
    "nat_server_buffer_connections", "networking", "nftables_config_file", "nobody", "nogroup",
    "openssl_escapes_subjects", "openssl_minimum_supported_version", "outdated_processes_check",
    "outdated_services_check", "ovanalytics_ovos", "ovsc_from_bare_repo_key_url", "ovsc_from_bare_repo_path",
    "ovsc_from_bare_repo_url", "package_ImageMagick_Devel", "package_MySQL_Shell", "package_crond",
    "package_descriptions", "package_manager", "package_manager_module", "package_release_distro_tag",
    "package_repositories", "packages_arch", "packages_for_pressduo", "packages_for_pressduo_plus",
    "packages_required", "packages_supplemental", "packages_supplemental_epel",
    "pam_file_controlling_crypt_algo", "php_els_is_part_of_the_base_os", "plugins_repo_url",
    "postgresql_initdb_commands", "postgresql_minimum_supported_version", "postgresql_packages",
    "postgresql_service_aliases", "prelink_config_path", "pretty_distro", "program_to_apply_kernel_args",
    "quota_packages_conditional", "release_codename", "repo_dir", "repo_suffix", "retry_rpm_cmd_no_tty_hack",
    "rpm_versions_system", "rsync_old_args", "rsyslog_triggered_by_socket", "security_service",
    "service_manager", "setup_tz_method", "ssh_service_name", "ssh_supported_algorithms",
    "stock_kernel_version_regex", "sudoers", "support_needs_minor_at_least_at", "supports_3rdparty_quillbox",
    "supports_hostaccess", "supports_imunify_360", "supports_imunify_av", "supports_imunify_av_plus",
    "supports_inetd", "supports_kernelcare", "supports_kernelcare_free", "supports_letsencrypt_v2",
    "supports_or_can_become_cloudlinux", "supports_orvane_analytics", "supports_orvane_cloud_edition",
    "supports_phpels", "supports_plugins_repo", "supports_postgresql", "supports_syslogd",
    "sysconfig_network", "syslog_service_name", "system_exclude_rules",
    "system_package_providing_interpreter", "systemd_service_name_map", "tuxcare_els_php_install_url",
    "unsupported_db_versions", "user_crontab_dir", "var_named_permissions", "who_wins_if_soft_gt_hard",
    "ws4_conflicting_apache_distro_packages", "ws4_from_bare_repo_path", "ws4_from_bare_repo_url",
    "ws4_from_pkg_reponame", "ws4_from_pkg_url", "ws4_install_bare_repo",
    "ws4_install_from_profile_enforce_packages", "ws4_install_repo_from_package", "ws4_modern_openssl",
    "ws4tooling", "ws4tooling_all", "ws4tooling_dnsonly"
};

constexpr bool sorted_and_unique(const auto& names) {
    for (size_t i = 1; i < names.size(); ++i)
        if (!(names[i - 1] < names[i])) return false;
    return true;
}
static_assert(sorted_and_unique(kNames), "the property names must be sorted bytewise and unique");

}  // namespace

std::span<const std::string_view> property_names() { return kNames; }

bool is_property(std::string_view name) { return std::binary_search(kNames.begin(), kNames.end(), name); }

// ---------------------------------------------------------------------------
// 2. Cell builders and the computed properties
// ---------------------------------------------------------------------------
namespace {

using Cells = std::map<std::string, Cell, std::less<>>;

Cell val(Json j) { return Cell{CellKind::Value, std::move(j), nullptr}; }
Cell none() { return val(nullptr); }
Cell abstract() { return Cell{CellKind::Abstract, nullptr, nullptr}; }
Cell pattern(const char* text) { return Cell{CellKind::Pattern, text, nullptr}; }
Cell computed(Compute f) { return Cell{CellKind::Computed, nullptr, f}; }

Json texts(std::initializer_list<const char*> items) {
    Json list = Json::array();
    for (const char* item : items) list.push_back(item);
    return list;
}
Json texts(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const std::string& item : items) list.push_back(item);
    return list;
}
Json empty_list() { return Json::array(); }
Json empty_map() { return Json::object(); }

std::vector<std::string> strings_of(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list) out.push_back(item.is_string() ? item.get<std::string>() : Text::to_text(item));
    return out;
}

std::string or_placeholder(const Json& v) { return v.is_null() ? std::string("(unknown)") : Text::to_text(v); }
std::string or_placeholder(const std::string& v) { return v.empty() ? std::string("(unknown)") : v; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

int number_of(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (const std::exception&) {
        return 0;
    }
}

Json display_name(const Profile& self, const ProfileClass&) {
    const Info& i = self.info();
    return fmt::format("{} v{}.{}.{}", or_placeholder(self.get("pretty_distro")), or_placeholder(i.major_version),
                       or_placeholder(i.minor_version), or_placeholder(i.build));
}

Json display_name_lite(const Profile& self, const ProfileClass&) {
    return fmt::format("{} {}", lower(self.info().distro), self.info().major_version);
}

Json ovanalytics_ovos(const Profile& self, const ProfileClass&) {
    const Info& i = self.info();
    return fmt::format("{}-{}-{}", upper(i.distro), i.major_version, i.minor_version);
}

Json rhel9_rsync_old_args(const Profile& self, const ProfileClass&) {
    // rsync before 3.2.4 splits remote names on blanks unless told not to.
    return number_of(self.info().minor_version) < 2 ? texts({"--old-args"}) : empty_list();
}

Json rhel9_packages_required(const Profile& self, const ProfileClass& owner) {
    static const std::array<std::string_view, 6> kGone = {"mailx", "nscd", "perl-libwww-perl", "rdate", "telnet",
                                                          "traceroute"};
    std::vector<std::string> kept;
    for (std::string& p : strings_of(self.get_from(*owner.parent, "packages_required")))
        if (std::find(kGone.begin(), kGone.end(), p) == kGone.end()) kept.push_back(std::move(p));
    std::sort(kept.begin(), kept.end());
    for (const char* p : {"s-nail", "chrony", "libnsl", "perl-File-Copy", "python3-dnf"}) kept.push_back(p);
    return texts(kept);
}

Json rhel9_packages_supplemental(const Profile& self, const ProfileClass& owner) {
    std::vector<std::string> list = strings_of(self.get_from(*owner.parent, "packages_supplemental"));
    list.push_back("libxcrypt-compat");
    list.push_back("perl-Sys-Hostname");
    return texts(list);
}

// The parent's list, with `extra` added when `add` holds, sorted.
Json sorted_with(const Profile& self, const ProfileClass& owner, std::string_view property, bool add,
                 std::string_view extra) {
    std::vector<std::string> list = strings_of(self.get_from(*owner.parent, property));
    if (add)
        for (std::string& p : strings_of(self.get(extra))) list.push_back(std::move(p));
    std::sort(list.begin(), list.end());
    return texts(list);
}

Json cloudlinux8_packages_required(const Profile& self, const ProfileClass& owner) {
    return sorted_with(self, owner, "packages_required", server_is_pressduo(), "packages_for_pressduo");
}
Json cloudlinux9_packages_required(const Profile& self, const ProfileClass& owner) {
    return sorted_with(self, owner, "packages_required", server_is_pressduo() && !is_custom_os(),
                       "packages_for_pressduo");
}
Json cloudlinux_packages_supplemental(const Profile& self, const ProfileClass& owner) {
    return sorted_with(self, owner, "packages_supplemental", server_is_pressduo() && !is_custom_os(),
                       "packages_for_pressduo_plus");
}

// ---------------------------------------------------------------------------
// 3. Orvane::OS::Linux: the default of every property
// ---------------------------------------------------------------------------
Cells linux_cells() {
    return {
        {"arch", val("x86_64")},
        {"at_eol", val(0)},
        {"base_distro", abstract()},
        {"bin_grub_mkconfig", val("/usr/sbin/grub2-mkconfig")},
        {"binary_locations", val(empty_map())},
        {"binary_sync_source", abstract()},
        {"can_be_elevated", val(0)},
        {"can_become_cloudlinux", val(0)},
        {"can_clean_plugins_repo", val(0)},
        {"can_elevate_to", val(empty_list())},
        {"check_kernel_version_method", val("boot_kernel")},
        {"check_ntpd_pid_method", val("systemd")},
        {"check_reboot_method", val("kernel_version")},
        {"ovanalytics_ovos", computed(&ovanalytics_ovos)},
        {"ovsc_from_bare_repo_key_url", none()},
        {"ovsc_from_bare_repo_path", none()},
        {"ovsc_from_bare_repo_url", none()},
        {"crypto_policy_needs_sha1", val(0)},
        {"crypto_policy_os_provides_sha1_module", val(0)},
        {"default_gid_min", val(1000)},
        {"default_sys_gid_min", val(201)},
        {"default_sys_uid_min", val(201)},
        {"default_uid_min", val(1000)},
        {"display_name", computed(&display_name)},
        {"display_name_lite", computed(&display_name_lite)},
        {"dns_named_basedir", val("/var/named")},
        {"dns_named_conf", val("/etc/named.conf")},
        {"dns_named_log", val("/var/log/named")},
        {"dns_supported", val(texts({"bind"}))},
        {"ws4_from_bare_repo_path", none()},
        {"ws4_from_bare_repo_url", none()},
        {"ws4_from_pkg_reponame", none()},
        {"ws4_from_pkg_url", none()},
        {"ws4_install_bare_repo", val(0)},
        {"ws4_install_from_profile_enforce_packages", val(0)},
        {"ws4_install_repo_from_package", val(0)},
        {"ws4_modern_openssl", val("ws4-openssl3")},
        {"ws4tooling", abstract()},
        {"ws4tooling_all", val(texts({"ws4-config", "ws4-profiles"}))},
        {"ws4tooling_dnsonly", abstract()},
        {"eol_advice", val("This distribution has reached its end of life: move the server to a supported one.")},
        {"experimental_url", val("https://docs.orvane.example/installation/experimental-distributions")},
        {"has_cloudlinux_enhanced_quotas", val(0)},
        {"has_quota_support_for_xfs", val(1)},
        {"has_tcp_wrappers", val(1)},
        {"iptables_ipv4_savefile", val("/etc/sysconfig/iptables")},
        {"iptables_ipv6_savefile", val("/etc/sysconfig/ip6tables")},
        {"is_cloudlinux", val(0)},
        {"is_experimental", val(0)},
        {"is_supported", val(0)},
        {"is_systemd", val(1)},
        {"kernel_package_pattern", abstract()},
        {"kernel_supports_fs_protected_regular", val(1)},
        {"lsof_needs_prlimit", val(0)},
        {"maillog_path", val("/var/log/maillog")},
        {"mariadb_default_version", val("10.11")},
        {"mariadb_minimum_supported_version", val("10.3")},
        {"mariadb_repo_template", val("[MariaDB###VERSION###]\nname=MariaDB###VERSION###\nbaseurl=https://mirror.orvane.example/mariadb/###VERSION###/linux\nenabled=1\ngpgcheck=1\n")},
        {"mariadb_versions_use_repo_template", abstract()},
        {"mysql_versions_use_repo_template", abstract()},
        {"nat_server_buffer_connections", val(2)},
        {"nftables_config_file", val("/etc/sysconfig/nftables.conf")},
        {"nobody", val("nobody")},
        {"nogroup", val("nobody")},
        {"openssl_escapes_subjects", val(1)},
        {"openssl_minimum_supported_version", val("1.1.1")},
        {"outdated_processes_check", val("lsof")},
        {"outdated_services_check", val("systemd")},
        {"package_MySQL_Shell", val("mysql-shell")},
        {"package_crond", none()},
        {"package_repositories", val(empty_list())},
        {"packages_arch", val("x86_64")},
        {"packages_for_pressduo", val(empty_list())},
        {"packages_supplemental_epel", val(empty_list())},
        {"pam_file_controlling_crypt_algo", none()},
        {"php_els_is_part_of_the_base_os", val(0)},
        {"postgresql_initdb_commands", val(empty_list())},
        {"postgresql_minimum_supported_version", none()},
        {"postgresql_packages", val(empty_list())},
        {"postgresql_service_aliases", val(empty_list())},
        {"prelink_config_path", none()},
        {"pretty_distro", none()},
        {"program_to_apply_kernel_args", none()},
        {"quota_packages_conditional", val(empty_map())},
        {"release_codename", none()},
        {"retry_rpm_cmd_no_tty_hack", val(1)},
        {"rpm_versions_system", val("rhel")},
        {"rsync_old_args", val(empty_list())},
        {"rsyslog_triggered_by_socket", val(0)},
        {"security_service", val("ovbrute")},
        {"service_manager", val("systemd")},
        {"setup_tz_method", val("timedatectl")},
        {"ssh_service_name", val("sshd")},
        {"ssh_supported_algorithms", val(texts({"rsa", "ecdsa", "ed25519"}))},
        {"stock_kernel_version_regex", none()},
        {"support_needs_minor_at_least_at", none()},
        {"supports_3rdparty_quillbox", val(1)},
        {"supports_orvane_analytics", val(1)},
        {"supports_orvane_cloud_edition", val(0)},
        {"supports_hostaccess", val(0)},
        {"supports_imunify_360", val(1)},
        {"supports_imunify_av", val(0)},
        {"supports_imunify_av_plus", val(0)},
        {"supports_inetd", val(0)},
        {"supports_kernelcare", val(0)},
        {"supports_kernelcare_free", val(0)},
        {"supports_letsencrypt_v2", val(1)},
        {"supports_or_can_become_cloudlinux", val(0)},
        {"supports_plugins_repo", val(1)},
        {"supports_postgresql", val(0)},
        {"supports_syslogd", val(0)},
        {"sysconfig_network", val("/etc/sysconfig/network")},
        {"system_exclude_rules", abstract()},
        {"system_package_providing_interpreter", val("perl")},
        {"tuxcare_els_php_install_url", val("https://repo.orvane.example/els/php/install-els-php.sh")},
        {"unsupported_db_versions", val(empty_list())},
        {"var_named_permissions", val(Json{{"ownership", texts({"named", "named"})}, {"mode", 0755}})},
    };
}

// ---------------------------------------------------------------------------
// 4. Orvane::OS::Rhel: the RHEL family
// ---------------------------------------------------------------------------
Cells rhel_cells() {
    return {
        {"CAB_path", val("/etc/pki/tls/certs/ca-bundle.crt")},
        {"base_distro", val("rhel")},
        {"binary_locations", val(empty_map())},
        {"can_become_cloudlinux", val(1)},
        {"ovsc_from_bare_repo_path", val("/etc/yum.repos.d/orvane-ovsc.repo")},
        {"ovsc_from_bare_repo_url", val("https://repo.orvane.example/ovsc/orvane-ovsc.repo")},
        {"cron_bin_path", val("/usr/sbin/crond")},
        {"db_additional_conf_files", val(empty_list())},
        {"db_disable_auth_socket", val(empty_map())},
        {"db_mariadb_default_conf_file", none()},
        {"db_mariadb_start_file", none()},
        {"db_needs_preseed", val(0)},
        {"db_package_manager_key_params", val(empty_map())},
        {"dns_supported", val(texts({"bind", "powerdns"}))},
        {"ws4_conflicting_apache_distro_packages", val(texts({"httpd", "httpd-tools", "mod_ssl"}))},
        {"ws4_from_bare_repo_path", val("/etc/yum.repos.d/ws4.repo")},
        {"ws4_from_bare_repo_url", val("https://repo.orvane.example/ws4/ws4.repo")},
        {"ws4_install_bare_repo", val(1)},
        {"ws4tooling", val(texts({"ws4-config", "ws4-profiles", "ws4-profiles-orvane"}))},
        {"ws4tooling_dnsonly", val(texts({"ws4-config-dnsonly"}))},
        {"etc_shadow_groups", val(texts({"root"}))},
        {"etc_shadow_perms", val(Json::array({0, 128, 384}))},
        {"firewall", val("firewalld")},
        {"firewall_module", val("Orvane::Firewall::Firewalld")},
        {"has_tcp_wrappers", val(0)},
        {"has_wheel_group", val(1)},
        {"is_apt_based", val(0)},
        {"is_rpm_based", val(1)},
        {"is_supported", val(0)},
        {"is_yum_based", val(1)},
        {"jetbackup_repo_pkg", val("https://repo.orvane.example/jetbackup/el8/jetapps-repo-latest.rpm")},
        {"kernel_package_pattern", val("kernel")},
        {"known_mariadb_deps", val(empty_map())},
        {"mariadb_incompatible_packages", val(texts({
            "mysql", "mysql-server", "mysql-client", "mysql-devel", "mysql-libs", "mysql-common", "mysql-embedded",
            "mysql-test", "mysql-bench", "mysql-community", "mysql-community-server", "mysql-community-client",
            "mysql-community-devel", "mysql-community-libs", "mysql-community-common", "mysql-community-embedded",
            "mysql-community-test", "mysql-community-bench", "Percona-Server", "Percona-Server-server",
            "Percona-Server-client", "Percona-Server-devel", "Percona-Server-libs", "Percona-Server-common",
            "Percona-Server-embedded", "Percona-Server-test", "Percona-Server-bench", "percona-server",
            "percona-server-server", "percona-server-client", "percona-server-devel", "percona-server-libs",
            "percona-server-common", "percona-server-embedded", "percona-server-test", "percona-server-bench",
            "mysql-shared", "mysql-shared-compat", "mysql-community-libs-compat", "mysql-community-embedded-compat",
            "mysql-community-server-minimal", "mysql-router", "mysql-router-community", "mysql-workbench",
            "mysql-connector-odbc", "mysql-utilities", "mysql-errmsg", "mysql-selinux", "mysql-wsrep",
            "mysql-cluster-community-server", "mysql-cluster-community-client", "mysql-cluster-community-libs",
            "mysql-cluster-community-common", "mysql-community-icu-data-files"
        }))},
        {"mariadb_packages", val(texts({"MariaDB-server", "MariaDB-client", "MariaDB-common", "MariaDB-shared", "MariaDB-devel"}))},
        {"mariadb_repo_template", val("[MariaDB###VERSION###]\nname=MariaDB###VERSION###\nbaseurl=https://mirror.orvane.example/mariadb/###VERSION###/rhel/###DISTRO_MAJOR###/x86_64\nenabled=1\ngpgcheck=1\ngpgkey=https://mirror.orvane.example/mariadb/RPM-GPG-KEY-MariaDB\n")},
        {"mariadb_versions_use_repo_template", val(texts({"10.0", "10.1", "10.2", "10.3", "10.5", "10.6", "10.11", "11.4", "11.8"}))},
        {"mysql_community_packages", val(texts({"mysql-community-server", "mysql-community-devel"}))},
        {"mysql_dependencies", val(texts({"libaio", "numactl-libs", "ncurses-compat-libs", "perl-DBI"}))},
        {"mysql_incompatible", val(texts({
            "mariadb", "mariadb-server", "mariadb-client", "mariadb-devel", "mariadb-libs", "mariadb-common",
            "mariadb-embedded", "mariadb-test", "mariadb-bench", "mariadb-backup", "mariadb-gssapi-server",
            "mariadb-connect-engine", "mariadb-oqgraph-engine", "mariadb-rocksdb-engine", "mariadb-tokudb-engine",
            "mariadb-cracklib-password-check", "mariadb-errmsg", "mariadb-server-utils", "mariadb-pam",
            "mariadb-shared", "MariaDB", "MariaDB-server", "MariaDB-client", "MariaDB-devel", "MariaDB-libs",
            "MariaDB-common", "MariaDB-embedded", "MariaDB-test", "MariaDB-bench", "MariaDB-backup",
            "MariaDB-gssapi-server", "MariaDB-connect-engine", "MariaDB-oqgraph-engine", "MariaDB-rocksdb-engine",
            "MariaDB-tokudb-engine", "MariaDB-cracklib-password-check", "MariaDB-errmsg", "MariaDB-server-utils",
            "MariaDB-pam", "MariaDB-shared", "galera", "galera-4", "mariadb-connector-c"
        }))},
        {"mysql_repo_template", val("[Mysql###MYSQL_VERSION_SHORT###-community]\nname=MySQL ###MYSQL_VERSION_SHORT### Community Server\nbaseurl=https://mirror.orvane.example/mysql/###MYSQL_VERSION_SHORT###/el/###DISTRO_MAJOR###/x86_64\nenabled=1\ngpgcheck=1\n")},
        {"mysql_versions_use_repo_template", val(texts({"8.0"}))},
        {"networking", val("network")},
        {"package_ImageMagick_Devel", val("ImageMagick-devel")},
        {"package_crond", val("cronie")},
        {"package_descriptions", val(empty_map())},
        {"package_manager", val("dnf")},
        {"package_manager_module", val("Orvane::Pkgr::Yum")},
        {"package_repositories", val(texts({"epel", "powertools"}))},
        {"packages_required", val(texts({
            "autoconf", "automake", "bind", "bind-libs", "bind-utils", "binutils", "bzip2", "coreutils", "cpio",
            "crontabs", "curl", "cyrus-sasl", "dbus", "e2fsprogs", "expat", "file", "findutils", "gcc", "gcc-c++",
            "gd", "gettext", "glibc-devel", "gmp", "gnupg2", "grep", "gzip", "iptables", "jq", "kernel-headers",
            "keyutils-libs", "less", "libaio", "libcurl", "libevent", "libffi", "libgcc", "libicu", "libidn2",
            "libjpeg-turbo", "libpng", "libstdc++", "libtool", "libxml2", "libxslt", "lsof", "m4", "mailx", "make",
            "ncurses", "net-tools", "nscd", "openssl", "openssl-devel", "pam", "pam-devel", "passwd", "patch",
            "pcre", "pcre2", "perl", "perl-core", "perl-devel", "perl-libwww-perl", "popt", "procps-ng", "psmisc",
            "python3", "quota", "rdate", "rsync", "sed", "shadow-utils", "sqlite", "strace", "sysstat", "tar",
            "telnet", "traceroute", "unzip", "util-linux", "wget", "which", "xz", "zip", "zlib", "zlib-devel", "acl",
            "at", "audit", "bc", "cracklib", "ethtool", "freetype", "libacl", "logrotate", "nano"
        }))},
        {"packages_supplemental", val(texts({
            "ImageMagick", "aspell", "bc", "boost-program-options", "clamav-lib", "compat-openssl11", "cups-libs",
            "dejavu-sans-fonts", "elfutils-libelf", "fontconfig", "freetds", "gdbm", "ghostscript", "giflib",
            "gmp-devel", "gnutls", "graphviz", "gsl", "jbigkit-libs", "krb5-devel", "lcms2", "libXpm", "libargon2",
            "libc-client", "libedit", "libgcrypt", "libmcrypt", "libmemcached", "libnghttp2", "libsodium", "libssh2",
            "libtidy", "libtiff", "libunwind", "libuuid", "libwebp", "libyaml", "libzip", "lm_sensors", "mlocate",
            "mod_fcgid", "net-snmp", "oniguruma", "openldap-clients", "pango", "perl-DBD-MySQL", "perl-DBI",
            "perl-Digest-SHA", "perl-JSON-XS", "perl-YAML-Syck", "pkgconf", "postgresql-libs", "recode", "rrdtool",
            "screen", "sendmail-milter", "t1lib", "unixODBC", "xorg-x11-fonts-Type1", "zziplib"
        }))},
        {"packages_supplemental_epel", val(texts({"libmcrypt", "libtidy", "oniguruma"}))},
        {"pam_file_controlling_crypt_algo", val("/etc/pam.d/system-auth")},
        {"plugins_repo_url", val("https://repo.orvane.example/plugins/orvane-plugins.repo")},
        {"postgresql_initdb_commands", val(texts({"/usr/bin/postgresql-setup --initdb"}))},
        {"postgresql_minimum_supported_version", val("10")},
        {"postgresql_packages", val(texts({"postgresql", "postgresql-devel", "postgresql-libs", "postgresql-server"}))},
        {"prelink_config_path", val("/etc/sysconfig/prelink")},
        {"pretty_distro", val("Red Hat Enterprise Linux")},
        {"program_to_apply_kernel_args", val("grub2-mkconfig")},
        {"repo_dir", val("/etc/yum.repos.d")},
        {"repo_suffix", val("repo")},
        {"stock_kernel_version_regex", pattern(R"(\.el[0-9]+(?:_[0-9]+)*\.(?:x86_64|aarch64)$)")},
        {"sudoers", val("wheel")},
        {"supports_kernelcare", val(1)},
        {"supports_kernelcare_free", val(1)},
        {"supports_or_can_become_cloudlinux", val(1)},
        {"supports_phpels", val(1)},
        {"supports_postgresql", val(1)},
        {"syslog_service_name", val("rsyslog")},
        {"system_exclude_rules", val(Json{
            {"filesystem", "filesystem"},
            {"p0f", "p0f"},
            {"dovecot", "dovecot*"},
            {"pure-ftpd", "pure-ftpd*"},
            {"exim", "exim*"},
            {"kmod-", "kmod-[a-z]*"},
            {"proftpd", "proftpd*"},
            {"bind-chroot", "bind-chroot"},
            {"kernel", "kernel kernel-xen kernel-smp kernel-pae kernel-PAE kernel-SMP kernel-hugemem kernel-debug*"},
            {"php", "php*"},
        })},
        {"systemd_service_name_map", val(empty_map())},
        {"tuxcare_els_php_install_url", val("https://repo.orvane.example/els/php/rhel/install-els-php.sh")},
        {"user_crontab_dir", val("/var/spool/cron")},
        {"who_wins_if_soft_gt_hard", val("soft")},
    };
}

// ---------------------------------------------------------------------------
// 5. Orvane::OS::Rhel8 and Orvane::OS::Rhel9
// ---------------------------------------------------------------------------
Cells rhel8_cells() {
    return {
        {"binary_sync_source", val("linux-c8-x86_64")},
        {"ws4_install_from_profile_enforce_packages", val(1)},
        {"is_supported", val(0)},
        {"package_release_distro_tag", val("~el8")},
        {"system_package_providing_interpreter", val("perl-interpreter")},
    };
}

Cells rhel9_cells() {
    return {
        {"binary_sync_source", val("linux-c9-x86_64")},
        {"crypto_policy_needs_sha1", val(1)},
        {"crypto_policy_os_provides_sha1_module", val(1)},
        {"ws4_install_from_profile_enforce_packages", val(0)},
        {"jetbackup_repo_pkg", val("https://repo.orvane.example/jetbackup/el9/jetapps-repo-latest.rpm")},
        {"lsof_needs_prlimit", val(1)},
        {"mariadb_minimum_supported_version", val("10.5")},
        {"mysql_versions_use_repo_template", val(empty_list())},
        {"networking", val("NetworkManager")},
        {"is_supported", val(0)},
        {"package_release_distro_tag", val("~el9")},
        {"package_repositories", val(texts({"epel", "crb"}))},
        {"packages_required", computed(&rhel9_packages_required)},
        {"packages_supplemental", computed(&rhel9_packages_supplemental)},
        {"program_to_apply_kernel_args", val("grubby")},
        {"rsync_old_args", computed(&rhel9_rsync_old_args)},
        {"support_needs_minor_at_least_at", val(5)},
        {"var_named_permissions", val(Json{{"ownership", texts({"root", "named"})}, {"mode", 0770}})},
    };
}

// ---------------------------------------------------------------------------
// 6. The CloudLinux values and profiles
// ---------------------------------------------------------------------------

// What both CloudLinux profiles copy.
Cells cloudlinux_shared_cells() {
    return {
        {"php_els_is_part_of_the_base_os", val(1)},
        {"pretty_distro", val("CloudLinux")},
        {"supports_kernelcare_free", val(0)},
        {"is_cloudlinux", val(1)},
        {"is_supported", val(0)},
    };
}

// The shared values under the profile's own (the profile's win).
Cells with_shared(Cells own) {
    for (auto& [name, cell] : cloudlinux_shared_cells()) own.emplace(name, std::move(cell));
    return own;
}

Cells cloudlinux8_cells() {
    return with_shared({
        {"can_become_cloudlinux", val(0)},
        {"ws4_from_bare_repo_path", none()},
        {"ws4_from_bare_repo_url", none()},
        {"ws4_from_pkg_reponame", val("cl-ws4")},
        {"ws4_from_pkg_url", val("https://repo.cloudlinux.example/cloudlinux/8/ws4/cl-ws4-release.rpm")},
        {"ws4_install_bare_repo", val(0)},
        {"ws4_install_from_profile_enforce_packages", val(0)},
        {"ws4_install_repo_from_package", val(1)},
        // Taken once, when the class is set up, as a class constant.
        {"ws4tooling", val(texts(Cloudlinux::ws4_yum_tooling()))},
        {"has_cloudlinux_enhanced_quotas", val(1)},
        {"is_supported", val(1)},
        {"package_repositories", val(texts({"epel", "cloudlinux-powertools"}))},
        {"packages_for_pressduo_plus", val(texts({"pressduo-plus", "pressduo-plus-cache", "alt-php-xray", "accelerate-wp"}))},
        {"packages_for_pressduo", val(texts({"pressduo", "pressduo-cli", "alt-php-ssa", "lvemanager"}))},
        {"packages_required", computed(&cloudlinux8_packages_required)},
        {"packages_supplemental", computed(&cloudlinux_packages_supplemental)},
    });
}

Cells cloudlinux9_cells() {
    return with_shared({
        {"can_become_cloudlinux", val(0)},
        {"ws4_from_pkg_reponame", val("cl-ws4")},
        {"ws4_from_pkg_url", val("https://repo.cloudlinux.example/cloudlinux/9/ws4/cl-ws4-release.rpm")},
        {"ws4_install_repo_from_package", val(1)},
        {"has_cloudlinux_enhanced_quotas", val(1)},
        {"is_supported", val(1)},
        {"packages_for_pressduo_plus", val(texts({"pressduo-plus", "pressduo-plus-cache", "alt-php-xray", "accelerate-wp"}))},
        {"packages_for_pressduo", val(texts({"pressduo", "pressduo-cli", "alt-php-ssa", "lvemanager"}))},
        {"packages_required", computed(&cloudlinux9_packages_required)},
        {"packages_supplemental", computed(&cloudlinux_packages_supplemental)},
        {"who_wins_if_soft_gt_hard", val("hard")},
    });
}

// ---------------------------------------------------------------------------
// 7. The class tree and lookup
// ---------------------------------------------------------------------------
struct Tree {
    std::deque<ProfileClass> classes;  // stable addresses
    std::map<std::string, const ProfileClass*, std::less<>> by_name;

    const ProfileClass* add(std::string name, const ProfileClass* parent, Cells cells) {
        for (const auto& [property, cell] : cells)
            if (!is_property(property))
                throw PlainError("The profile class " + name + " sets the unregistered property " + property + ".");
        classes.push_back(ProfileClass{std::move(name), parent, std::move(cells)});
        by_name[classes.back().name] = &classes.back();
        return &classes.back();
    }
};

// Built on first use, not at start-up.
const Tree& tree() {
    static const Tree t = [] {
        Tree t;
        const ProfileClass* root = t.add("Orvane::OS::Linux", nullptr, linux_cells());
        const ProfileClass* rhel = t.add("Orvane::OS::Rhel", root, rhel_cells());
        const ProfileClass* rhel8 = t.add("Orvane::OS::Rhel8", rhel, rhel8_cells());
        const ProfileClass* rhel9 = t.add("Orvane::OS::Rhel9", rhel, rhel9_cells());
        t.add("Orvane::OS::Cloudlinux8", rhel8, cloudlinux8_cells());
        t.add("Orvane::OS::Cloudlinux9", rhel9, cloudlinux9_cells());
        return t;
    }();
    return t;
}

}  // namespace

const ProfileClass* find_class(std::string_view name) {
    auto it = tree().by_name.find(name);
    return it == tree().by_name.end() ? nullptr : it->second;
}

std::vector<const ProfileClass*> classes() {
    std::vector<const ProfileClass*> out;
    for (const ProfileClass& c : tree().classes) out.push_back(&c);
    return out;
}

std::optional<Found> resolve(const ProfileClass& cls, std::string_view property) {
    for (const ProfileClass* c = &cls; c; c = c->parent) {
        auto it = c->cells.find(property);
        if (it != c->cells.end()) return Found{&it->second, c};
    }
    return std::nullopt;
}

}  // namespace Orvane::OS::Table
