#include "os/pkg/Rpm.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "os/OS.hpp"
#include "util/StringFunc.hpp"

namespace Orvane::Binaries {

namespace {

using StringFunc::Trim::ws_trim;

std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool package_manager_is_dnf() {
    return OS::can("package_manager") && OS::package_manager() == "dnf";
}

}  // namespace

std::vector<std::string> rpm_foreign_locks() {
    return {Paths::under(Paths::Root::Var_System, "lib/rpm/.rpm.lock"),
            Paths::under(Paths::Root::Run, "yum.pid")};
}

// ---- rpm ----

std::optional<std::string> Rpm::bin_path() const {
    return first_executable({"/usr/bin/rpm", "/bin/rpm"});
}

std::vector<std::string> Rpm::base_args() const {
    return root_args({"--root", system_root(), "--dbpath", "/var/lib/rpm"});
}

bool Rpm::changes_system(const std::vector<std::string>& args) const {
    if (args.empty()) return true;
    const std::string& action = args[0];
    if (action == "-q" || action == "--query") return false;
    // A test transaction changes nothing.
    if ((action == "-U" || action == "-i" || action == "-e") &&
        std::find(args.begin(), args.end(), "--test") != args.end())
        return false;
    return true;
}

std::string Rpm::version_format() const {
    return pkg_options().with_arch_suffix ? "%{NAME} %{VERSION}-%{RELEASE}.%{ARCH}\n"
                                          : "%{NAME} %{VERSION}-%{RELEASE}\n";
}

std::map<std::string, std::optional<std::string>> Rpm::parse_versions(std::string_view output,
                                                                      bool strict) {
    static const Regex kNotInstalled(R"(^package (.+?) is not installed$)");
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& line : lines_of(output)) {
        if (line.find("not installed") != std::string::npos) continue;
        if (strict && kNotInstalled.matches(line)) continue;
        std::istringstream in(line);
        std::string name, version;
        if (!(in >> name)) continue;
        out[name] = (in >> version) ? std::optional<std::string>(version) : std::nullopt;
    }
    return out;
}

std::map<std::string, std::optional<std::string>> Rpm::query(
    const std::vector<std::string>& filter) const {
    check_operands(filter, "package name");
    std::vector<std::string> args = {"-q", "--queryformat", version_format()};
    if (filter.empty()) args.push_back("-a");
    auto run = run_split(with_operands(args, filter));
    return parse_versions(run.stdout(), false);
}

std::map<std::string, std::optional<std::string>> Rpm::installed_packages(
    const std::vector<std::string>& filter) const {
    try {
        return query(filter);
    } catch (const Exception&) {
        return {};
    }
}

std::map<std::string, std::optional<std::string>> Rpm::get_version(
    const std::vector<std::string>& filter) const {
    if (filter.empty()) throw_exception("MissingParameter", Json{{"name", "filter"}});
    check_operands(filter, "package name");
    auto run = run_split(with_operands({"-q", "--queryformat", version_format()}, filter));
    return parse_versions(run.stdout(), true);
}

bool Rpm::has_rpm(const std::string& name) const {
    if (name.empty()) throw_exception("MissingParameter", Json{{"name", "name"}});
    return installed_packages({name}).count(name) > 0;
}

std::map<std::string, std::map<std::string, std::vector<std::string>>> Rpm::parse_changelog(
    std::string_view output) {
    static const Regex kPackage(R"(^# (\S+)$)");
    static const Regex kVersion(R"(^\*.*>\s-?\s*([0-9a-zA-Z.-]+)[~A-Za-z0-9]*$)");
    static const Regex kEntry(R"(^- (.*))");
    static const Regex kMore(R"(^\s+(.*))");
    std::map<std::string, std::map<std::string, std::vector<std::string>>> out;
    std::optional<std::string> pkg, version;
    for (const auto& line : lines_of(output)) {
        if (ws_trim(line).empty()) continue;
        if (auto m = kPackage.search(line)) {
            pkg = std::string(m->group(1));
            version.reset();
            out[*pkg];
        } else if (auto v = kVersion.search(line); v && pkg) {
            version = std::string(v->group(1));
            out[*pkg][*version];
        } else if (!pkg || !version) {
            continue;
        } else if (auto e = kEntry.search(line)) {
            out[*pkg][*version].emplace_back(e->group(1));
        } else if (auto c = kMore.search(line)) {
            auto& entries = out[*pkg][*version];
            if (!entries.empty()) entries.back() += " " + std::string(c->group(1));
        }
    }
    return out;
}

