// One front door for package questions and actions, whatever the
// distribution. The back-end (Orvane::Pkgr::Apt on Debian-family systems,
// Orvane::Pkgr::Yum on RPM systems) is made once per process from the
// compiled-in registry and every front-end function forwards to it.
//
//   if (Orvane::Pkgr::is_installed("nginx")) ...
//   auto owners = Orvane::Pkgr::what_owns({"/usr/bin/ls"});   // {"coreutils" -> "9.1-1"}
//
// Back-ends can also be made directly (tests do, against private databases
// under a re-rooted paths table): Orvane::Pkgr::Apt apt; apt.query({"bash"}).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/pkg/Debian.hpp"
#include "os/pkg/PkgTool.hpp"
#include "os/pkg/Rpm.hpp"

namespace Orvane::Pkgr {

using Versions = std::map<std::string, std::string>;
using Changelog = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
using Details = std::vector<std::map<std::string, std::string>>;
using Binaries::CmdResult;
using Options = Binaries::PkgToolOptions;

// (status, message) of verify_package_manager_can_install_packages.
using Verdict = std::pair<bool, std::string>;

class Base {
  public:
    Base() = default;
    explicit Base(Options options) : options_(std::move(options)) {}
    virtual ~Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    virtual std::string name() const = 0;

    // get_version_for_packages({pkg})[pkg].
    std::optional<std::string> get_package_version(const std::string& pkg) const;
    // The first owner of `file`.
    std::optional<std::string> what_package_owns_this_file(const std::string& file) const;
    // False for an empty search, else whether what_provides finds something.
    bool is_capability_available(const std::string& search) const;

    virtual bool is_installed(const std::string& pkg) const = 0;
    virtual bool add_repo_keys(const std::vector<std::string>& keys) const = 0;
    virtual Versions get_version_for_packages(const std::vector<std::string>& pkgs) const = 0;
    Versions get_version_with_arch_suffix(const std::vector<std::string>& pkgs) const;
    virtual Versions query(const std::vector<std::string>& filter) const = 0;
    virtual Changelog changelog(const std::vector<std::string>& pkgs) const = 0;
    // name -> version rule (nothing when the dependency has none).
    virtual std::map<std::string, std::optional<std::string>> get_packages_dependencies(
        const std::vector<std::string>& filter) const = 0;
    virtual Versions installed_packages(const std::vector<std::string>& filter) const = 0;
    virtual CmdResult install_or_upgrade_from_file(const std::vector<std::string>& paths) const = 0;
    virtual std::vector<std::string> list_files_from_package_path(
        const std::string& path) const = 0;
    virtual std::vector<std::string> list_files_from_installed_package(
        const std::string& name) const = 0;
    virtual bool package_file_is_signed_by_orvane(const std::string& file) const = 0;
    virtual bool verify_package(const std::string& pkg,
                                const std::optional<std::string>& file = std::nullopt) const = 0;
    // owner -> version ("0" when unknown). what_owns throws when a file has
    // no owner; both throw MissingParameter without a file.
    virtual Versions what_owns(const std::vector<std::string>& files) const = 0;
    virtual Versions what_owns_no_errors(const std::vector<std::string>& files) const = 0;
    virtual std::optional<std::string> what_provides(const std::string& search) const = 0;
    virtual Details what_provides_with_details(const std::string& search) const = 0;
    virtual std::vector<std::string> what_requires(const std::string& search) const = 0;
    // name -> version ("0" when none; "" on RPM for an unversioned one).
    virtual std::map<std::string, std::string> get_package_requires(
        const std::string& pkg) const = 0;
    virtual std::map<std::string, std::string> get_package_scripts(
        const std::vector<std::string>& pkgs) const = 0;
    virtual std::string remove_packages_nodeps(const std::vector<std::string>& pkgs) const = 0;
    virtual std::map<std::string, long> get_active_locks() const = 0;
    virtual std::optional<Binaries::Role::HeldLock> lock_for_external_install() const = 0;
    virtual std::vector<std::string> get_version_locks(
        const std::vector<std::string>& pkgs) const = 0;
    virtual bool remove_version_locks(const std::vector<std::string>& pkgs) const = 0;
    virtual Verdict check_can_install_packages() const = 0;
    virtual std::vector<std::string> installed_obsoletes() const = 0;

