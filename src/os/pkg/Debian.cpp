#include "os/pkg/Debian.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "util/StringFunc.hpp"

namespace Orvane::Binaries::Debian {

namespace {

using StringFunc::Trim::ws_trim;

bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "name:arch" -> "name".
std::string without_arch(std::string_view name) {
    return std::string(name.substr(0, name.find(':')));
}

}  // namespace

bool valid_package_name(std::string_view name) {
    static const Regex kName(R"(\A[a-z0-9][a-z0-9+.\-]*(?::[a-z0-9][a-z0-9\-]*)?\z)");
    return kName.matches(name);
}

// ---- dpkg ----

std::vector<std::string> Dpkg::base_args() const {
    return root_args({"--root=" + system_root()});
}

bool Dpkg::changes_system(const std::vector<std::string>& args) const {
    static const std::set<std::string> kChanging = {"-i",       "--install", "-r",
                                                    "--remove", "-P",        "--purge"};
    for (const auto& a : args) {
        if (a == "--") break;
        if (kChanging.count(a)) return true;
    }
    return false;
}

std::vector<std::string> Dpkg::parse_search(std::string_view output,
                                            const std::vector<std::string>& paths) {
    std::vector<std::string> owners;
    for (const auto& line : lines_of(output)) {
        if (Text::starts_with(line, "diversion by ") || Text::starts_with(line, "dpkg-query: ") ||
            Text::starts_with(line, "dpkg: "))
            continue;
        // "pkg1, pkg2:arch: /path": the path follows the first ": ".
        auto sep = line.find(": ");
        if (sep == std::string::npos) continue;
        const std::string path = line.substr(sep + 2);
        if (!paths.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) continue;
        for (const auto& p : Text::split(std::string_view(line).substr(0, sep), ", ")) {
            std::string name = without_arch(ws_trim(p));
            if (!name.empty() && std::find(owners.begin(), owners.end(), name) == owners.end())
                owners.push_back(name);
        }
    }
    return owners;
}

std::vector<std::string> Dpkg::what_owns(const std::string& file) const {
    if (file.empty() || file[0] != '/') return {};
    auto ask = [&](const std::string& path) {
        CmdResult r = cmd(with_operands({"--search"}, {path}));
        return r.ok() ? parse_search(r.output, {path}) : std::vector<std::string>{};
    };
    auto owners = ask(file);
    const std::string product = Paths::root(Paths::Root::Product) + "/";
    if (owners.empty() && Text::starts_with(file, "/usr/") && !Text::starts_with(file, product))
        owners = ask(file.substr(4));  // "/usr/bin/ls" -> "/bin/ls"
    return owners;
}

std::vector<std::string> Dpkg::what_owns_files_no_errors(
    const std::vector<std::string>& files) const {
    std::vector<std::string> absolute;
    for (const auto& f : files)
        if (!f.empty() && f[0] == '/') absolute.push_back(f);
    if (absolute.empty()) return {};
    CmdResult r = cmd(with_operands({"--search"}, absolute));
    auto owners = parse_search(r.output, absolute);
    std::sort(owners.begin(), owners.end());
    return owners;
}

std::map<std::string, ListedPackage> Dpkg::parse_listing(std::string_view output) {
    std::map<std::string, ListedPackage> out;
    auto lines = lines_of(output);
    auto ruler = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return Text::starts_with(l, "+++-"); });
    if (ruler == lines.end()) return out;
    static const Regex kLine(R"(\A(\S{3})\s+(\S+)\s+(\S+)\s+(\S+)\s*(.*)\z)");
    for (auto it = ruler + 1; it != lines.end(); ++it) {
        if (it->empty()) continue;
        auto m = kLine.search(*it);
        if (!m)
            throw_exception("Orvane::Exception",
                            "The package listing has a line that cannot be read: [_1]", {*it});
        const std::string_view flags = m->group(1);
        ListedPackage p{.version = std::string(m->group(3)),
                        .arch = std::string(m->group(4)),
                        .description = std::string(m->group(5)),
                        .desired = flags[0],
                        .status = flags[1],
                        .error = flags[2] == ' ' ? "" : std::string(1, flags[2])};
        out[without_arch(m->group(2))] = std::move(p);
    }
    return out;
}

std::map<std::string, ListedPackage> Dpkg::installed_packages() const {
    auto run = run_split({"--list"});
    if (run.CHILD_ERROR() != 0)
        throw_exception("Orvane::Exception", "“[_1]” failed with status [_2]: [_3]",
                        {bin_path().value_or(""), std::to_string(run.CHILD_ERROR()),
                         run.stdout() + run.stderr()});
    return parse_listing(run.stdout());
}