std::map<std::string, std::map<std::string, std::vector<std::string>>> Rpm::changelog(
    const std::vector<std::string>& pkgs) const {
    if (pkgs.empty()) return {};
    check_operands(pkgs, "package name");
    auto run = run_split(with_operands(
        {"-q", "--queryformat",
         "# %{NAME}\n[* %{CHANGELOGTIME:day} %{CHANGELOGNAME}\n%{CHANGELOGTEXT}\n\n]"},
        pkgs));
    return parse_changelog(run.stdout());
}

std::optional<std::vector<std::string>> Rpm::what_requires(const std::string& capability) const {
    check_operands({capability}, "capability");
    auto run = run_split(with_operands({"-q", "--whatrequires"}, {capability}));
    if (run.CHILD_ERROR() != 0) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& l : lines_of(run.stdout())) out.push_back(ws_trim(l));
    return out;
}

std::map<std::string, std::string> Rpm::owners(const std::vector<std::string>& files,
                                               bool errors) const {
    if (files.empty()) throw_exception("MissingParameter", Json{{"name", "files"}});
    check_operands(files, "file");
    static const Regex kNotOwned(R"(^file (.+?) is not owned by any package$)");
    static const Regex kOwner(R"(^(\S+)\s+(.+?)$)");
    auto run = run_split(with_operands({"-q", "--queryformat", version_format(), "-f"}, files));
    std::vector<std::string> unowned;
    std::map<std::string, std::string> out;
    for (const auto& line : lines_of(run.stdout())) {
        if (auto m = kNotOwned.search(line)) {
            unowned.emplace_back(m->group(1));
            continue;
        }
        if (auto m = kOwner.search(line))
            out.emplace(std::string(m->group(1)), std::string(m->group(2)));
    }
    if (errors && !unowned.empty())
        throw_exception("Orvane::Exception", "No package owns [_1].", {Text::join(unowned, ", ")},
                        Json{{"files", unowned}});
    if (errors && run.CHILD_ERROR() != 0)
        throw_exception("Orvane::Exception", "The owners of [_1] could not be found: [_2]",
                        {Text::join(files, ", "), run.stdout() + run.stderr()},
                        Json{{"files", files}});
    return out;
}

std::map<std::string, std::string> Rpm::what_owns(const std::vector<std::string>& files) const {
    return owners(files, true);
}
std::map<std::string, std::string> Rpm::what_owns_no_errors(
    const std::vector<std::string>& files) const {
    return owners(files, false);
}

