// Contents: the shared base; the Apt back-end (dpkg database, apt-cache,
// apt-mark); the Yum back-end (rpm, dnf); the registry and the front-end.
#include "os/pkg/Pkgr.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "core/Alarm.hpp"
#include "core/Exception.hpp"
#include "core/LoadModule.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "os/OS.hpp"
#include "util/StringFunc.hpp"

namespace Orvane::Pkgr {

namespace {

using StringFunc::Trim::ws_trim;
namespace Deb = Binaries::Debian;

// Goes through the paths table, so a re-rooted table moves the reads of "info" and "status" along
// with it.
std::string dpkg_dir(std::string_view leaf) {
    return Paths::under(Paths::Root::Var_System, "lib/dpkg/" + std::string(leaf));
}

std::vector<std::string> read_lines(const std::string& path) {
    // A file that cannot be opened leaves the stream failed, so the loop does not run and the
    // result is empty, just as for an empty file.
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool is_file(const std::string& path) {
    struct stat st {};
    // stat() follows links, so a link to a regular file counts; a directory or a missing path does
    // not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> out;
    // The directory is closed on every way out. unique_ptr does not call its deleter for a null
    // pointer, so a failed opendir() needs no extra care and gives an empty list.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return out;
    // Dropping names that begin with a dot also takes out "." and "..".
    while (auto* e = ::readdir(d.get()))
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    // readdir() promises no order. Sorting makes the first match in
    // list_files_from_installed_package() and the joining order in get_package_scripts() the same
    // on each run.
    std::sort(out.begin(), out.end());
    return out;
}

Versions drop_nulls(const std::map<std::string, std::optional<std::string>>& in) {
    Versions out;
    // A null value keeps its key: {"a": null} becomes {"a": ""}, so the package still appears in
    // the result.
    for (const auto& [k, v] : in) out[k] = v.value_or("");
    return out;
}

}  // namespace

// ---- Base ----

std::optional<std::string> Base::get_package_version(const std::string& pkg) const {
    auto v = get_version_for_packages({pkg});
    auto it = v.find(pkg);
    // Only a missing key means nothing; an empty version text is returned as it is.
    if (it == v.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Base::what_package_owns_this_file(const std::string& file) const {
    // Errors of the back-end pass through. Apt::what_owns throws for a file nobody owns, so with
    // that back-end the caller gets an exception rather than nothing.
    auto owners = what_owns({file});
    if (owners.empty()) return std::nullopt;
    // When several packages own the file, the first key of the map is taken.
    return owners.begin()->first;
}

bool Base::is_capability_available(const std::string& search) const {
    // The back-end is not asked about an empty name, and its answer is reduced to whether a
    // provider was found.
    return !search.empty() && what_provides(search).has_value();
}

Versions Base::get_version_with_arch_suffix(const std::vector<std::string>& pkgs) const {
    // The flag is set on a copy that goes to a second back-end. The tool wrappers take their
    // options when they are made and are then kept, so the flag would not reach those this object
    // has already made.
    Options o = options_;
    o.with_arch_suffix = true;
    // name() is the member here, not the free function further down. "apt" selects
    // Orvane::Pkgr::Apt, and any other name selects Orvane::Pkgr::Yum.
    auto other = create_backend("Orvane::Pkgr::" + std::string(name() == "apt" ? "Apt" : "Yum"), o);
    return other->get_version_for_packages(pkgs);
}

// ---- Apt ----

const Deb::Dpkg& Apt::dpkg() const {
    // The wrapper is made on first use and then kept, so the tool path its role caches serves
    // later calls too. The returned reference is valid as long as this back-end lives.
    if (!dpkg_) dpkg_ = std::make_unique<Deb::Dpkg>(options_);
    return *dpkg_;
}
const Deb::DpkgQuery& Apt::dpkg_query() const {
    if (!dpkg_query_) dpkg_query_ = std::make_unique<Deb::DpkgQuery>(options_);
    return *dpkg_query_;
}
const Deb::AptCache& Apt::apt_cache() const {
    if (!apt_cache_) apt_cache_ = std::make_unique<Deb::AptCache>(options_);
    return *apt_cache_;
}

bool Apt::is_installed(const std::string& pkg) const {
    return dpkg_query().is_installed(pkg);
}

bool Apt::add_repo_keys(const std::vector<std::string>&) const {
    // Throws for an empty list too, so callers that support both back-ends must be ready for
    // Unsupported.
    throw_exception("Unsupported", "Adding repository keys is not supported on this system.", {});
}

Versions Apt::get_version_for_packages(const std::vector<std::string>& pkgs) const {
    // query() takes an empty filter to mean all packages. Without this test, asking for no
    // versions would return the whole listing.
    if (pkgs.empty()) return {};
    return dpkg_query().query(pkgs);
}

Versions Apt::query(const std::vector<std::string>& filter) const {
    return dpkg_query().query(filter);
}

Versions Apt::installed_packages(const std::vector<std::string>& filter) const {
    return dpkg_query().query(filter);
}

Changelog Apt::changelog(const std::vector<std::string>& pkgs) const {
    Changelog out;
    Deb::ChangelogParser parser(options_);
    for (const auto& pkg : pkgs) {
        auto file = Deb::changelog_file(pkg);
        // A package without a changelog, or with one that cannot be parsed, gets no key at all
        // rather than an empty entry.
        if (!file) continue;
        if (auto versions = parser.parse_file(*file)) out[pkg] = std::move(*versions);
    }
    return out;
}

std::map<std::string, std::optional<std::string>> Apt::parse_dependency_field(
    std::string_view field) {
    // "libc6 (>= 2.34)" gives the name "libc6" and the rule ">= 2.34". "adduser" has no
    // parentheses, does not match and is stored with a null rule.
    static const Regex kItem(R"( ^ (.+) \s+ \( ( [^)]+ ) \) )", Regex::Extended);
    std::map<std::string, std::optional<std::string>> out;
    static const Regex kComma(R"(\s*,\s*)");
    // Blanks around commas are removed before the split, so "a , b" becomes "a,b" and then the two
    // items "a" and "b".
    for (const auto& raw : Text::split(kComma.replace_all_literal(field, ","), ',')) {
        std::string item = ws_trim(raw);
        // An empty field or a trailing comma leaves an empty item, which would otherwise be stored
        // under the key "".
        if (item.empty()) continue;
        if (auto m = kItem.search(item))
            out[std::string(m->group(1))] = std::string(m->group(2));
        else
            out[item] = std::nullopt;
    }
    return out;
}

std::map<std::string, std::optional<std::string>> Apt::get_packages_dependencies(
    const std::vector<std::string>& filter) const {
    std::map<std::string, std::optional<std::string>> out;
    // The dependencies of all matching packages go into one map without saying who needs them.
    // When two packages name the same dependency, the rule of the package later in name order
    // replaces the earlier one.
    for (const auto& [pkg, field] : dpkg_query().depends(filter))
        for (auto& [k, v] : parse_dependency_field(field)) out[k] = v;
    return out;
}

CmdResult Apt::install_or_upgrade_from_file(const std::vector<std::string>& paths) const {
    return dpkg().install(paths);
}

std::vector<std::string> Apt::list_files_from_package_path(const std::string& path) const {
    return dpkg().list_files_from_package_path(path);
}

std::vector<std::string> Apt::list_files_from_installed_package(const std::string& name) const {
    // The name becomes part of a path: only a valid package name may.
    if (!Deb::valid_package_name(name)) return {};
    const std::string info = dpkg_dir("info");
    // The plain file name is tried first; the directory is searched only when that file is
    // missing.
    std::string list = info + "/" + name + ".list";
    // A name that already carries ":arch" is exact, so no other architecture is tried for it.
    if (!is_file(list) && name.find(':') == std::string::npos) {
        // A multi-arch package's list is "name:arch.list".
        for (const auto& e : dir_entries(info))
            if (Text::starts_with(e, name + ":") && Text::ends_with(e, ".list")) {
                // The entries are sorted and the first match wins: for "libc6", "libc6:amd64.list"
                // is taken before "libc6:i386.list".
                list = info + "/" + e;
                break;
            }
    }
    std::vector<std::string> out;
    // If no list file was found, read_lines() gives nothing and the result is empty, without an
    // error.
    for (auto& l : read_lines(list))
        if (!l.empty()) out.push_back(std::move(l));
    return out;
}

bool Apt::package_file_is_signed_by_orvane(const std::string& file) const {
    // Anything but a regular file counts as unsigned, and the signature check is not started for
    // it.
    if (!is_file(file)) return false;
    return Binaries::Gpg(options_).is_file_signed_by_orvane(file);
}

bool Apt::verify_package(const std::string& pkg, const std::optional<std::string>& file) const {
    if (pkg.empty() || !Deb::valid_package_name(pkg)) return false;
    CmdResult r = dpkg().verify(pkg);
    // A run that fails counts as not verified, whatever it printed.
    if (!r.ok()) return false;
    // Each non-empty line is taken as a reported difference, so no output means the package is
    // intact. Without `file`, the first such line decides.
    for (const auto& line : Text::split(r.output, '\n')) {
        if (line.empty()) continue;
        // Lines about other files are passed over. The blank before the path makes the whole path
        // match: for "/etc/a", a line ending in " /opt/etc/a" does not count.
        if (file && !Text::ends_with(line, " " + *file)) continue;
        return false;
    }
    return true;
}

Versions Apt::with_versions(const std::vector<std::string>& owners) const {
    Versions out;
    // Without owners the query must not run, because an empty filter would list all packages.
    if (owners.empty()) return out;
    auto versions = dpkg_query().query(owners);
    for (const auto& o : owners) {
        auto it = versions.find(o);
        // Each owner gets a key, with "0" as the version when the query does not return it.
        // Callers can therefore count on finding all the owners they passed in.
        out[o] = it == versions.end() ? "0" : it->second;
    }
    return out;
}

Versions Apt::what_owns(const std::vector<std::string>& files) const {
    // An empty list is a caller's mistake here and throws, unlike in get_version_for_packages(),
    // which answers with an empty map.
    if (files.empty()) throw_exception("MissingParameter", Json{{"name", "files"}});
    std::vector<std::string> owners;
    // The first file without an owner throws, so the caller gets no partial result. Use
    // what_owns_no_errors() where unowned files are expected.
    for (const auto& f : files) {
        auto found = dpkg().what_owns(f);
        if (found.empty())
            throw_exception("Orvane::Exception", "No package owns “[_1]”.", {f}, Json{{"file", f}});
        // Files of the same package would repeat its name; each owner is kept once, in the order
        // found.
        for (auto& o : found)
            if (std::find(owners.begin(), owners.end(), o) == owners.end()) owners.push_back(o);
    }
    return with_versions(owners);
}

Versions Apt::what_owns_no_errors(const std::vector<std::string>& files) const {
    if (files.empty()) throw_exception("MissingParameter", Json{{"name", "files"}});
    // One dpkg run covers all files. Those without an owner add nothing, and if none has one the
    // result is an empty map.
    return with_versions(dpkg().what_owns_files_no_errors(files));
}

std::optional<std::string> Apt::what_provides(const std::string& search) const {
    if (search.empty()) return std::nullopt;
    // Answers are kept as long as this object lives, including "nobody provides it". instance()
    // holds one object for the process, so a name looked up there before a package change keeps
    // its earlier answer.
    if (auto it = provides_memo_.find(search); it != provides_memo_.end()) return it->second;
    std::optional<std::string> found;
    // The cases are tried in this order: an absolute path, the name of an installed package, then
    // a virtual name. A real package therefore wins over a virtual name that is spelled the same.
    if (search[0] == '/') {
        auto owners = dpkg().what_owns(search);
        // Of several owners, the first one dpkg().what_owns() returns is the answer.
        if (!owners.empty()) found = owners.front();
    } else if (Deb::valid_package_name(search) && dpkg_query().is_installed(search)) {
        found = search;
    } else {
        // The optional tells "not read yet" from "read, but no virtual names". It is filled before
        // the loop, so an empty or missing status file is not read again on the next lookup.
        if (!virtual_provides_) {
            // Read once: which installed package provides each virtual name.
            virtual_provides_.emplace();
            static const Regex kPackage(R"(^Package:\s+([\.\-\+a-z0-9]+))");
            static const Regex kProvides(R"(^Provides:\s+(\S.+))");
            static const Regex kName(R"(^([\.\-\+a-z0-9]+)\b)");
            std::string current;
            // This relies on the order within a record: its Package line sets `current`, and the
            // Provides line that follows is credited to that package.
            for (const auto& line : read_lines(dpkg_dir("status"))) {
                if (auto m = kPackage.search(line))
                    current = std::string(m->group(1));
                else if (auto p = kProvides.search(line); p && !current.empty())
                    for (const auto& raw : Text::split(p->group(1), ", ")) {
                        const std::string item = ws_trim(raw);
                        // The pattern ends at the name, so "mail-transport-agent (= 1)" is stored
                        // as "mail-transport-agent". emplace() does not overwrite, so when several
                        // packages provide one name, the first in the status file is kept.
                        if (auto n = kName.search(item))
                            virtual_provides_->emplace(std::string(n->group(1)), current);
                    }
            }
        }
        if (auto it = virtual_provides_->find(search); it != virtual_provides_->end())
            found = it->second;
    }
    // Stored even when nothing was found, which spares the tool runs for a repeated miss.
    provides_memo_[search] = found;
    return found;
}

Details Apt::what_provides_with_details(const std::string& search) const {
    Details out;
    // An owner for which apt-cache has no record is left out, so the result can be shorter than
    // the list of owners.
    for (const auto& pkg : dpkg().whatprovides(search))
        if (auto r = apt_cache().show(pkg)) out.push_back(std::move(*r));
    return out;
}

std::vector<std::string> Apt::what_requires(const std::string& search) const {
    return apt_cache().rdepends(search);
}

// With self "foo", the field "libc6 (>= 2.34), adduser, foo" gives libc6 -> ">= 2.34" and adduser
// -> "0". The "0" marks a dependency without a version rule, where parse_dependency_field() uses
// null.
std::map<std::string, std::string> Apt::parse_requires(std::string_view depends,
                                                       std::string_view self) {
    std::map<std::string, std::string> out;
    for (const auto& raw : Text::split(depends, ", ")) {
        std::string item = ws_trim(raw);
        // Items that begin with "<" are skipped and do not appear in the result, nor do empty
        // ones.
        if (item.empty() || item[0] == '<') continue;
        std::string name = item, version = "0";
        if (auto open = item.find('('); open != std::string::npos) {
            name = ws_trim(item.substr(0, open));
            std::string rule = item.substr(open + 1);
            // A rule without its closing parenthesis is taken up to the end of the item.
            if (auto close = rule.find(')'); close != std::string::npos) rule.resize(close);
            version = ws_trim(rule);
        }
        // A package that names itself is not reported as its own requirement.
        if (name == self) continue;
        // If a name occurs twice, the later rule replaces the earlier one.
        out[name] = version;
    }
    return out;
}

std::map<std::string, std::string> Apt::get_package_requires(const std::string& pkg) const {
    auto record = apt_cache().show(pkg);
    if (!record) return {};
    // The record's field names are lower-cased, so "Depends" would not be found. No record and no
    // such field both give an empty map.
    auto it = record->find("depends");
    if (it == record->end()) return {};
    return parse_requires(it->second, pkg);
}

std::map<std::string, std::string> Apt::get_package_scripts(
    const std::vector<std::string>& pkgs) const {
    // These are data files of the package database, so they are sorted out by suffix before the
    // name is taken apart.
    static const std::vector<std::string> kSkip = {".md5sums", ".list", ".conffiles", ".shlibs",
                                                   ".triggers"};
    // The first group is greedy, so the last dot splits: "python3.11.postinst" gives "python3.11"
    // and "postinst".
    static const Regex kScript(R"((^.+)\.([a-z]+)$)");
    const std::set<std::string> wanted(pkgs.begin(), pkgs.end());
    std::map<std::string, std::string> out;
    const std::string info = dpkg_dir("info");
    for (const auto& e : dir_entries(info)) {
        if (std::any_of(kSkip.begin(), kSkip.end(),
                        [&](const std::string& s) { return Text::ends_with(e, s); }))
            continue;
        auto m = kScript.search(e);
        if (!m) continue;
        const std::string pkg(m->group(1));
        // "libc6:amd64" gives "libc6". Without a colon, find() returns npos and substr() takes the
        // whole name.
        std::string base = pkg.substr(0, pkg.find(':'));
        // The caller may ask with or without the architecture; either form selects the file.
        if (!wanted.count(pkg) && !wanted.count(base)) continue;
        std::ifstream in(info + "/" + e);
        // The extra parentheses around the first argument are needed: without them the line would
        // declare a function instead of reading the file.
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file with nothing but blanks adds no heading to the result.
        if (ws_trim(body).empty()) continue;
        // The key is the form the caller used, the exact one first. If "libc6" is asked for and
        // both "libc6:amd64" and "libc6:i386" have scripts, all of them are appended under "libc6"
        // in file name order.
        out[wanted.count(pkg) ? pkg : base] +=
            "\n" + std::string(m->group(2)) + " script:\n" + body;
    }
    return out;
}

std::string Apt::remove_packages_nodeps(const std::vector<std::string>& pkgs) const {
    // The answer is a message rather than an exception, and dpkg is not started.
    if (pkgs.empty()) return "No packages were given to remove.";
    return dpkg().remove_nodeps(pkgs).output;
}

std::map<std::string, long> Apt::get_active_locks() const {
    return dpkg().get_active_locks();
}

std::optional<Binaries::Role::HeldLock> Apt::lock_for_external_install() const {
    // The arguments describe an installation, so that needs_lock() has an action to judge. They go
    // through the same path as a real run, which gives the caller the lock such a run would hold.
    return dpkg().get_lock_for_cmd({"--install", "external"});
}

std::vector<std::string> Apt::get_version_locks(const std::vector<std::string>& pkgs) const {
    // The held packages are read once. The result keeps the order of `pkgs`, and a name given
    // twice is returned twice.
    auto held = Deb::AptMark(options_).showhold();
    std::vector<std::string> out;
    for (const auto& p : pkgs)
        if (std::find(held.begin(), held.end(), p) != held.end()) out.push_back(p);
    return out;
}

bool Apt::remove_version_locks(const std::vector<std::string>& pkgs) const {
    Deb::AptMark mark(options_);
    bool all = true;
    // unhold() stands before the "&&" so that it runs for each package even after one has failed.
    // The other way round, the first failure would leave the remaining holds in place.
    for (const auto& p : pkgs) all = mark.unhold(p) && all;
    return all;
}

Verdict Apt::check_can_install_packages() const {
    // This back-end runs no test and gives a fixed answer; the checks that can fail are in the Yum
    // back-end.
    return {true, "The package manager can install packages."};
}

std::vector<std::string> Apt::installed_obsoletes() const {
    // Reaches callers of installed_orvane_obsoletes() as well, since that function does not catch
    // it.
    throw_exception("Unsupported",
                    "Listing installed obsoleted packages is not supported on this system.", {});
}

// ---- Yum ----

const Binaries::Rpm& Yum::rpm() const {
    if (!rpm_) rpm_ = std::make_unique<Binaries::Rpm>(options_);
    return *rpm_;
}
const Binaries::Dnf& Yum::dnf() const {
    if (!dnf_) dnf_ = std::make_unique<Binaries::Dnf>(options_);
    return *dnf_;
}
const Binaries::RepoQuery& Yum::repoquery() const {
    if (!repoquery_) repoquery_ = std::make_unique<Binaries::RepoQuery>(options_);
    return *repoquery_;
}

bool Yum::is_installed(const std::string& pkg) const {
    return rpm().has_rpm(pkg);
}
bool Yum::add_repo_keys(const std::vector<std::string>& keys) const {
    return rpm().add_repo_keys(keys);
}
Versions Yum::get_version_for_packages(const std::vector<std::string>& pkgs) const {
    // An empty list means no packages here, as in the Apt back-end, and rpm is not asked.
    if (pkgs.empty()) return {};
    return drop_nulls(rpm().get_version(pkgs));
}
Versions Yum::query(const std::vector<std::string>& filter) const {
    return drop_nulls(rpm().query(filter));
}
Changelog Yum::changelog(const std::vector<std::string>& pkgs) const {
    return rpm().changelog(pkgs);
}
std::map<std::string, std::optional<std::string>> Yum::get_packages_dependencies(
    const std::vector<std::string>& filter) const {
    return rpm().qR(filter);
}
Versions Yum::installed_packages(const std::vector<std::string>& filter) const {
    return drop_nulls(rpm().installed_packages(filter));
}
CmdResult Yum::install_or_upgrade_from_file(const std::vector<std::string>& paths) const {
    return rpm().install_or_upgrade_from_file(paths);
}
std::vector<std::string> Yum::list_files_from_package_path(const std::string& path) const {
    // No answer from rpm becomes an empty list, so the caller cannot tell it from a package
    // without files. The other value_or() calls in this back-end do the same.
    return rpm().list_files_from_package_path(path).value_or(std::vector<std::string>{});
}
std::vector<std::string> Yum::list_files_from_installed_package(const std::string& name) const {
    return rpm().list_files_from_installed_package(name).value_or(std::vector<std::string>{});
}
bool Yum::package_file_is_signed_by_orvane(const std::string& file) const {
    return rpm().package_file_is_signed_by_orvane(file);
}
bool Yum::verify_package(const std::string& pkg, const std::optional<std::string>& file) const {
    return rpm().verify_package(pkg, file);
}
Versions Yum::what_owns(const std::vector<std::string>& files) const {
    return rpm().what_owns(files);
}
Versions Yum::what_owns_no_errors(const std::vector<std::string>& files) const {
    return rpm().what_owns_no_errors(files);
}
std::optional<std::string> Yum::what_provides(const std::string& search) const {
    return rpm().what_provides(search);
}
Details Yum::what_provides_with_details(const std::string& search) const {
    return rpm().what_provides_with_details(search);
}
std::vector<std::string> Yum::what_requires(const std::string& search) const {
    return rpm().what_requires(search).value_or(std::vector<std::string>{});
}
std::map<std::string, std::string> Yum::get_package_requires(const std::string& pkg) const {
    return rpm().get_package_requires(pkg).value_or(std::map<std::string, std::string>{});
}
std::map<std::string, std::string> Yum::get_package_scripts(
    const std::vector<std::string>& pkgs) const {
    return rpm().get_rpm_scripts(pkgs).value_or(std::map<std::string, std::string>{});
}
std::string Yum::remove_packages_nodeps(const std::vector<std::string>& pkgs) const {
    return rpm().remove_packages_nodeps(pkgs);
}
std::map<std::string, long> Yum::get_active_locks() const {
    // Active locks are read through the dnf wrapper, while the lock for an external installation
    // comes from the rpm wrapper.
    return dnf().get_active_locks();
}
std::optional<Binaries::Role::HeldLock> Yum::lock_for_external_install() const {
    return rpm().get_lock_for_cmd({"--install"});
}

std::vector<std::string> Yum::get_version_locks(const std::vector<std::string>& pkgs) const {
    std::set<std::string> locked;
    // Lock entries are reduced to package names before they are compared, so `pkgs` must hold
    // plain names without a version.
    for (const auto& entry : dnf().versionlock_list())
        locked.insert(Binaries::Dnf::versionlock_entry_name(entry));
    std::vector<std::string> out;
    for (const auto& p : pkgs)
        if (locked.count(p)) out.push_back(p);
    return out;
}

bool Yum::remove_version_locks(const std::vector<std::string>& pkgs) const {
    // The whole list goes to dnf in one call, unlike in the Apt back-end, which works package by
    // package.
    return dnf().versionlock_delete(pkgs);
}

std::vector<std::string> Yum::installed_obsoletes() const {
    return rpm().installed_obsoletes();
}

Verdict Yum::check_can_install_packages() const {
    // Without a logger the progress messages are dropped; the verdict does not depend on them.
    auto say = [&](std::string_view text) {
        if (options_.logger) options_.logger->info(text);
    };
    // 1. The database must answer.
    CmdResult db = rpm().cmd({"-q", "--queryformat", "%{NAME}\n", "rpm"});
    // When rpm says that a package "is not installed", it has read its database, so that failure
    // is accepted. The status is a wait status with the exit code in the high byte: 256 >> 8 gives
    // 1.
    if (!db.ok() && db.output.find("is not installed") == std::string::npos)
        return {false, "The RPM database cannot be read (exit code " +
                           std::to_string(db.status >> 8) + "): " + db.output};
    // 2. A fresh installation has nothing more to check.
    if (std::getenv("ORVANE_BASE_INSTALL"))
        return {true, "The package manager is ready for the installation."};
    // 3. The package tool itself must be intact.
    say("Checking the package manager's own files.");
    // Verification needs the rpm package to be in the database; where it is not, this step is
    // passed over.
    if (rpm().cmd({"-q", "--", "rpm"}).ok()) {
        say("Verifying the rpm package.");
        // With --nodeps, unmet dependencies do not count against the package, which leaves its own
        // files as the subject.
        CmdResult v = rpm().cmd({"-V", "--nodeps", "--", "rpm"});
        if (!v.ok()) say(v.output);
    }
    // 4. A test transaction of the panel's probe package, when it is there.
    const std::string probe = Paths::under(Paths::Root::Product, "share/pkgr/probe.rpm");
    struct stat st {};
    // A missing or empty probe skips the test, and the verdict is then positive.
    if (::stat(probe.c_str(), &st) == 0 && st.st_size > 0) {
        say("Testing an installation of “" + probe + "”.");
        // --test goes through the transaction checks without installing anything. --replacepkgs
        // lets the test pass when the same package version is already installed.
        CmdResult t = rpm().cmd({"-U", "--test", "--replacepkgs", "--", probe});
        if (!t.ok())
            return {false, "A test installation of “" + probe + "” failed (exit code " +
                               std::to_string(t.status >> 8) + "): " + t.output};
    }
    return {true, "The package manager can install packages."};
}

// ---- Registry and front-end ----

namespace {

using Factory = std::function<std::unique_ptr<Base>(Options)>;

const std::map<std::string, Factory>& factories() {
    // The static table is filled once, on the first call, and the module names are registered in
    // that same step.
    static const std::map<std::string, Factory> table = [] {
        std::map<std::string, Factory> t = {
            {"Orvane::Pkgr::Apt",
             [](Options o) -> std::unique_ptr<Base> {
                 return std::make_unique<Apt>(std::move(o));
             }},
            {"Orvane::Pkgr::Yum",
             [](Options o) -> std::unique_ptr<Base> {
                 return std::make_unique<Yum>(std::move(o));
             }},
        };
        // The loader needs to know the names, but there is nothing to load, so each is registered
        // with a function that does nothing.
        for (const auto& [name, f] : t)
            LoadModule::register_module(name, [](const std::vector<std::string>&) {});
        return t;
    }();
    return table;
}

// The profile's package manager module; the Debian family's profiles (the
// fallback profile among them) name none, and use dpkg and apt.
std::string package_manager_module() {
    // can() is asked first because a profile need not have this entry. A profile without it and
    // one that returns an empty name both lead to the Apt back-end.
    std::string module = OS::can("package_manager_module") ? OS::package_manager_module() : "";
    return module.empty() ? "Orvane::Pkgr::Apt" : module;
}

}  // namespace

std::unique_ptr<Base> create_backend(const std::string& module, Options options) {
    // This has to come before load_module(): the first call of factories() registers the names
    // that load_module() looks for.
    const auto& table = factories();
    LoadModule::load_module(module);  // ModuleLoadError when not registered
    auto it = table.find(module);
    // Catches a module that the loader knows but this table does not, which would otherwise
    // dereference end().
    if (it == table.end()) throw_exception("ModuleLoadError", Json{{"module", module}});
    return it->second(std::move(options));
}

Base& instance() {
    // Made on the first call and shared by the functions below, together with its wrappers and
    // remembered answers. If create_backend() throws, the static stays unset and the next call
    // tries again.
    static std::unique_ptr<Base> backend = create_backend(package_manager_module());
    return *backend;
}

// This and the plain functions after it hand their arguments to the shared back-end unchanged, so
// its exceptions reach the caller, such as Unsupported from Apt.
std::string name() {
    return instance().name();
}
std::optional<std::string> get_package_version(const std::string& pkg) {
    return instance().get_package_version(pkg);
}
bool is_installed(const std::string& pkg) {
    return instance().is_installed(pkg);
}
bool add_repo_keys(const std::vector<std::string>& keys) {
    return instance().add_repo_keys(keys);
}
Versions get_version_for_packages(const std::vector<std::string>& p) {
    return instance().get_version_for_packages(p);
}
Versions get_version_with_arch_suffix(const std::vector<std::string>& p) {
    return instance().get_version_with_arch_suffix(p);
}
Versions query(const std::vector<std::string>& filter) {
    return instance().query(filter);
}
Changelog changelog(const std::vector<std::string>& pkgs) {
    return instance().changelog(pkgs);
}
std::map<std::string, std::optional<std::string>> get_packages_dependencies(
    const std::vector<std::string>& filter) {
    return instance().get_packages_dependencies(filter);
}
Versions installed_packages(const std::vector<std::string>& filter) {
    return instance().installed_packages(filter);
}
CmdResult install_or_upgrade_from_file(const std::vector<std::string>& paths) {
    return instance().install_or_upgrade_from_file(paths);
}
std::vector<std::string> list_files_from_package_path(const std::string& path) {
    return instance().list_files_from_package_path(path);
}
std::vector<std::string> list_files_from_installed_package(const std::string& name) {
    return instance().list_files_from_installed_package(name);
}
bool package_file_is_signed_by_orvane(const std::string& file) {
    return instance().package_file_is_signed_by_orvane(file);
}
bool verify_package(const std::string& pkg, const std::optional<std::string>& file) {
    return instance().verify_package(pkg, file);
}
std::optional<std::string> what_package_owns_this_file(const std::string& file) {
    return instance().what_package_owns_this_file(file);
}
Versions what_owns(const std::vector<std::string>& files) {
    return instance().what_owns(files);
}
Versions what_owns_no_errors(const std::vector<std::string>& files) {
    return instance().what_owns_no_errors(files);
}
std::optional<std::string> what_provides(const std::string& search) {
    return instance().what_provides(search);
}
bool is_capability_available(const std::string& search) {
    return instance().is_capability_available(search);
}
Details what_provides_with_details(const std::string& search) {
    return instance().what_provides_with_details(search);
}
std::vector<std::string> what_requires(const std::string& search) {
    return instance().what_requires(search);
}
std::map<std::string, std::string> get_package_requires(const std::string& pkg) {
    return instance().get_package_requires(pkg);
}
std::map<std::string, std::string> get_package_scripts(const std::vector<std::string>& pkgs) {
    return instance().get_package_scripts(pkgs);
}
std::string remove_packages_nodeps(const std::vector<std::string>& pkgs) {
    return instance().remove_packages_nodeps(pkgs);
}
std::map<std::string, long> get_active_locks() {
    return instance().get_active_locks();
}

std::optional<Binaries::Role::HeldLock> lock_for_external_install(Logger* logger) {
    // Owns a logger created here until the function returns; the options hold only a raw pointer
    // to it.
    std::shared_ptr<Logger> made;
    // A copy, so the shared back-end keeps its own logger while its other options carry over.
    Options o = instance().options();
    o.logger = logger ? logger : (made = Logger::create()).get();
    // A new back-end is needed for the logger to take effect, because the wrappers of the shared
    // one may already have been made with theirs.
    return create_backend(package_manager_module(), o)->lock_for_external_install();
}

std::vector<std::string> get_version_locks(const std::vector<std::string>& pkgs) {
    return instance().get_version_locks(pkgs);
}
bool remove_version_locks(const std::vector<std::string>& pkgs) {
    return instance().remove_version_locks(pkgs);
}

Verdict verify_package_manager_can_install_packages(Base& backend) {
    // Declared outside the try block so that the handler can read it.
    bool rang = false;
    try {
        // One limit of 600 seconds covers the whole check, not each command. The handler sets the
        // flag before it throws, so the flag is set by the time the exception is caught.
        Alarm alarm(600, [&] {
            rang = true;
            throw_exception("Timeout", Json{{"timeout", 600}});
        });
        Verdict v = backend.check_can_install_packages();
        // Still inside the try block, so a Timeout thrown at this point also becomes a verdict
        // instead of leaving the function.
        alarm.poll();
        return v;
    } catch (const std::exception& e) {
        // The flag decides, not the type of the exception, so a different error that arrives after
        // the alarm is reported as a timeout too. Other failures give their own text as the
        // reason.
        if (rang) return {false, "The package manager check did not finish within 600 seconds."};
        return {false, get_string(e)};
    }
}

Verdict verify_package_manager_can_install_packages() {
    return verify_package_manager_can_install_packages(instance());
}

std::vector<std::string> installed_orvane_obsoletes(const Base& backend) {
    // A name must begin with one of the listed prefixes and carry ".ov11" later on:
    // "dovecot-2.3.20-1.ov11" fits, "dovecot-2.3.20-1.el9" does not. At least one character has to
    // stand between the two.
    static const Regex kOurs(
        R"(^(orvane-|dovecot|exim|p0f|proftpd|pure-ftpd|page-composer).+\.ov11)");
    std::vector<std::string> out;
    // The list is a temporary owned by this loop, so its texts can be moved out.
    for (auto& p : backend.installed_obsoletes())
        if (kOurs.matches(p)) out.push_back(std::move(p));
    return out;
}

std::vector<std::string> installed_orvane_obsoletes() {
    return installed_orvane_obsoletes(instance());
}

}  // namespace Orvane::Pkgr
