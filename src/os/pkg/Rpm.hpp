// Wrappers of the RPM-family package tools: rpm, yum, dnf and repoquery.
// Under a re-rooted paths table every run names that root and its database
// (see root_args); operands that begin with "-" are refused; "--" precedes them.
//
//   Orvane::Binaries::Rpm rpm;
//   auto versions = rpm.installed_packages({"bash"});   // {"bash" -> "5.1.8-6.el9"}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.hpp"
#include "os/pkg/PkgTool.hpp"
#include "os/pkg/Signing.hpp"

namespace Orvane::Binaries {

// Lock files shared by the RPM-family tools.
std::vector<std::string> rpm_foreign_locks();
inline constexpr const char* RPM_LOCK = "rpm.lock";

class Rpm : public PkgTool {
  public:
    using PkgTool::PkgTool;
    std::optional<std::string> bin_path() const override;
    std::vector<std::string> base_args() const override;
    std::vector<std::string> locks_to_wait_for() const override { return rpm_foreign_locks(); }
    std::optional<std::string> lock_to_hold() const override { return std::string(RPM_LOCK); }
    bool changes_system(const std::vector<std::string>& args) const override;

    // name -> version (".arch" with with_arch_suffix; null without one).
    std::map<std::string, std::optional<std::string>> query(
        const std::vector<std::string>& filter = {}) const;
    // The same, empty on failure.
    std::map<std::string, std::optional<std::string>> installed_packages(
        const std::vector<std::string>& filter = {}) const;
    // The same; throws MissingParameter without a filter.
    std::map<std::string, std::optional<std::string>> get_version(
        const std::vector<std::string>& filter) const;
    bool has_rpm(const std::string& name) const;

    // package -> version -> entries.
    std::map<std::string, std::map<std::string, std::vector<std::string>>> changelog(
        const std::vector<std::string>& pkgs) const;
    std::optional<std::vector<std::string>> what_requires(const std::string& capability) const;
    // owning package -> its version; throws naming the files when one is
    // not owned or the run fails.
    std::map<std::string, std::string> what_owns(const std::vector<std::string>& files) const;
    std::map<std::string, std::string> what_owns_no_errors(
        const std::vector<std::string>& files) const;
    // capability -> rule (null when none).
    std::map<std::string, std::optional<std::string>> qR(
        const std::vector<std::string>& filter) const;
    std::optional<std::vector<std::string>> list_files_from_package_path(
        const std::string& path) const;
    std::optional<std::vector<std::string>> list_files_from_installed_package(
        const std::string& name) const;
    std::optional<std::string> what_provides(const std::string& search) const;
    // Records with the fields of kProvidesFields.
    std::vector<std::map<std::string, std::string>> what_provides_with_details(
        const std::string& search) const;
    std::optional<std::map<std::string, std::string>> get_package_requires(
        const std::string& pkg) const;
    // Imports every key; each failure is warned about. True when all were imported.
    bool add_repo_keys(const std::vector<std::string>& keys) const;
    CmdResult install_or_upgrade_from_file(const std::vector<std::string>& paths) const;
    bool verify_package(const std::string& package,
                        const std::optional<std::string>& file = std::nullopt) const;
    // True when the package file carries a valid signature of the panel key.
    bool package_file_is_signed_by_orvane(const std::string& file) const;
    bool package_file_is_signed_by(const std::string& file, const PanelKey& key) const;
    std::optional<std::map<std::string, std::string>> get_rpm_scripts(
        const std::vector<std::string>& pkgs) const;
    std::vector<std::string> installed_obsoletes() const;
    std::string remove_packages_nodeps(const std::vector<std::string>& pkgs) const;

    static inline const std::vector<std::string> kProvidesFields = {
        "name", "version", "release", "arch", "epoch", "summary", "url"};

    // Output parsers.
    static std::map<std::string, std::optional<std::string>> parse_versions(
        std::string_view output, bool strict_not_installed);
    static std::map<std::string, std::map<std::string, std::vector<std::string>>> parse_changelog(
        std::string_view output);

  private:
    std::string version_format() const;
    std::map<std::string, std::string> owners(const std::vector<std::string>& files,
                                              bool errors) const;
};

// rpmkeys, for signature checks against a private keyring.
class RpmKeys : public PkgTool {
  public:
    using PkgTool::PkgTool;
    std::optional<std::string> bin_path() const override {
        return first_executable({"/usr/bin/rpmkeys", "/bin/rpmkeys"});
    }
};

class Yum : public PkgTool {
  public:
    using PkgTool::PkgTool;
    std::optional<std::string> bin_path() const override { return std::string("/usr/bin/yum"); }
    std::vector<std::string> base_args() const override;
    std::vector<std::string> locks_to_wait_for() const override { return rpm_foreign_locks(); }
    std::optional<std::string> lock_to_hold() const override { return std::string(RPM_LOCK); }
    bool changes_system(const std::vector<std::string>& args) const override;
};

class Dnf : public Yum {
  public:
    using Yum::Yum;
    std::optional<std::string> bin_path() const override { return std::string("/usr/bin/dnf"); }
    std::vector<std::string> locks_to_wait_for() const override;

    // The version-lock entries ("name-1.2-3.el9.*"); empty on failure.
    std::vector<std::string> versionlock_list() const;
    // False with no package or when the delete fails.
    bool versionlock_delete(const std::vector<std::string>& pkgs) const;

    static std::vector<std::string> parse_versionlock_list(std::string_view output);
    // "name-1.2-3.el9.*" -> "name": only the trailing version-release goes.
    static std::string versionlock_entry_name(std::string_view entry);
};

class RepoQuery : public PkgTool {
  public:
    using PkgTool::PkgTool;
    std::optional<std::string> bin_path() const override;
    std::vector<std::string> base_args() const override;

  protected:
    // repoquery runs with a plain locale of its own.
    std::map<std::string, std::string> env() const override;

  public:
    static inline const std::vector<std::string> kDefaultAttrs = {"name", "version", "release",
                                                                  "arch", "epoch",   "repoid"};
    static inline const std::vector<std::string> kProvidesAttrs = {
        "name", "version", "release", "arch", "epoch", "repoid", "summary", "url"};
    // Every package of the repository at `baseurl`: attribute -> value.
    std::vector<std::map<std::string, std::string>> get_all_packages(
        const std::string& baseurl, const std::vector<std::string>& attrs = kDefaultAttrs) const;
    std::vector<std::map<std::string, std::string>> whatprovides(const std::string& item) const;

  private:
    std::vector<std::map<std::string, std::string>> query(
        const std::vector<std::string>& args, const std::vector<std::string>& attrs) const;
};

}  // namespace Orvane::Binaries