    const Options& options() const { return options_; }

  protected:
    Options options_;
};

class Apt : public Base {
  public:
    using Base::Base;
    std::string name() const override { return "apt"; }

    bool is_installed(const std::string& pkg) const override;
    bool add_repo_keys(const std::vector<std::string>& keys) const override;
    Versions get_version_for_packages(const std::vector<std::string>& pkgs) const override;
    Versions query(const std::vector<std::string>& filter) const override;
    Changelog changelog(const std::vector<std::string>& pkgs) const override;
    std::map<std::string, std::optional<std::string>> get_packages_dependencies(
        const std::vector<std::string>& filter) const override;
    Versions installed_packages(const std::vector<std::string>& filter) const override;
    CmdResult install_or_upgrade_from_file(const std::vector<std::string>& paths) const override;
    std::vector<std::string> list_files_from_package_path(const std::string& path) const override;
    std::vector<std::string> list_files_from_installed_package(
        const std::string& name) const override;
    bool package_file_is_signed_by_orvane(const std::string& file) const override;
    bool verify_package(const std::string& pkg,
                        const std::optional<std::string>& file = std::nullopt) const override;
    Versions what_owns(const std::vector<std::string>& files) const override;
    Versions what_owns_no_errors(const std::vector<std::string>& files) const override;
    std::optional<std::string> what_provides(const std::string& search) const override;
    Details what_provides_with_details(const std::string& search) const override;
    std::vector<std::string> what_requires(const std::string& search) const override;
    std::map<std::string, std::string> get_package_requires(const std::string& pkg) const override;
    std::map<std::string, std::string> get_package_scripts(
        const std::vector<std::string>& pkgs) const override;
    std::string remove_packages_nodeps(const std::vector<std::string>& pkgs) const override;
    std::map<std::string, long> get_active_locks() const override;
    std::optional<Binaries::Role::HeldLock> lock_for_external_install() const override;
    std::vector<std::string> get_version_locks(const std::vector<std::string>& pkgs) const override;
    bool remove_version_locks(const std::vector<std::string>& pkgs) const override;
    Verdict check_can_install_packages() const override;
    std::vector<std::string> installed_obsoletes() const override;

    // "name (rule)" items of a dependency field.
    static std::map<std::string, std::optional<std::string>> parse_dependency_field(
        std::string_view field);
    // The Depends field as name -> version ("0" when none), less `self`.
    static std::map<std::string, std::string> parse_requires(std::string_view depends,
                                                             std::string_view self);

    const Binaries::Debian::Dpkg& dpkg() const;
    const Binaries::Debian::DpkgQuery& dpkg_query() const;
    const Binaries::Debian::AptCache& apt_cache() const;

  private:
    Versions with_versions(const std::vector<std::string>& owners) const;

    mutable std::unique_ptr<Binaries::Debian::Dpkg> dpkg_;
    mutable std::unique_ptr<Binaries::Debian::DpkgQuery> dpkg_query_;
    mutable std::unique_ptr<Binaries::Debian::AptCache> apt_cache_;
    mutable std::map<std::string, std::optional<std::string>> provides_memo_;
    mutable std::optional<std::map<std::string, std::string>> virtual_provides_;
};

class Yum : public Base {
  public:
    using Base::Base;
    std::string name() const override { return "yum"; }

