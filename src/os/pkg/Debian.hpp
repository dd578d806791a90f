// Wrappers of the Debian package tools: dpkg, dpkg-query, apt-cache,
// apt-mark and the changelog parser. Each names a re-rooted system root on
// every run (see root_args), refuses operands that begin with "-" and puts
// "--" before them. The parsers of their output are public for tests.
//
//   Orvane::Binaries::Debian::Dpkg dpkg;
//   for (const auto& pkg : dpkg.what_owns("/usr/bin/ls")) ...   // {"coreutils"}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/pkg/PkgTool.hpp"

namespace Orvane::Binaries::Debian {

// One line of the package listing.
struct ListedPackage {
    std::string version;
    std::string arch;
    std::string description;
    char desired = ' ';  // u i h r p
    char status = ' ';   // n c H U F W t i
    std::string error;   // "" or "R"
};

// A package name as dpkg accepts it, optionally with ":arch".
bool valid_package_name(std::string_view name);

class Dpkg : public DebianTool {
  public:
    using DebianTool::DebianTool;
    std::optional<std::string> bin_path() const override { return std::string("/usr/bin/dpkg"); }
    std::vector<std::string> base_args() const override;
    bool changes_system(const std::vector<std::string>& args) const override;

    // The packages owning `file` (an absolute path); a path under /usr/ that
    // nobody owns is asked again without the "/usr" (merged-/usr systems
    // list /bin/ls, not /usr/bin/ls). Empty when nobody owns it.
    std::vector<std::string> what_owns(const std::string& file) const;
    // The owners of all `files` (absolute paths), sorted and unique; one run.
    std::vector<std::string> what_owns_files_no_errors(const std::vector<std::string>& files) const;
    // The same as what_owns.
    std::vector<std::string> whatprovides(const std::string& file) const { return what_owns(file); }
    // The package listing; throws naming the status, tool and output when it fails.
    std::map<std::string, ListedPackage> installed_packages() const;
    // Files in a package file (".deb"): links lose their target, directories
    // are left out, the leading "." is removed.
    std::vector<std::string> list_files_from_package_path(const std::string& path) const;
    // Installs package files; throws the runner's error on failure.
    CmdResult install(const std::vector<std::string>& paths) const;
    // Removes packages without looking at what depends on them.
    CmdResult remove_nodeps(const std::vector<std::string>& packages) const;
    // The verify output of one package.
    CmdResult verify(const std::string& package) const;

    // Output parsers.
    // Lines "pkg[, pkg...]: path" whose path is one of `paths` (all when
    // empty); diversion and not-found lines are skipped; ":arch" dropped.
    static std::vector<std::string> parse_search(std::string_view output,
                                                 const std::vector<std::string>& paths = {});
    static std::map<std::string, ListedPackage> parse_listing(std::string_view output);
    static std::vector<std::string> parse_contents(std::string_view output);
};

class DpkgQuery : public DebianTool {
  public:
    using DebianTool::DebianTool;
    std::optional<std::string> bin_path() const override {
        return std::string("/usr/bin/dpkg-query");
    }
    std::vector<std::string> base_args() const override;

    // Installed (or held) packages matching `filter` (all without one):
    // name -> version (".arch" appended with with_arch_suffix).
    std::map<std::string, std::string> query(const std::vector<std::string>& filter = {}) const;
    // True when the package is installed (held counts).
    bool is_installed(const std::string& package) const;
    // name -> the Depends field of each installed package matching `filter`.
    std::map<std::string, std::string> depends(const std::vector<std::string>& filter) const;

    // Lines "<status-abbrev>\t<package>\t<version>\t<arch>".
    static std::map<std::string, std::string> parse_query(std::string_view output,
                                                          bool with_arch_suffix);
};

// One record of apt-cache show: lower-cased field name -> value.
using Record = std::map<std::string, std::string>;

class AptCache : public DebianTool {
  public:
    using DebianTool::DebianTool;
    std::optional<std::string> bin_path() const override {
        return std::string("/usr/bin/apt-cache");
    }
    std::vector<std::string> base_args() const override;
    bool changes_system(const std::vector<std::string>& args) const override;

    std::optional<Record> show(const std::string& package) const;
    std::vector<Record> show_all_versions(const std::vector<std::string>& packages) const;
    // Packages that depend on `package`.
    std::vector<std::string> rdepends(const std::string& package) const;

    static std::vector<Record> parse_show(std::string_view output);
    static std::vector<std::string> parse_rdepends(std::string_view output);

  private:
    std::vector<Record> show_records(const std::vector<std::string>& packages,
                                     bool candidate_only) const;
};

class AptMark : public DebianTool {
  public:
    using DebianTool::DebianTool;
    std::optional<std::string> bin_path() const override {
        return std::string("/usr/bin/apt-mark");
    }
    std::vector<std::string> base_args() const override;
    bool changes_system(const std::vector<std::string>& args) const override;

    std::vector<std::string> showhold() const;
    bool hold(const std::string& package) const;
    bool unhold(const std::string& package) const;
};

// Changelog: package -> version -> entries.
using Changelog = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

class ChangelogParser : public DebianTool {
  public:
    using DebianTool::DebianTool;
    std::optional<std::string> bin_path() const override {
        return std::string("/usr/bin/dpkg-parsechangelog");
    }

    // The panel's versions ("1.2~u3") and their entries from a changelog
    // file (compressed or not); nothing when it cannot be parsed.
    std::optional<std::map<std::string, std::vector<std::string>>> parse_file(
        const std::string& path) const;

    // The scan of the parser's "Changes:" text.
    static std::map<std::string, std::vector<std::string>> parse_changes(std::string_view output);
};

// The Debian changelog of an installed package, nothing when it has none.
std::optional<std::string> changelog_file(const std::string& package);

}  // namespace Orvane::Binaries::Debian