std::vector<std::string> Dpkg::parse_contents(std::string_view output) {
    std::vector<std::string> files;
    // "perms owner/group size date time name[ -> target| link to target]"
    static const Regex kLine(R"(\A\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+(.+?)\z)");
    for (const auto& line : lines_of(output)) {
        auto m = kLine.search(line);
        if (!m) continue;
        std::string name(m->group(1));
        if (line[0] == 'l') {
            auto arrow = name.find(" -> ");
            if (arrow != std::string::npos) name.resize(arrow);
        } else if (line[0] == 'h') {
            auto link = name.find(" link to ");
            if (link != std::string::npos) name.resize(link);
        }
        if (!name.empty() && name[0] == '.') name.erase(0, 1);
        if (name.empty() || name.back() == '/') continue;
        files.push_back(std::move(name));
    }
    return files;
}

std::vector<std::string> Dpkg::list_files_from_package_path(const std::string& path) const {
    CmdResult r = cmd_but_warn_on_fail({"--contents", "--", path});
    if (!r.ok()) return {};
    return parse_contents(r.output);
}

CmdResult Dpkg::install(const std::vector<std::string>& paths) const {
    check_operands(paths, "package file");
    return run_or_die(with_operands({"--install"}, paths));
}

CmdResult Dpkg::remove_nodeps(const std::vector<std::string>& packages) const {
    check_operands(packages, "package name");
    return cmd(
        with_operands({"--ignore-depends=" + Text::join(packages, ","), "--remove"}, packages));
}

CmdResult Dpkg::verify(const std::string& package) const {
    check_operands({package}, "package name");
    return cmd(with_operands({"--verify"}, {package}));
}

// ---- dpkg-query ----

std::vector<std::string> DpkgQuery::base_args() const {
    return root_args({"--root=" + system_root()});
}

std::map<std::string, std::string> DpkgQuery::parse_query(std::string_view output,
                                                          bool with_arch_suffix) {
    std::map<std::string, std::string> out;
    for (const auto& line : lines_of(output)) {
        auto f = Text::split(line, '\t', Text::KeepEmpty::Yes);
        // The second letter of the abbreviated status is the state: "ii" and
        // the held "hi" are installed; "rc", "un" and the half states are not.
        if (f.size() < 4 || f[0].size() < 2 || f[0][1] != 'i' || f[1].empty()) continue;
        out.emplace(f[1], with_arch_suffix ? f[2] + "." + f[3] : f[2]);
    }
    return out;
}

std::map<std::string, std::string> DpkgQuery::query(const std::vector<std::string>& filter) const {
    check_operands(filter, "package name");
    auto run = run_split(with_operands(
        {"--show", "--showformat=${db:Status-Abbrev}\t${Package}\t${Version}\t${Architecture}\n"},
        filter));
    return parse_query(run.stdout(), pkg_options().with_arch_suffix);
}

bool DpkgQuery::is_installed(const std::string& package) const {
    if (!valid_package_name(package)) return false;
    auto run = run_split(with_operands({"--show", "--showformat=${db:Status-Status}"}, {package}));
    return run.CHILD_ERROR() == 0 && Text::starts_with(run.stdout(), "installed");
}

std::map<std::string, std::string> DpkgQuery::depends(
    const std::vector<std::string>& filter) const {
    check_operands(filter, "package name");
    auto run = run_split(with_operands(
        {"--show", "--showformat=${db:Status-Abbrev}\t${Package}\t${Depends}\n"}, filter));
    std::map<std::string, std::string> out;
    for (const auto& line : lines_of(run.stdout())) {
        auto f = Text::split(line, '\t', Text::KeepEmpty::Yes);
        if (f.size() >= 3 && f[0].size() >= 2 && f[0][1] == 'i') out.emplace(f[1], f[2]);
    }
    return out;
}

// ---- apt-cache ----

std::vector<std::string> AptCache::base_args() const {
    return root_args({"-o", "Dir=" + system_root()});
}

bool AptCache::changes_system(const std::vector<std::string>& args) const {
    return !args.empty() && args[0] == "gencaches";
}

std::vector<Record> AptCache::parse_show(std::string_view output) {
    std::vector<Record> records;
    std::vector<std::string> blocks;
    std::string current;
    for (const auto& line : Text::split(output, '\n', Text::KeepEmpty::Yes)) {
        if (line.empty()) {
            if (!current.empty()) blocks.push_back(std::move(current));
            current.clear();
        } else {
            current += line + "\n";
        }
    }
    if (!current.empty() && Text::starts_with(current, "Package:"))
        blocks.push_back(std::move(current));
    for (const auto& block : blocks) {
        Record r;
        std::string key;
        for (const auto& line : lines_of(block)) {
            if ((line[0] == ' ' || line[0] == '\t') && !key.empty()) {
                r[key] += "\n" + line;
                continue;
            }
            auto sep = line.find(": ");
            if (sep == std::string::npos) {
                if (Text::ends_with(line, ":"))
                    r[key = StringFunc::Case::ToLower(line.substr(0, line.size() - 1))] = "";
                continue;
            }
            key = StringFunc::Case::ToLower(line.substr(0, sep));
            r[key] = line.substr(sep + 2);
        }
        if (!r.empty()) records.push_back(std::move(r));
    }
    return records;
}