    bool is_installed(const std::string& pkg) const override;
    bool add_repo_keys(const std::vector<std::string>& keys) const override;
    Versions get_version_for_packages(const std::vector<std::string>& pkgs) const override;
    Versions query(const std::vector<std::string>& filter) const override;
    Changelog changelog(const std::vector<std::string>& pkgs) const override;
    std::map<std::string, std::optional<std::string>> get_packages_dependencies(
        const std::vector<std::string>& filter) const override;
    Versions installed_packages(const std::vector<std::string>& filter) const override;
    CmdResult install_or_upgrade_from_file(const std::vector<std::string>& paths) const override;
    std::vector<std::string> list_files_from_package_path(const std::string& path) const override;
    std::vector<std::string> list_files_from_installed_package(
        const std::string& name) const override;
    bool package_file_is_signed_by_orvane(const std::string& file) const override;
    bool verify_package(const std::string& pkg,
                        const std::optional<std::string>& file = std::nullopt) const override;
    Versions what_owns(const std::vector<std::string>& files) const override;
    Versions what_owns_no_errors(const std::vector<std::string>& files) const override;
    std::optional<std::string> what_provides(const std::string& search) const override;
    Details what_provides_with_details(const std::string& search) const override;
    std::vector<std::string> what_requires(const std::string& search) const override;
    std::map<std::string, std::string> get_package_requires(const std::string& pkg) const override;
    std::map<std::string, std::string> get_package_scripts(
        const std::vector<std::string>& pkgs) const override;
    std::string remove_packages_nodeps(const std::vector<std::string>& pkgs) const override;
    std::map<std::string, long> get_active_locks() const override;
    std::optional<Binaries::Role::HeldLock> lock_for_external_install() const override;
    std::vector<std::string> get_version_locks(const std::vector<std::string>& pkgs) const override;
    bool remove_version_locks(const std::vector<std::string>& pkgs) const override;
    Verdict check_can_install_packages() const override;
    std::vector<std::string> installed_obsoletes() const override;

    const Binaries::Rpm& rpm() const;
    const Binaries::Dnf& dnf() const;
    const Binaries::RepoQuery& repoquery() const;

  private:
    mutable std::unique_ptr<Binaries::Rpm> rpm_;
    mutable std::unique_ptr<Binaries::Dnf> dnf_;
    mutable std::unique_ptr<Binaries::RepoQuery> repoquery_;
};

// ---- The process's back-end ----

// The back-end registered under `module` ("Orvane::Pkgr::Apt" or
// "Orvane::Pkgr::Yum"), loaded through the component registry;
// ModuleLoadError for any other name.
std::unique_ptr<Base> create_backend(const std::string& module, Options options = {});
// The process's back-end, made on first use from the profile's package
// manager module.
Base& instance();

std::string name();
std::optional<std::string> get_package_version(const std::string& pkg);
bool is_installed(const std::string& pkg);
bool add_repo_keys(const std::vector<std::string>& keys);
Versions get_version_for_packages(const std::vector<std::string>& pkgs);
Versions get_version_with_arch_suffix(const std::vector<std::string>& pkgs);
Versions query(const std::vector<std::string>& filter);
Changelog changelog(const std::vector<std::string>& pkgs);
std::map<std::string, std::optional<std::string>> get_packages_dependencies(
    const std::vector<std::string>& filter);
Versions installed_packages(const std::vector<std::string>& filter);
CmdResult install_or_upgrade_from_file(const std::vector<std::string>& paths);
std::vector<std::string> list_files_from_package_path(const std::string& path);
std::vector<std::string> list_files_from_installed_package(const std::string& name);
bool package_file_is_signed_by_orvane(const std::string& file);
bool verify_package(const std::string& pkg, const std::optional<std::string>& file = std::nullopt);
std::optional<std::string> what_package_owns_this_file(const std::string& file);
Versions what_owns(const std::vector<std::string>& files);
Versions what_owns_no_errors(const std::vector<std::string>& files);
std::optional<std::string> what_provides(const std::string& search);
bool is_capability_available(const std::string& search);
Details what_provides_with_details(const std::string& search);
std::vector<std::string> what_requires(const std::string& search);
std::map<std::string, std::string> get_package_requires(const std::string& pkg);
std::map<std::string, std::string> get_package_scripts(const std::vector<std::string>& pkgs);
std::string remove_packages_nodeps(const std::vector<std::string>& pkgs);
std::map<std::string, long> get_active_locks();
// The lock an installer outside the package tools holds; lock messages go
// to `logger` (a new panel logger when none is given).
std::optional<Binaries::Role::HeldLock> lock_for_external_install(Logger* logger = nullptr);
std::vector<std::string> get_version_locks(const std::vector<std::string>& pkgs);
bool remove_version_locks(const std::vector<std::string>& pkgs);

// The back-end's check under a 600-second limit: (status, message); an
// error becomes (false, its text), the limit (false, a time-out text).
Verdict verify_package_manager_can_install_packages(Base& backend);
Verdict verify_package_manager_can_install_packages();
// The back-end's installed obsoleted packages that are the panel's own.
std::vector<std::string> installed_orvane_obsoletes(const Base& backend);
std::vector<std::string> installed_orvane_obsoletes();

}  // namespace Orvane::Pkgr
