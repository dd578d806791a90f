// Detecting the distribution.
//
// Contents:
//   1. os-release values and lines
//   2. The fields of a release
//   3. The cache link
//   4. get_os_info
#include "os/SysBootstrap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/ConfigFiles.hpp"
#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/Autodie.hpp"
#include "files/LoadFile.hpp"
#include "files/Mkdir.hpp"
#include "os/OS.hpp"

namespace Orvane::OS::SysBootstrap {

// ---------------------------------------------------------------------------
// 1. os-release values and lines
// ---------------------------------------------------------------------------

std::string unquote(std::string_view raw) {
    std::string out;
    enum class In { Plain, Double, Single } in = In::Plain;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        switch (in) {
            case In::Plain:
                if (c == '"') in = In::Double;
                else if (c == '\'') in = In::Single;
                else if (c == '\\' && i + 1 < raw.size()) out += raw[++i];
                else out += c;
                break;
            case In::Double:
                if (c == '"') in = In::Plain;
                else if (c == '\\' && i + 1 < raw.size() && std::string_view("$\"\\`").find(raw[i + 1]) != std::string_view::npos)
                    out += raw[++i];
                else out += c;
                break;
            case In::Single:
                if (c == '\'') in = In::Plain;
                else out += c;
                break;
        }
    }
    return out;
}

namespace {

// The value as the profile uses it: unquoted, then cut at the first white
// space ("9.4 (Blue Onyx)" -> "9.4").
std::string value_of(std::string_view raw) {
    std::string v = unquote(raw);
    size_t ws = v.find_first_of(" \t\r\n\f\v");
    if (ws != std::string::npos) v.erase(ws);
    return v;
}

}  // namespace

Release parse_os_release(std::string_view text) {
    static const Regex kLine(R"(\A\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*?)\s*\z)", Regex::DotAll);
    Release r;
    for (const std::string& line : Text::split(text, '\n', Text::KeepEmpty::Yes)) {
        if (r.id && r.version_id && r.version) break;
        auto m = kLine.search(line);
        if (!m) continue;  // blank, comment or malformed
        std::string_view key = m->group(1);
        std::optional<std::string>* slot = key == "ID"           ? &r.id
                                           : key == "VERSION_ID" ? &r.version_id
                                           : key == "VERSION"    ? &r.version
                                                                 : nullptr;
        if (slot && !*slot) *slot = value_of(m->group(2));
    }
    return r;
}

// ---------------------------------------------------------------------------
// 2. The fields of a release
// ---------------------------------------------------------------------------
namespace {

// "a.b.c.d" into at most four fields, empty ones kept.
std::vector<std::string> version_fields(const std::optional<std::string>& v) {
    if (!v) return {};
    std::vector<std::string> all = Text::split(*v, '.', Text::KeepEmpty::Yes);
    if (all.size() > 4) {
        std::vector<std::string> rest(all.begin() + 3, all.end());
        all.resize(3);
        all.push_back(Text::join(rest, "."));
    }
    return all;
}

std::optional<std::string> field(const std::vector<std::string>& f, size_t i) {
    if (i < f.size()) return f[i];
    return std::nullopt;
}

bool missing(const std::optional<std::string>& v) { return !v || v->empty(); }

[[noreturn]] void incomplete(const std::optional<std::string>& distro, const std::optional<std::string>& major,
                             const std::optional<std::string>& minor, const std::optional<std::string>& build) {
    auto show = [](const std::optional<std::string>& v) { return v ? "“" + *v + "”" : std::string("(undefined)"); };
    throw_raw("Orvane::Exception", "The system could not determine the operating system from “" +
                                       ConfigFiles::os_release_file() + "”: distro " + show(distro) + ", major " +
                                       show(major) + ", minor " + show(minor) + ", build " + show(build) + ".");
}

}  // namespace