std::vector<Record> AptCache::show_records(const std::vector<std::string>& packages,
                                           bool candidate_only) const {
    check_operands(packages, "package name");
    std::vector<std::string> args = {"show"};
    if (candidate_only) args.push_back("--no-all-versions");
    auto run = run_split(with_operands(args, packages));
    if (run.CHILD_ERROR() != 0) return {};
    return parse_show(run.stdout());
}

std::optional<Record> AptCache::show(const std::string& package) const {
    auto records = show_records({package}, true);
    if (records.empty()) return std::nullopt;
    return records.front();
}

std::vector<Record> AptCache::show_all_versions(const std::vector<std::string>& packages) const {
    return show_records(packages, false);
}

std::vector<std::string> AptCache::parse_rdepends(std::string_view output) {
    // "name\nReverse Depends:\n  dep1\n |dep2\n": the entries are the
    // indented lines after the heading; "|" marks an alternative.
    std::vector<std::string> out;
    bool in_list = false;
    for (const auto& line : lines_of(output)) {
        if (Text::starts_with(line, "Reverse Depends:")) {
            in_list = true;
            continue;
        }
        if (!in_list || line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
        std::string entry = ws_trim(line);
        if (!entry.empty() && entry[0] == '|') entry = ws_trim(entry.substr(1));
        entry = entry.substr(0, entry.find_first_of(" \t"));
        if (!entry.empty() && std::find(out.begin(), out.end(), entry) == out.end())
            out.push_back(entry);
    }
    return out;
}

std::vector<std::string> AptCache::rdepends(const std::string& package) const {
    check_operands({package}, "package name");
    auto run = run_split(with_operands({"rdepends"}, {package}));
    if (run.CHILD_ERROR() != 0) return {};
    return parse_rdepends(run.stdout());
}

// ---- apt-mark ----

std::vector<std::string> AptMark::base_args() const {
    // apt-mark changes holds through dpkg, which must act on the same root.
    return root_args(
        {"-o", "Dir=" + system_root(), "-o", "DPkg::Options::=--root=" + system_root()});
}

bool AptMark::changes_system(const std::vector<std::string>& args) const {
    return !args.empty() && (args[0] == "hold" || args[0] == "unhold");
}

std::vector<std::string> AptMark::showhold() const {
    auto run = run_split({"showhold"});
    std::vector<std::string> out;
    if (run.CHILD_ERROR() != 0) return out;
    for (const auto& line : lines_of(run.stdout())) {
        std::string name = ws_trim(line);
        if (!name.empty()) out.push_back(without_arch(name));
    }
    return out;
}

bool AptMark::hold(const std::string& package) const {
    check_operands({package}, "package name");
    return cmd(with_operands({"hold"}, {package})).ok();
}

bool AptMark::unhold(const std::string& package) const {
    check_operands({package}, "package name");
    return cmd(with_operands({"unhold"}, {package})).ok();
}

// ---- changelogs ----

std::map<std::string, std::vector<std::string>> ChangelogParser::parse_changes(
    std::string_view output) {
    static const Regex kHeader(R"(^\s(\S+)\s+\(([^)]*)\))");
    static const Regex kPanelVersion(R"(^\s+(\S+)\s+\(([0-9a-zA-Z.-]+)~u[0-9]+\))");
    static const Regex kEntry(R"(^\s+[\*\-]\s+(.*)$)");
    std::map<std::string, std::vector<std::string>> out;
    std::optional<std::string> version;
    bool in_changes = false;
    for (const auto& line : lines_of(output)) {
        if (!in_changes) {
            in_changes = Text::starts_with(line, "Changes:");
            continue;
        }
        if (line.empty() || (line[0] != ' ' && line[0] != '\t')) break;  // the next field
        if (line == " .") continue;  // an empty line of the field
        if (kHeader.matches(line)) {
            // Only the panel's own versions are kept; any other header ends
            // the version before it, so its entries go nowhere.
            auto m = kPanelVersion.search(line);
            version = m ? std::optional<std::string>(std::string(m->group(2))) : std::nullopt;
            if (version) out[*version];
            continue;
        }
        if (!version) continue;
        auto& entries = out[*version];
        if (auto m = kEntry.search(line))
            entries.emplace_back(m->group(1));
        else if (!entries.empty())
            entries.back() += " " + StringFunc::Trim::ltrim(line);
    }
    return out;
}

std::optional<std::map<std::string, std::vector<std::string>>> ChangelogParser::parse_file(
    const std::string& path) const {
    check_operands({path}, "changelog file");
    auto run = run_split({"-l", path, "--all"});
    if (run.CHILD_ERROR() != 0) return std::nullopt;
    return parse_changes(run.stdout());
}

std::optional<std::string> changelog_file(const std::string& package) {
    if (!valid_package_name(package)) return std::nullopt;
    const std::string name = without_arch(package);
    for (const char* leaf :
         {"changelog.Debian.gz", "changelog.gz", "changelog.Debian", "changelog"}) {
        std::string path = Paths::under(Paths::Root::Usr, "share/doc/" + name + "/" + leaf);
        if (is_file(path)) return path;
    }
    return std::nullopt;
}

}  // namespace Orvane::Binaries::Debian