std::map<std::string, std::optional<std::string>> Rpm::qR(
    const std::vector<std::string>& filter) const {
    check_operands(filter, "package name");
    static const Regex kNotInstalled(R"(^package (.+?) is not installed$)");
    static const Regex kRule(R"(^(\S+?)\s+(.+?)$)");
    auto run = run_split(with_operands({"-q", "-R"}, filter));
    std::vector<std::string> missing;
    for (const auto& l : lines_of(run.stdout()))
        if (auto m = kNotInstalled.search(l)) missing.emplace_back(m->group(1));
    if (!missing.empty())
        throw_exception("Orvane::Exception", "The package [_1] is not installed.",
                        {Text::join(missing, ", ")}, Json{{"packages", missing}});
    std::map<std::string, std::optional<std::string>> out;
    if (run.CHILD_ERROR() != 0) {
        if (!(run.stdout() + run.stderr()).empty())
            throw_exception("Orvane::Exception", "The requirements of [_1] could not be read: [_2]",
                            {Text::join(filter, ", "), run.stdout() + run.stderr()});
        return out;
    }
    for (const auto& l : lines_of(run.stdout())) {
        std::string line = ws_trim(l);
        if (line.empty()) continue;
        if (auto m = kRule.search(line))
            out[std::string(m->group(1))] = std::string(m->group(2));
        else
            out[line] = std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::string>> Rpm::list_files_from_package_path(
    const std::string& path) const {
    check_operands({path}, "package file");
    CmdResult r = cmd_but_warn_on_fail(with_operands({"-q", "-l", "-p"}, {path}));
    if (!r.ok()) return std::nullopt;
    static const Regex kBreaks(R"((?:\r?\n)+)");
    return Text::split(kBreaks.replace_all_literal(r.output, "\n"), '\n');
}

std::optional<std::vector<std::string>> Rpm::list_files_from_installed_package(
    const std::string& name) const {
    check_operands({name}, "package name");
    CmdResult r = cmd_but_warn_on_fail(with_operands({"-q", "-l"}, {name}));
    if (!r.ok()) return std::nullopt;
    return Text::split(r.output, '\n');
}

std::optional<std::string> Rpm::what_provides(const std::string& search) const {
    if (search.empty()) return std::nullopt;
    check_operands({search}, "capability");
    CmdResult r = cmd(with_operands({"-q", "--whatprovides"}, {search}));
    if (!r.ok()) {
        if (Text::starts_with(r.output, "no package provides")) return std::nullopt;
        throw_exception("Orvane::Exception", "“[_1]” failed: [_2]",
                        {describe({"--whatprovides", search}), r.output});
    }
    return chomp(r.output);
}

std::vector<std::map<std::string, std::string>> Rpm::what_provides_with_details(
    const std::string& search) const {
    if (search.empty()) return {};
    check_operands({search}, "capability");
    // Separators that package data cannot hold.
    const std::string fs = "\x1f", rs = "\x1e";
    std::string format;
    for (const auto& f : kProvidesFields) {
        std::string tag = StringFunc::Case::ToUpper(f);
        format += (format.empty() ? "" : fs) + "%{" + tag + "}";
    }
    format += rs;
    auto run =
        run_split(with_operands({"-q", "--queryformat", format, "--whatprovides"}, {search}));
    std::vector<std::map<std::string, std::string>> out;
    if (run.CHILD_ERROR() != 0) return out;
    for (const auto& record : Text::split(run.stdout(), rs)) {
        auto fields = Text::split(record, fs, Text::KeepEmpty::Yes);
        if (fields.size() != kProvidesFields.size()) continue;
        std::map<std::string, std::string> r;
        for (size_t i = 0; i < fields.size(); ++i) r[kProvidesFields[i]] = chomp(fields[i]);
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<std::map<std::string, std::string>> Rpm::get_package_requires(
    const std::string& pkg) const {
    check_operands({pkg}, "package name");
    auto run = run_split(with_operands({"-q", "--requires"}, {pkg}));
    if (run.CHILD_ERROR() != 0) return std::nullopt;
    static const Regex kLine(R"(^(\S+)(?: (.+))?)");
    std::map<std::string, std::string> out;
    for (const auto& l : lines_of(run.stdout()))
        if (auto m = kLine.search(l)) out[std::string(m->group(1))] = std::string(m->group(2));
    return out;
}

bool Rpm::add_repo_keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> errors;
    for (const auto& key : keys) {
        if (key.empty() || key[0] == '-') {
            errors.push_back("The key “" + key + "” is not valid: it is empty or begins with “-”.");
            continue;
        }
        CmdResult r = cmd(with_operands({"--import"}, {key}));
        if (!r.ok())
            errors.push_back("“" + describe({"--import", "--", key}) + "” failed with status " +
                             std::to_string(r.status) + ": " + chomp(r.output));
    }
    if (keys.empty() || !errors.empty()) {
        std::string text =
            "Not every repository key could be imported (" + Text::join(keys, ", ") + "):";
        for (const auto& e : errors) text += "\n" + e;
        Debug::log_warn(text);
        return false;
    }
    return true;
}

CmdResult Rpm::install_or_upgrade_from_file(const std::vector<std::string>& paths) const {
    if (paths.empty()) throw_exception("MissingParameter", Json{{"name", "paths"}});
    check_operands(paths, "package file");
    return run_or_die(with_operands({"-U", "--replacepkgs"}, paths));
}

bool Rpm::verify_package(const std::string& package, const std::optional<std::string>& file) const {
    // The file is one of the system the tool acts on.
    if (package.empty() || (file && !exists(system_root() + *file))) return false;
    check_operands({package}, "package name");
    auto run = run_split(with_operands({"-V", "--nodeps"}, {package}));
    if (run.CHILD_ERROR() == 0 && run.stdout().empty()) return true;
    static const Regex kChanged(R"(^\.*[^. ])");
    for (const auto& line : lines_of(run.stdout())) {
        if (file && !Text::ends_with(line, " " + *file)) continue;
        if (kChanged.matches(line)) return false;
    }
    // A failure that names no changed file of interest: only a package
    // that is not installed is not verified.
    return run.stdout().find("is not installed") == std::string::npos;
}

bool Rpm::package_file_is_signed_by(const std::string& file, const PanelKey& key) const {
    check_operands({file}, "package file");
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    ScratchDir home;
    const std::string keyring = home.path() + "/gnupg", exported = home.path() + "/key.asc";
    ::mkdir(keyring.c_str(), 0700);
    Gpg(pkg_options()).import_only(key, keyring, exported);
    // A keyring of its own that holds only the panel key, and a check that
    // fails unless a signature is present and made by a key in it.
    RpmKeys keys(pkg_options());
    const std::string db = home.path() + "/rpmdb";
    if (!keys.cmd({"--dbpath", db, "--import", "--", exported}).ok()) return false;
    CmdResult r = keys.cmd(
        {"--dbpath", db, "--define", "_pkgverify_level signature", "--checksig", "--", file});
    return r.ok();
}

bool Rpm::package_file_is_signed_by_orvane(const std::string& file) const {
    return package_file_is_signed_by(file, configured_panel_key());
}

std::optional<std::map<std::string, std::string>> Rpm::get_rpm_scripts(
    const std::vector<std::string>& pkgs) const {
    if (pkgs.empty()) return std::nullopt;
    check_operands(pkgs, "package name");
    std::map<std::string, std::string> out;
    for (const auto& p : pkgs) {
        auto run = run_split(with_operands({"-q", "--scripts"}, {p}));
        if (run.CHILD_ERROR() != 0) {
            if (pkgs.size() == 1) return std::nullopt;
            continue;
        }
        out[p] = run.stdout();
    }
    return out;
}

std::vector<std::string> Rpm::installed_obsoletes() const {
    auto run = run_split({"-q", "-a", "--queryformat", "[%{OBSOLETENEVRS}\n]"});
    static const Regex kCut(R"( [>=<].*$)");
    std::set<std::string> names;
    for (const auto& l : lines_of(run.stdout())) {
        std::string name = ws_trim(kCut.replace_all_literal(l, ""));
        if (!name.empty() && name != "(none)" && name[0] != '-') names.insert(name);
    }
    if (names.empty()) return {};
    auto q = run_split(with_operands({"-q"}, std::vector<std::string>(names.begin(), names.end())));
    static const Regex kNot(R"(^package .+ is not installed)");
    std::vector<std::string> out;
    for (const auto& l : lines_of(q.stdout()))
        if (!kNot.matches(l)) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

std::string Rpm::remove_packages_nodeps(const std::vector<std::string>& pkgs) const {
    if (pkgs.empty()) return "No packages were given to remove.";
    check_operands(pkgs, "package name");
    return cmd(with_operands({"-e", "--nodeps"}, pkgs)).output;
}

// ---- yum and dnf ----

std::vector<std::string> Yum::base_args() const {
    return root_args({"--installroot=" + system_root()});
}

bool Yum::changes_system(const std::vector<std::string>& args) const {
    static const std::set<std::string> kReadOnly = {
        "list", "info", "search", "provides", "repolist", "repoquery", "check-update"};
    for (const auto& a : args) {
        if (a.empty() || a[0] == '-') continue;  // options before the action
        return kReadOnly.count(a) == 0;
    }
    return true;
}

std::vector<std::string> Dnf::locks_to_wait_for() const {
    auto files = Yum::locks_to_wait_for();
    files.push_back(Paths::under(Paths::Root::Var_System, "cache/dnf/metadata_lock.pid"));
    return files;
}

std::vector<std::string> Dnf::parse_versionlock_list(std::string_view output) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(output)) {
        std::string line = chomp(l);
        if (line.empty() || Text::starts_with(line, "Last metadata")) continue;
        out.push_back(line);
    }
    return out;
}

std::string Dnf::versionlock_entry_name(std::string_view entry) {
    // "[epoch:]name-version-release[.arch|.*]": the name may itself hold
    // dashes followed by digits ("python3-3to2"), so only the last two
    // dash-separated fields go, and only when the version begins with a digit.
    std::string e(entry);
    if (auto colon = e.find(':');
        colon != std::string::npos && e.find_first_not_of("0123456789") == colon)
        e.erase(0, colon + 1);
    static const Regex kVersionRelease(R"(\A(.+)-[0-9][^-]*-[^-]+\z)");
    if (auto m = kVersionRelease.search(e)) return std::string(m->group(1));
    static const Regex kStar(R"(\.\*\z)");
    return kStar.replace_all_literal(e, "");
}

std::vector<std::string> Dnf::versionlock_list() const {
    CmdResult r = cmd({"versionlock", "list"});
    if (!r.ok()) return {};
    return parse_versionlock_list(r.output);
}

bool Dnf::versionlock_delete(const std::vector<std::string>& pkgs) const {
    if (pkgs.empty()) return false;
    check_operands(pkgs, "package name");
    return cmd(with_operands({"versionlock", "delete"}, pkgs)).ok();
}

// ---- repoquery ----

std::optional<std::string> RepoQuery::bin_path() const {
    return first_executable({"/usr/bin/repoquery", "/usr/bin/dnf"});
}

std::map<std::string, std::string> RepoQuery::env() const {
    auto vars = PkgTool::env();
    for (const auto& name : special_lang_env_vars()) vars[name] = "C";
    return vars;
}

std::vector<std::string> RepoQuery::base_args() const {
    std::vector<std::string> args;
    if (Text::ends_with(bin_path().value_or(""), "/dnf")) args.push_back("repoquery");
    for (auto& a : root_args({"--installroot=" + system_root()})) args.push_back(std::move(a));
    if (package_manager_is_dnf()) args.push_back("--quiet");
    return args;
}

std::vector<std::map<std::string, std::string>> RepoQuery::query(
    const std::vector<std::string>& query_args, const std::vector<std::string>& attrs) const {
    const std::string stamp = std::to_string(::time(nullptr)) + "." + std::to_string(::getpid());
    const std::string attr_sep = "~ORVANE-SEP-" + stamp + "-ATTR~";
    const std::string pkg_sep = "~ORVANE-SEP-" + stamp + "-PKG~";
    std::string format;
    for (size_t i = 0; i < attrs.size(); ++i) format += (i ? attr_sep : "") + "%{" + attrs[i] + "}";
    format += pkg_sep;
    std::vector<std::string> args = query_args;
    args.insert(args.begin(), {"--queryformat", format});
    auto run = run_split(args);
    std::vector<std::map<std::string, std::string>> out;
    if (run.CHILD_ERROR() != 0) return out;
    for (const auto& pkg : Text::split(ws_trim(run.stdout()), pkg_sep)) {
        if (ws_trim(pkg).empty()) continue;
        auto fields = Text::split(pkg, attr_sep, Text::KeepEmpty::Yes);
        if (fields.size() != attrs.size()) continue;
        std::map<std::string, std::string> r;
        for (size_t i = 0; i < attrs.size(); ++i) r[attrs[i]] = ws_trim(fields[i]);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::map<std::string, std::string>> RepoQuery::get_all_packages(
    const std::string& baseurl, const std::vector<std::string>& attrs) const {
    if (baseurl.empty()) throw_exception("MissingParameter", Json{{"name", "baseurl"}});
    check_operands({baseurl}, "repository address");
    static const Regex kAttr(R"(\A[a-z_]+\z)");
    for (const auto& a : attrs)
        if (!kAttr.matches(a))
            throw_exception("InvalidParameter", Json{{"name", "attribute"}, {"value", a}});
    const std::string repo = "orvane-repoquery-tmp";
    return query({"--repofrompath=" + repo + "," + baseurl, "--disablerepo=*",
                  "--enablerepo=" + repo, "--all"},
                 attrs.empty() ? kDefaultAttrs : attrs);
}

std::vector<std::map<std::string, std::string>> RepoQuery::whatprovides(
    const std::string& item) const {
    check_operands({item}, "capability");
    return query({"--whatprovides", item}, kProvidesAttrs);
}

}  // namespace Orvane::Binaries