Info info_from_release(const Release& release) {
    std::optional<std::string> distro = release.id;
    if (distro && ::access(ConfigFiles::cloudlinux_marker_file().c_str(), F_OK) == 0) distro = "cloudlinux";

    std::vector<std::string> id = version_fields(release.version_id);
    std::optional<std::string> major = field(id, 0), minor = field(id, 1), build = field(id, 2);
    if (missing(major) || missing(minor) || missing(build)) {
        std::vector<std::string> v = version_fields(release.version);
        if (missing(major)) major = field(v, 0);
        if (missing(minor)) minor = missing(field(v, 1)) ? "0" : *field(v, 1);
        if (missing(build)) build = missing(field(v, 2)) ? "0" : *field(v, 2);
    }
    if (missing(distro) || missing(major) || missing(minor) || missing(build)) incomplete(distro, major, minor, build);
    return Info{std::string(LINUX), *distro, *major, *minor, *build};
}

// ---------------------------------------------------------------------------
// 3. The cache link
// ---------------------------------------------------------------------------

std::string join_fields(const Info& info) {
    return Text::join({info.os, info.distro, info.major_version, info.minor_version, info.build}, "|");
}

std::optional<Info> split_fields(std::string_view text) {
    static const Regex kField(R"(\A[A-Za-z0-9._+~-]+\z)");
    std::vector<std::string> f = Text::split(text, '|', Text::KeepEmpty::Yes);
    if (f.size() != 5) return std::nullopt;
    for (const std::string& one : f)
        if (!kField.matches(one)) return std::nullopt;
    return Info{f[0], f[1], f[2], f[3], f[4]};
}

namespace {

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The latest time at which os-release (the name or the file it leads to)
// was changed: a package that renames a new file into place keeps its old
// modification time, but not its change time.
std::optional<struct timespec> os_release_changed() {
    std::optional<struct timespec> newest;
    const std::string path = ConfigFiles::os_release_file();
    struct stat st {};
    for (bool follow : {false, true}) {
        if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) continue;
        for (const struct timespec& t : {st.st_mtim, st.st_ctim})
            if (!newest || later(t, *newest)) newest = t;
    }
    return newest;
}

std::optional<std::string> link_text(const std::string& path) {
    try {
        return Autodie::readlink_if_exists(path);
    } catch (const std::exception&) {
        return std::nullopt;  // replaced by something that is not a link
    }
}

}  // namespace

std::optional<Info> read_cache() {
    ErrnoGuard keep;
    const std::string link = ConfigFiles::os_detection_cache_link();
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    if (!is_custom_os()) {
        auto changed = os_release_changed();
        if (changed && !later(st.st_mtim, *changed)) return std::nullopt;  // os-release at least as new
    }
    auto text = link_text(link);
    return text ? split_fields(*text) : std::nullopt;
}

bool write_cache(const Info& info) {
    ErrnoGuard keep;
    std::string target = join_fields(info);
    if (split_fields(target) != info) return false;  // a field that would not read back
    try {
        Mkdir::ensure_directory_existence_and_mode(ConfigFiles::os_detection_cache_dir(), 0711);
        Mkdir::ensure_directory_existence_and_mode(ConfigFiles::os_custom_dir(), 0711);
    } catch (const std::exception&) {
        return false;
    }
    // A reader sees the old link or the new one, never none: the new link is
    // made under a name of this process and renamed over the old. A crash
    // between the two leaves only the temporary name, which the next writer
    // of the same pid replaces.
    const std::string link = ConfigFiles::os_detection_cache_link();
    const std::string temp = link + ".tmp." + std::to_string(::getpid());
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0) return false;
    if (::rename(temp.c_str(), link.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// 4. get_os_info
// ---------------------------------------------------------------------------

Info get_os_info(std::string_view confirmation) {
    if (confirmation != CONFIRMATION)
        throw_raw("Orvane::Exception", "Orvane::OS::SysBootstrap::get_os_info is for Orvane::OS only.");
    if (auto cached = read_cache()) return *cached;
    Info info = info_from_release(parse_os_release(LoadFile::load(ConfigFiles::os_release_file(), std::nullopt, 65536)));
    if (::geteuid() == 0) write_cache(info);
    return info;
}

}  // namespace Orvane::OS::SysBootstrap
