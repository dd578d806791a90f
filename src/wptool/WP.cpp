// The WordPress command-line wrapper.
//
// Contents:
//   1. Files of the site: a no-follow walk, and work done as the owner
//   2. The command response
//   3. Construction and the runner
//   4. Parsed responses: tables and key/value lists
//   5. Options, rewrite rules, access rules
//   6. Themes
//   7. Plugins
//   8. Configuration, information, database size
//   9. Users and application passwords
//  10. Headers, maintenance mode, version
//  11. Memory watch
#include "wptool/WP.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <set>

#include "accounts/PwCache.hpp"
#include "config/ConfigFiles.hpp"
#include <fmt/format.h>

#include "core/Exception.hpp"
#include "core/LocaleString.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/UniqueFd.hpp"
#include "notify/Notify.hpp"
#include "os/Binaries.hpp"
#include "os/CmdResponse.hpp"
#include "os/pkg/Pkgr.hpp"
#include "process/AccessIds.hpp"
#include "process/Syscall.hpp"
#include "wptool/Constants.hpp"
#include "wptool/PhpHeaders.hpp"
#include "wptool/PluginsCache.hpp"
#include "wptool/ValidateWordPress.hpp"
#include "wptool/WPOrg.hpp"

namespace Orvane::Binaries {

namespace {

namespace QHeaders = ::Orvane::Quillbox::PhpHeaders;
namespace QConst = ::Orvane::Quillbox::Constants;
namespace QInstance = ::Orvane::Quillbox::Instance;
namespace ValidateWP = ::Orvane::Validate::WordPress;

// The tool's own words.
constexpr std::string_view kSuccessPattern = R"(^Success:)";
// has_no_warnings() searches for this pattern, so a run that exited 0 but printed a line such as
// "Warning: nothing changed" can still be turned into a failed response.
constexpr std::string_view kWarningPattern = R"(^Warning:)";
// Standard error of a run that exited 0 but still failed.
constexpr std::string_view kStderrErrorPattern = R"(^(?:Error:|PHP Fatal error:))";
// The digits are left open because PHP prints the limit in bytes: with the 512M set in
// php_options() the text reads "Allowed memory size of 536870912 bytes exhausted".
constexpr std::string_view kMemoryErrorPattern = R"(Allowed memory size of \d+ bytes exhausted)";
constexpr std::string_view kOnWord = "enabled";
constexpr std::string_view kOffWord = "disabled";
constexpr std::string_view kTableErrorPrefix = "The command did not give a table: ";
constexpr std::string_view kKeyValueNoLines = "The command gave no output where a list was expected.";
constexpr std::string_view kNoThemesUpdated = "No theme needed an update.";
constexpr std::string_view kNoPluginsUpdated = "No plugin needed an update.";
constexpr std::string_view kAutoupdateUnchanged = "The automatic updates already had that setting.";
constexpr std::string_view kUserCreateNoId = "The user was not created: the tool gave no user id.";
// The plugin status the detailed listing leaves out (no main file of its own).
constexpr std::string_view kExcludedPluginStatus = "dropin";
constexpr std::string_view kDefaultPluginStatus = "inactive";
constexpr std::string_view kUpdateHigherThanExpected = "version higher than expected";
constexpr std::string_view kUpdateNone = "none";
// The constant that hides the optimisation plugin's banner.
constexpr std::string_view kClsopBannerConstant = "CLSOP_DISABLE_BANNER";
// The packaged plugin's main file inside its archive.
constexpr std::string_view kClsopMainFile = "clsop/clsop.php";
// The package that ships the maintenance page's default background.
constexpr std::string_view kMaintenancePackage = "orvane-quillbox-maintenance";
// Lines of the maintenance template that point at the background carry this.
constexpr std::string_view kMaintenanceTag = "data-orvane-maintenance-bg";
// The memory check's marker file in the site, and its threshold.
constexpr std::string_view kMemoryMarker = ".quillbox_memory_check";
constexpr int kMemoryPercentLimit = 95;
// The snippet runs inside the loaded site, so the peak includes its plugins and theme. It prints
// the peak as a percentage of memory_limit with at most two decimals, such as 43.75, and
// check_memory_peak_limit() accepts no output of another shape.
constexpr std::string_view kMemorySnippet =
    "echo round(memory_get_peak_usage(true) / wp_convert_hr_to_bytes(ini_get('memory_limit')) * 100, 2);";
constexpr std::string_view kMemoryNoticePrefix = "quillbox_memory_peak_limit_";
// get_application_password() adds this to the wanted name while the old password still exists,
// then removes it again by renaming. With the name "panel" the interim entry is "panel
// (replacing)".
constexpr std::string_view kApplicationPasswordTempSuffix = " (replacing)";

// The hook lives in a function-local static, so it is made on first use and shared by the WP
// objects of the whole process. An unset hook is an empty function, which install_theme() tests
// before calling.
WP::InstallHook& theme_hook() {
    static WP::InstallHook hook;
    return hook;
}
// The plugin counterpart of theme_hook(): plugin_install() calls it after a successful install
// with the full list of names it was given, not once per plugin.
WP::InstallHook& plugin_hook() {
    static WP::InstallHook hook;
    return hook;
}

// ===== 1. Files of the site ==============================================
//
// The site's tree belongs to its owner, who may plant links (or hard links)
// anywhere in it. Reading or writing it as root would let a link lead root
// into another account's files, so every file step below runs as the owner
// when the process is root (in a child that dropped to the owner), and
// every path is walked one component at a time with O_NOFOLLOW from "/":
// a link is never followed, not even one the owner could follow.

// Splits a relative path; InvalidParameter for an absolute one, an empty
// component or "..".
std::vector<std::string> components(std::string_view rel) {
    // The empty check comes first because front() on an empty view is undefined. An absolute path
    // is refused rather than made relative, so a caller's mistake does not quietly name another
    // file below the root.
    if (rel.empty() || rel.front() == '/')
        throw_exception("InvalidParameter", "The path “[_1]” is not inside the site.", {std::string(rel)});
    std::vector<std::string> parts = Text::split(rel, '/');
    for (const auto& p : parts)
        if (p.empty() || p == "." || p == "..")
            throw_exception("InvalidParameter", "The path “[_1]” is not inside the site.", {std::string(rel)});
    return parts;
}

// The directory `abs` (absolute), opened without following any link.
UniqueFd open_dir_nofollow(const std::string& abs) {
    UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return dir;
    for (const std::string& part : Text::split(abs, '/')) {
        // Empty parts come from the leading slash or from doubled slashes and mean the same
        // directory, so they are skipped. ".." would climb out of the directory just opened and
        // ends the walk with an empty descriptor.
        if (part.empty() || part == ".") continue;
        if (part == "..") return UniqueFd();
        // O_NOFOLLOW guards just the last component of a path, which is why each component is
        // opened by itself relative to the directory before it. A single open of the whole path
        // would still follow links in the middle.
        UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return next;
        dir = std::move(next);
    }
    return dir;
}

// The parent directory of `rel` below `root`, and the last component.
std::pair<UniqueFd, std::string> open_parent(const std::string& root, std::string_view rel) {
    std::vector<std::string> parts = components(rel);
    UniqueFd dir = open_dir_nofollow(root);
    // The last component is left unopened for the caller to create, read or replace. For
    // "wp-content/themes/x/style.css" the loop opens wp-content, themes and x, and returns the
    // descriptor of x with "style.css". When a step fails, dir becomes empty and the loop stops.
    for (std::size_t i = 0; dir && i + 1 < parts.size(); ++i)
        dir = UniqueFd(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return {std::move(dir), parts.back()};
}

// A regular file below `root`, opened for reading; nothing for a link, a
// FIFO, a device, a directory or anything that cannot be opened.
UniqueFd open_regular(const std::string& root, std::string_view rel, struct stat* st_out = nullptr) {
    auto [dir, name] = open_parent(root, rel);
    if (!dir) return UniqueFd();
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type can be judged
    // only after opening, since a check by name beforehand could be outrun by a swap of the file.
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    // The flag was wanted only for the open itself, so later reads go back to ordinary blocking
    // behaviour. If the flags cannot be read, the descriptor is handed out as it is.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (st_out) *st_out = st;
    return fd;
}

// Reads up to limit bytes from the current position and stops there without an error, so a result
// of exactly limit bytes may be just the start of a longer file. A read error gives nothing at
// all, while an empty file gives an empty string; callers rely on that difference.
std::optional<std::string> read_fd(int fd, std::size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        // The request shrinks to what is left of the limit, so out never grows past it. With a
        // limit of 70000 the first full read takes 65536 bytes and the next asks for at most 4464.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Nothing means the file could not be opened as a regular file or a read failed. A path that
// components() refuses does not end up here as nothing: it throws InvalidParameter, which callers
// that pass on foreign names have to catch.
std::optional<std::string> read_in_tree(const std::string& root, std::string_view rel, std::size_t limit) {
    UniqueFd fd = open_regular(root, rel);
    if (!fd) return std::nullopt;
    return read_fd(fd.get(), limit);
}

// A write may accept fewer bytes than offered, so the written part is cut from the front and the
// rest is offered again. An interrupted call is repeated; a result of 0 counts as failure, which
// keeps the loop from spinning.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Replaces `rel` below `root` atomically: a temporary file beside it,
// written whole and synced, renamed over the target (a link there is
// replaced, never written through). The temporary file is removed on every
// failure. Throws naming the file.
void write_in_tree(const std::string& root, std::string_view rel, std::string_view content, mode_t mode) {
    auto [dir, name] = open_parent(root, rel);
    if (!dir)
        throw_exception("IO::FileOpenError", Json{{"path", root + "/" + std::string(rel)}, {"error", ::strerror(errno)}});
    // The temporary file must sit in the target's own directory, because a rename is atomic only
    // within one file system. The process id keeps two processes that write the same file from
    // sharing a temporary name.
    std::string tmp = "." + name + ".tmp" + std::to_string(::getpid());
    // O_EXCL makes the open fail if the name is already there, whether as a file or a link, so the
    // content goes only into a file made by this call. Mode 0600 hides it from others until it is
    // complete.
    UniqueFd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        throw_exception("IO::FileCreateError", Json{{"path", root + "/" + std::string(rel)}, {"error", ::strerror(errno)}});
    // fchmod sets the exact mode, which the creation mode could not promise because the umask is
    // applied to it. The sync comes before the rename so that a crash does not leave the final
    // name pointing at content that never reached the disk.
    bool ok = write_all(fd.get(), content) && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
    int err = errno;
    fd.reset();
    if (ok && ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) == 0) return;
    if (!ok) errno = err;
    // errno has to be picked up before unlinkat, which may overwrite it. It holds the saved value
    // when writing failed, and the error of renameat when the writing went well and the rename did
    // not.
    err = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    throw_exception("IO::WriteError", Json{{"path", root + "/" + std::string(rel)}, {"error", ::strerror(err)}});
}

// Creates the directories of `rel` (not its last component) below `root`.
void make_parents(const std::string& root, std::string_view rel) {
    std::vector<std::string> parts = components(rel);
    UniqueFd dir = open_dir_nofollow(root);
    // The result of mkdirat is not looked at, since a directory that is already there is the
    // normal case; the open that follows decides. If it fails, the function returns without an
    // error, and the write_in_tree() that comes next throws when it cannot open the parent.
    for (std::size_t i = 0; dir && i + 1 < parts.size(); ++i) {
        ::mkdirat(dir.get(), parts[i].c_str(), 0755);
        dir = UniqueFd(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

std::string base64(std::string_view data) {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also
    // writes a closing NUL, hence the extra byte. For 4 bytes of data that is 4 * 2 + 1 = 9, cut
    // back to 8 by the resize below.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// The MIME type of an image by its first bytes.
std::string mime_type_of(std::string_view data) {
    if (data.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
    if (data.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
    if (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a") return "image/gif";
    if (data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") return "image/webp";
    return "application/octet-stream";
}

// Strips one trailing line feed.
std::string chomp(std::string s) {
    // Only one line feed goes, so further blank lines or spaces stay part of the value. It is
    // meant for single-value output such as a path, a password or a number.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Positional values go to the tool as its own arguments: one that begins
// with "-" would be read as an option of the tool (a "--path" or "--exec"
// of the caller's choosing).
void refuse_option_like(const std::string& value, std::string_view what) {
    // An empty value passes here; callers that need a value test for that separately. Values
    // joined to an option, as in "--role=" plus the role, do not need this check, because the
    // argument then begins with the option's own name.
    if (!value.empty() && value.front() == '-')
        throw_exception("InvalidParameter", "The [_1] “[_2]” may not begin with “-”.", {std::string(what), value});
}

// Names of themes, plugins and languages also become paths inside the site.
void check_name(const std::string& value, std::string_view what) {
    // The checks run from missing to option-like to path-like, so each kind of bad name gets its
    // own message. "twenty/../x" fails on the slash, "a..b" on the double dot. A NUL is refused
    // because the name would end there once it becomes a C string argument.
    if (value.empty()) throw_exception("MissingParameter", Json{{"name", std::string(what)}});
    refuse_option_like(value, what);
    if (value.find('/') != std::string::npos || value.find("..") != std::string::npos ||
        value.find('\0') != std::string::npos)
        throw_exception("InvalidParameter", "The [_1] “[_2]” is not valid.", {std::string(what), value});
}

void check_names(const std::vector<std::string>& values, std::string_view what) {
    // An empty list is an error rather than a call without names, which the tool would receive as
    // a command lacking its arguments. The names are all checked before the caller starts a run,
    // so one bad name stops the whole request.
    if (values.empty()) throw_exception("MissingParameter", Json{{"name", std::string(what)}});
    for (const auto& v : values) check_name(v, what);
}

// A value for the tool's prompt: one line of standard input.
void check_prompt_value(const std::string& value, std::string_view what) {
    // The prompt takes its answer up to the end of the line, and user_field_args() adds that line
    // end itself. A break inside the value would cut the answer short and leave the rest as
    // further input.
    if (value.find('\n') != std::string::npos || value.find('\r') != std::string::npos)
        throw_exception("InvalidParameter", "The [_1] may not hold a line break.", {std::string(what)});
}

}  // namespace

// ===== 2. The command response ==========================================

std::string WP::Response::output() const {
    return Cmd::Response({.stdout = stdout_, .stderr = stderr_}).output();
}

WP::Response& WP::Response::has_success() {
    // The pattern test is done by a Cmd::Response built from this object's texts and its present
    // error. The outcome is copied back into error_, and returning *this lets calls be chained.
    Cmd::Response r({.stdout = stdout_, .stderr = stderr_, .error = error_,
                     .success_pattern = std::string(kSuccessPattern)});
    error_ = r.has_success().error();
    return *this;
}

WP::Response& WP::Response::has_no_warnings() {
    // Works like has_success() with the warning pattern instead. user_create() uses it by itself,
    // because a --porcelain run prints an id and not a "Success:" line.
    Cmd::Response r({.stdout = stdout_, .stderr = stderr_, .error = error_,
                     .warning_pattern = std::string(kWarningPattern)});
    error_ = r.has_no_warnings().error();
    return *this;
}

// ===== 3. Construction and the runner ====================================

const std::vector<std::string>& WP::screenshot_file_extensions() {
    // The order is the order of preference: read_theme_info() takes the first extension for which
    // it can open a file.
    static const std::vector<std::string> e = {"png", "jpg", "jpeg", "gif"};
    return e;
}

const std::vector<std::string>& WP::php_options() {
    // Errors are sent to standard error so that they do not mix with the JSON or tables parsed
    // from standard output. call() searches standard error for them after a run that exited 0.
    static const std::vector<std::string> o = {"-d", "display_errors=stderr", "-dmemory_limit=512M"};
    return o;
}

// Options that are absent fall back to JSON output and to the binaries named in the configuration.
// format_ is only a starting value, as many methods change it before they run.
WP::WP(Options options)
    : Role::Quillbox(std::move(options.role)),
      format_(options.format.value_or(std::string(FORMAT_JSON))),
      wp_binary_(options.wp_binary.value_or(ConfigFiles::wp_cli_binary())),
      php_binary_(options.php_binary.value_or(ConfigFiles::wp_cli_php_binary())),
      timeout_(options.timeout),
      directory_lookup_(std::move(options.directory_lookup)) {
    // The lookup can be replaced by the caller; the default asks the online WordPress directory.
    // It must be callable in any case, since get_plugin_list_with_detail() calls it without
    // testing it.
    if (!directory_lookup_)
        directory_lookup_ = [](std::string_view slug) { return ::Orvane::WP::Org().plugin_slug_search(slug); };
    // This runs last in the constructor because the check needs the binaries, the timeout and the
    // site's path to be in place already.
    if (options.check_memory) {
        try {
            check_memory_peak_limit();
        } catch (...) {
            // The watch must never stop the object from being made.
        }
    }
}

void WP::set_post_install_theme_hook(InstallHook hook) { theme_hook() = std::move(hook); }
void WP::set_post_install_plugin_hook(InstallHook hook) { plugin_hook() = std::move(hook); }

// Who runs the tool: the site's owner. Root drops to the owner in the child
// (never to uid 0); any other process must be the owner itself.
SafeRun::Object WP::run_php_command(const std::vector<std::string>& args, std::optional<std::string> input) {
    const std::string owner = user();
    auto pw = PwCache::getpwnam_noshadow(owner);
    if (!pw) throw_exception("UserNotFound", Json{{"user", owner}});
    // An owner that resolves to uid 0 is refused whoever calls, because the site's own PHP code
    // runs in this process and would run with root's rights. The numeric uid is tested, so a
    // second account name for uid 0 is caught too.
    if (pw->uid == 0)
        throw_exception("InvalidParameter", "The WordPress command line never runs as the root user.");
    // Only root can change to another user, so the child drops its rights just in that case. Any
    // other caller must already have the owner's uid, which the next test enforces.
    const bool as_root = ::geteuid() == 0;
    if (!as_root && ::geteuid() != pw->uid)
        throw_exception("InvalidParameter", "Only the user “[_1]” or the root user may run the WordPress command line for this site.",
                        {owner});

    // PHP takes its own options only before the script name, so they come first and the tool's
    // path, the first entry of args, follows them. Placed after it, they would reach the tool as
    // its arguments.
    std::vector<std::string> argv = php_options();
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string dir = path();
    // The hook before exec starts a new session and drops to the owner before it changes
    // directory, and that order matters: chdir done first would be made with root's rights. The
    // environment repeats the PHP binary and options so that PHP processes the tool starts itself
    // get the same settings.
    SafeRun::Options o{
        .program = php_binary_,
        .args = std::move(argv),
        .stdin = input ? SafeRun::Input::text(std::move(*input)) : SafeRun::Input(),
        .timeout = timeout_,
        .before_exec =
            [owner, dir, as_root] {
                if (as_root) {
                    Sys::Setsid::Fast::fast_setsid();
                    AccessIds::setuids(owner);
                }
                // The change of directory happens as the owner, so a link
                // in its place leads nowhere the owner could not go.
                if (::chdir(dir.c_str()) != 0)
                    throw_raw("IO::DirectoryOpenError", "The site directory “" + dir + "” cannot be entered: " +
                                                            std::string(::strerror(errno)));
            },
        .user = owner,
        .homedir = pw->dir,
        .set_env = {{"WP_CLI_PHP", php_binary_},
                    {"WP_CLI_PHP_ARGS", Text::join(php_options(), " ")},
                    {"WP_CLI_DISABLE_AUTO_CHECK_UPDATE", "1"}},
    };
    return SafeRun::Object::run(std::move(o));
}

// Without a run, which happens when starting the program threw, the response stays blank and
// call() fills in the error from the exception. Otherwise the two outputs, the exit state and the
// short failure summary are copied over.
WP::Response WP::make_response(const std::optional<SafeRun::Object>& run) {
    Response r;
    if (run) {
        r.stdout_ = run->stdout();
        r.stderr_ = run->stderr();
        r.child_error_ = run->CHILD_ERROR();
        r.terse_autopsy_ = run->terse_autopsy();
    }
    return r;
}

// Runs the tool once and folds each kind of failure that arises while it runs into the returned
// response, so callers test success() instead of catching. The exceptions for a wrong user or a
// missing account come from run_php_command() inside the try block and become error text as well.
WP::Response WP::call(const std::vector<std::string>& args, std::optional<std::string> input) {
    std::vector<std::string> cli = {wp_binary_};
    // The format goes between the first word and the rest: {"plugin", "list", "--fields=name"}
    // becomes the binary, "plugin", the format, "list", "--fields=name". An empty format_ adds no
    // argument, since an empty string would count as a positional value.
    if (!args.empty()) cli.push_back(args.front());
    if (!format_.empty()) cli.push_back(format_);
    if (args.size() > 1) cli.insert(cli.end(), args.begin() + 1, args.end());

    std::optional<SafeRun::Object> run;
    std::string caught;
    try {
        run.emplace(run_php_command(cli, std::move(input)));
    } catch (const std::exception& e) {
        caught = get_string(e, true);
    }
    Response r = make_response(run);

    // Plugins may print blank lines while the site loads, which would shift the header line that
    // the table parsers expect first. Each pass removes one leading blank line: "\n  \nname"
    // becomes "  \nname", then "name". Indentation on the first real line is kept.
    static const Regex kLeadingBlankLines(R"(\A\s*?\n)");
    while (auto m = kLeadingBlankLines.search(r.stdout_)) r.stdout_.erase(0, m->end());

    if (!caught.empty() || r.child_error_ != 0) {
        // The most direct reason wins: the exception's text, then what the tool printed, then the
        // summary of how the process ended. The fixed sentence after it keeps error_ from being
        // empty, since a failed run without text would otherwise carry no error.
        std::string message = !caught.empty() ? caught : !r.output().empty() ? r.output() : r.terse_autopsy_;
        if (message.empty()) message = "The WordPress command line failed.";
        // A site that ran out of memory shows up here as a failed command, so the administrator is
        // notified even when the caller drops the error.
        memory_error_check(message);
        r.error_ = message;
        return r;
    }
    // Output that is not valid JSON is no error here: data_ simply stays as it was, which is why
    // callers test is_array() or is_object() as well as success(). A bare number or string is left
    // out of data_ too.
    if (format_ == FORMAT_JSON) {
        Json decoded = Json::parse(r.stdout_, nullptr, false);
        if (!decoded.is_discarded() && (decoded.is_object() || decoded.is_array())) r.data_ = std::move(decoded);
    }
    // The pattern is tied to line starts and standard error may begin with harmless notices, so
    // Multiline lets it match on a later line. The data decoded above stays in the response beside
    // the error.
    static const Regex kStderrError{std::string(kStderrErrorPattern), Regex::Multiline};
    if (kStderrError.matches(r.stderr_)) r.error_ = r.stderr_;
    return r;
}

WP::Response WP::call_raw_output(const std::vector<std::string>& args, std::optional<std::string> input) {
    // The change outlasts this call, because format_ belongs to the object. Methods that need JSON
    // therefore set it again right before call() instead of relying on the value given at
    // construction.
    format_ = std::string(FORMAT_PLAIN);
    return call(args, std::move(input));
}

// ===== 4. Parsed responses ===============================================

namespace {

const Regex& nothing_installed() {
    // An empty listing comes as a sentence rather than a table, for example "No plugins
    // installed". The parsers below turn it into an empty object, so having nothing installed is a
    // success and not a malformed table.
    static const Regex r(R"(No \S+s installed)");
    return r;
}

std::vector<std::string> output_lines(const std::string& out) {
    // Empty fields are kept because an empty line marks the end of the table for the parsers;
    // dropping it would join whatever follows to the rows.
    return Text::split(out, '\n', Text::KeepEmpty::Yes);
}

}  // namespace

// Turns tab-separated output into an object keyed by the first column. The header "name\tstatus"
// with the row "akismet\tactive" gives {"akismet": {"status": "active"}}. The first column's own
// title is not stored, and a repeated key keeps the last row.
WP::Response WP::call_table_response(const std::vector<std::string>& args) {
    Response r = call_raw_output(args);
    if (!r.success()) return r;
    const std::string out = r.stdout_;
    if (nothing_installed().matches(out)) return r.set_data(Json::object());
    std::vector<std::string> lines = output_lines(out);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // After the trailing blank lines are gone, a usable table has a header and at least one row. A
    // lone line is more likely a message, so it is reported as an error with its text.
    if (lines.size() < 2) return r.set_error(std::string(kTableErrorPrefix) + out);
    std::vector<std::string> header = Text::split(lines[0], '\t', Text::KeepEmpty::Yes);
    // A first line without a tab is no header. The error goes out on a new response that carries
    // just the standard output, so the standard error and exit state of the run do not travel with
    // it.
    if (header.size() < 2) {
        Response e;
        e.stdout_ = out;
        return e.set_error(std::string(kTableErrorPrefix) + out);
    }
    Json rows = Json::object();
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        std::vector<std::string> cells = Text::split(lines[i], '\t', Text::KeepEmpty::Yes);
        Json row = Json::object();
        // A row shorter than the header gets null for the missing columns, so each row has the
        // same set of fields. Cells beyond the header's width are dropped.
        for (std::size_t c = 1; c < header.size(); ++c) row[header[c]] = c < cells.size() ? Json(cells[c]) : Json();
        rows[cells.empty() ? std::string() : cells[0]] = std::move(row);
    }
    return r.set_data(std::move(rows));
}

// Reads a two-column listing into a flat object. The first line is taken as the header and
// skipped, so a header with no rows below it gives an empty object and not an error.
WP::Response WP::call_keyvalue_response(const std::vector<std::string>& args) {
    Response r = call_raw_output(args);
    if (!r.success()) return r;
    const std::string out = r.stdout_;
    if (nothing_installed().matches(out)) return r.set_data(Json::object());
    std::vector<std::string> lines = output_lines(out);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) return r.set_error(std::string(kKeyValueNoLines));
    if (Text::split(lines[0], '\t', Text::KeepEmpty::Yes).size() != 2) {
        Response e;
        e.stdout_ = out;
        return e.set_error(std::string(kTableErrorPrefix) + out);
    }
    Json values = Json::object();
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        const std::string& line = lines[i];
        // Only the first tab separates, so a value may hold tabs itself: "a\tb\tc" gives the key
        // "a" with the value "b\tc". A line without a tab becomes a key with null, which stays
        // distinct from an empty value.
        std::size_t tab = line.find('\t');
        std::string key = line.substr(0, tab);
        if (key.empty()) continue;
        if (tab == std::string::npos) {
            values[key] = nullptr;
            continue;
        }
        std::string value = line.substr(tab + 1);
        // The words for on and off become the numbers 1 and 0, which is what the "autoupdates"
        // field of the detailed listings carries. This applies to each list read here, so an
        // option whose value is exactly "enabled" also arrives as 1.
        if (value == kOffWord) values[key] = 0;
        else if (value == kOnWord) values[key] = 1;
        else values[key] = value;
    }
    return r.set_data(std::move(values));
}

// ===== 5. Options, rewrite rules, access rules ===========================

// The value goes on standard input (the tool reads it there when it is not
// given), so no value can ever be taken for an option of the tool.
WP::Response WP::set_option(const std::string& key, const std::string& value) {
    check_name(key, "option name");
    Response r = call_raw_output({"option", "update", key}, value);
    // Standard error, when there is any, replaces the broader message that call() chose, so the
    // caller sees the tool's own complaint.
    if (!r.success()) r.set_error(r.stderr().empty() ? r.error() : r.stderr());
    return r;
}

WP::Response WP::set_rewrite_structure(std::optional<std::string> structure) {
    // An empty structure is treated like none and gets the default, so this method cannot be used
    // to clear the structure.
    std::string s = structure && !structure->empty() ? *structure : std::string(QConst::WP_DEFAULT_STRUCTURE);
    refuse_option_like(s, "rewrite structure");
    Response r = checked(call_raw_output({"rewrite", "structure", s}));
    // The access rules are written only once the tool has accepted the structure. The outcome of
    // that write is not part of the response, which describes the command alone.
    if (r.success()) setup_htaccess();
    return r;
}

WP::Response WP::search_replace(const std::string& search, const std::string& replace,
                                const std::vector<std::string>& extra) {
    // Both texts are positional, so a leading "-" in either would be taken for an option. The
    // entries of extra follow them unchanged and are the place for the command's options.
    refuse_option_like(search, "search text");
    refuse_option_like(replace, "replacement text");
    std::vector<std::string> args = {"search-replace", search, replace};
    args.insert(args.end(), extra.begin(), extra.end());
    return checked(call_raw_output(args));
}

namespace {

constexpr std::string_view kHtaccess = ".htaccess";

// The access rules of a WordPress site that serves its REST API: the
// front-controller rules, and the Authorization header passed on so that
// application passwords work behind CGI and FastCGI.
std::vector<std::string> rest_api_htaccess_lines() {
    // The order counts. The Authorization rule must stand before the rules marked [L], which end
    // the processing, or the header would not be set for those requests. The two conditions let
    // existing files and directories be served directly. The last empty entry makes the joined
    // text end in a line feed.
    return {
        "# BEGIN WordPress",
        "<IfModule mod_rewrite.c>",
        "RewriteEngine On",
        "RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]",
        "RewriteBase /",
        "RewriteRule ^index\\.php$ - [L]",
        "RewriteCond %{REQUEST_FILENAME} !-f",
        "RewriteCond %{REQUEST_FILENAME} !-d",
        "RewriteRule . /index.php [L]",
        "</IfModule>",
        "# END WordPress",
        "",
    };
}

// Runs `code` as the site's owner: in a child that dropped to the owner
// when the process is root, else here. Returns its one value.
Json as_owner(const std::string& owner, const std::function<Json()>& code) {
    // In the root case the code runs in a forked child, so changes it makes to captured variables
    // are lost to the caller. Whatever the caller needs must come back as the returned Json.
    if (::geteuid() != 0) return code();
    ForkSync::Values values = AccessIds::do_as_user_with_exception(owner, {}, [&]() -> ForkSync::Values {
        return {code()};
    });
    return values.empty() ? Json() : values.front();
}

}  // namespace

bool WP::setup_htaccess() {
    const std::string root = path();
    Json done = as_owner(user(), [&]() -> Json {
        struct stat st {};
        auto [dir, name] = open_parent(root, kHtaccess);
        if (dir && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_size == 0)
            return true;
        write_in_tree(root, kHtaccess, Text::join(rest_api_htaccess_lines(), "\n"), 0644);
        return true;
    });
    return done.is_boolean() && done.get<bool>();
}

// ===== 6. Themes =========================================================

WP::Response WP::install_theme(const std::string& slug, bool activate) {
    ValidateWP::Slug::validate_or_die(slug);
    check_name(slug, "theme");
    std::vector<std::string> args = {"theme", "install"};
    if (activate) args.push_back("--activate");
    args.push_back(slug);
    Response r = checked(call_raw_output(args));
    // The hook runs after a confirmed install only, and receives this object, so it may run
    // further commands on it. Such commands can change format_, which is one more reason to set it
    // before each use.
    if (r.success() && theme_hook()) theme_hook()(*this, {slug});
    return r;
}

WP::Response WP::set_theme(const std::string& slug, const Json& options) {
    // Every option is checked before the theme is installed: an unknown
    // one must not leave a half-done change behind.
    static const std::set<std::string> known = {"clear_cache", "remove_other_themes"};
    std::vector<std::string> unknown;
    // Both steps are on unless the caller turns them off, so null or an empty map clears the cache
    // and removes the other themes.
    bool clear_cache = true, remove_other_themes = true;
    if (!options.is_null() && !options.is_object())
        throw_exception("InvalidParameter", "The theme options must be a map.");
    if (options.is_object())
        for (auto& [k, v] : options.items()) {
            if (!known.count(k)) unknown.push_back(k);
            else if (k == "clear_cache") clear_cache = Text::truthy(v);
            else remove_other_themes = Text::truthy(v);
        }
    // The names are sorted, so the message does not depend on the order in which the caller listed
    // them.
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        throw_exception("InvalidParameter", "Unknown options: [_1]", {Text::join(unknown, ", ")});
    }
    // The new theme must be active before the others are deleted, because the deletion below
    // relies on the tool sparing the active one. If the installation fails, nothing is removed and
    // the cache is left alone.
    Response r = install_theme(slug, true);
    if (!r.success()) return r;
    std::optional<Response> removed;
    if (remove_other_themes) removed = call_raw_output({"theme", "delete", "--all"});
    // The active theme changed whatever became of the others: the cached
    // listing is stale either way.
    if (clear_cache) QInstance::clear_wp_plugins_cache_for_id(instance_id());
    // A failed removal is reported in place of the successful installation, although the new theme
    // is in place by then. A caller that sees an error here cannot conclude that the theme was not
    // changed.
    return removed && !removed->success() ? *removed : r;
}

std::string WP::get_theme_path() { return chomp(call_raw_output({"theme", "path"}).stdout()); }

Json WP::get_themes() { return get_theme_list().data(); }

WP::Response WP::get_theme_list() { return call_table_response({"theme", "list"}); }

WP::Response WP::theme_delete(const std::string& theme) {
    check_name(theme, "theme");
    return checked(call_raw_output({"theme", "delete", theme}));
}

WP::Response WP::update_theme(const std::string& theme) {
    check_name(theme, "theme");
    return call_raw_output({"theme", "update", theme});
}

WP::Response WP::update_all_themes() {
    Response r = call_raw_output({"theme", "update", "--all"});
    static const Regex kNone("Error: No themes updated");
    // The tool ends with an error when there was nothing to update. The response stays
    // unsuccessful, but its long output is replaced by a plain sentence that can be shown.
    if (!r.success() && kNone.matches(r.output())) r.set_error(std::string(kNoThemesUpdated));
    return r;
}

WP::Response WP::get_theme_autoupdate_config() {
    return call_keyvalue_response({"theme", "auto-updates", "status", "--all", "--fields=name,status"});
}

namespace {
const Regex& autoupdate_unchanged() {
    // One pattern serves themes and plugins, and both directions. Asking for a setting that is
    // already in force is reported as a failure with a fixed text, so callers can tell it from a
    // real one.
    static const Regex r("already (?:enabled|disabled)");
    return r;
}
}  // namespace

WP::Response WP::set_autoupdate_theme(const std::string& theme, bool enabled) {
    check_name(theme, "theme");
    Response r = call_raw_output({"theme", "auto-updates", enabled ? "enable" : "disable", theme});
    if (!r.success() && autoupdate_unchanged().matches(r.output())) r.set_error(std::string(kAutoupdateUnchanged));
    return r;
}

namespace {

// One theme's header, screenshot and icon, read as the owner.
Json read_theme_info(const std::string& root, const std::string& slug) {
    // A name that could leave the themes directory yields an empty object instead of an exception.
    // Names from a listing pass through here one after the other, and an exception would cost the
    // details of the other themes too.
    if (slug.empty() || slug.find("..") != std::string::npos || slug.find('/') != std::string::npos)
        return Json::object();
    const std::string dir = "wp-content/themes/" + slug;
    auto css = read_in_tree(root, dir + "/style.css", QHeaders::SCAN_LIMIT);
    if (!css) return Json::object();
    Json found = QHeaders::parse_fields(*css);
    // A stylesheet without any recognised header field does not describe a theme, so no slug or
    // screenshot is added either. Callers tell such a theme by the empty object.
    if (found.empty()) return Json::object();
    Json info = QHeaders::parse(*css);
    info["slug"] = slug;
    for (const std::string& ext : WP::screenshot_file_extensions()) {
        const std::string rel = dir + "/screenshot." + ext;
        UniqueFd fd = open_regular(root, rel);
        if (!fd) continue;
        // The path inside the site doubles as the URL path, as in
        // "/wp-content/themes/x/screenshot.png". It is set even if reading the image fails
        // afterwards; then just the icon fields are absent.
        info["screenshot_url"] = "/" + rel;
        if (auto data = read_fd(fd.get(), WP::SITE_FILE_LIMIT * 8)) {
            info["icon_base64"] = base64(*data);
            info["icon_mime_type"] = mime_type_of(*data);
        }
        break;
    }
    return info;
}

// The tool may put a notice in the update column ahead of the real value. "version higher than
// expected\navailable" becomes "available", and the notice alone becomes "none". Other texts and
// values that are not strings stay as they are.
void update_fixup(Json& row) {
    auto it = row.find("update");
    if (it == row.end() || !it->is_string()) return;
    const std::string text = it->get<std::string>();
    if (!Text::starts_with(text, kUpdateHigherThanExpected)) return;
    std::size_t eol = text.find('\n');
    std::string rest = eol == std::string::npos ? std::string() : text.substr(eol + 1);
    *it = rest.empty() ? std::string(kUpdateNone) : rest;
}

}  // namespace

Json WP::installed_theme_info(const std::string& slug) {
    const std::string root = path();
    return as_owner(user(), [&] { return read_theme_info(root, slug); });
}

WP::Response WP::get_theme_list_with_detail() {
    Response r = get_theme_list();
    if (!r.success() || !r.data().is_object()) return r;
    Response au = get_theme_autoupdate_config();
    // The automatic update states are an extra: when that command fails, the listing still
    // succeeds and each theme gets null for "autoupdates", which differs from 0 for switched off.
    Json autoupdates = au.data().is_object() ? au.data() : Json::object();
    Json rows = r.data();
    std::vector<std::string> slugs;
    for (auto& [slug, row] : rows.items()) slugs.push_back(slug);
    // One child reads every theme's files.
    const std::string root = path();
    Json infos = as_owner(user(), [&] {
        Json all = Json::object();
        for (const auto& s : slugs) all[s] = read_theme_info(root, s);
        return all;
    });
    for (auto& [slug, row] : rows.items()) {
        // Header fields replace listing columns of the same name here, unlike the plugin listing,
        // where merge_under() lets the listing win. update_fixup() comes after the merge so that
        // it sees the final "update" value.
        if (infos.is_object() && infos.contains(slug) && infos[slug].is_object())
            for (auto& [k, v] : infos[slug].items()) row[k] = v;
        row["autoupdates"] = autoupdates.contains(slug) ? autoupdates[slug] : Json();
        update_fixup(row);
    }
    return r.set_data(std::move(rows));
}

// ===== 7. Plugins ========================================================

WP::Response WP::update_all_plugins() {
    Response r = call_raw_output({"plugin", "update", "--all"});
    static const Regex kNone("Error: No plugins updated");
    if (!r.success() && kNone.matches(r.output())) r.set_error(std::string(kNoPluginsUpdated));
    return r;
}

WP::Response WP::get_plugin_autoupdate_config() {
    return call_keyvalue_response({"plugin", "auto-updates", "status", "--all", "--fields=name,status"});
}

WP::Response WP::enable_autoupdate_all_plugins() {
    return checked(call_raw_output({"plugin", "auto-updates", "enable", "--all"}));
}

WP::Response WP::set_autoupdate_plugin(const std::string& plugin, bool enabled) {
    check_name(plugin, "plugin");
    Response r = call_raw_output({"plugin", "auto-updates", enabled ? "enable" : "disable", plugin});
    if (!r.success() && autoupdate_unchanged().matches(r.output())) r.set_error(std::string(kAutoupdateUnchanged));
    return r;
}

namespace {
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}
}  // namespace

WP::Response WP::update_plugin(const std::vector<std::string>& plugins) {
    check_names(plugins, "plugin");
    return call_raw_output(with({"plugin", "update"}, plugins));
}

WP::Response WP::plugin_activate(const std::vector<std::string>& plugins) {
    check_names(plugins, "plugin");
    return call_raw_output(with({"plugin", "activate"}, plugins));
}

WP::Response WP::plugin_deactivate(const std::vector<std::string>& plugins) {
    check_names(plugins, "plugin");
    return call_raw_output(with({"plugin", "deactivate"}, plugins));
}

WP::Response WP::plugin_delete(const std::vector<std::string>& plugins) {
    check_names(plugins, "plugin");
    return checked(call_raw_output(with({"plugin", "delete"}, plugins)));
}

bool WP::plugin_is_installed(const std::string& plugin) {
    check_name(plugin, "plugin");
    // The answer is carried by the exit state, so a run that failed for another reason, such as a
    // timeout, also reads as false.
    return call_raw_output({"plugin", "is-installed", plugin}).is_success();
}

bool WP::plugin_is_active(const std::string& plugin) {
    check_name(plugin, "plugin");
    return call_raw_output({"plugin", "is-active", plugin}).is_success();
}

WP::Response WP::plugin_install(bool activate, const std::vector<std::string>& plugins) {
    check_names(plugins, "plugin");
    std::vector<std::string> args = with({"plugin", "install"}, plugins);
    // The flag may follow the names because the tool accepts options in any position after the
    // command. The names themselves cannot pass for options, as check_names() has already refused
    // a leading "-".
    if (activate) args.push_back("--activate");
    Response r = checked(call_raw_output(args));
    if (r.success() && plugin_hook()) plugin_hook()(*this, plugins);
    return r;
}

WP::Response WP::plugin_install_and_activate(const std::vector<std::string>& plugins) {
    return plugin_install(true, plugins);
}

WP::Response WP::get_plugin_list() {
    // The format must be set here because an earlier call_raw_output() leaves the plain one
    // behind, and the detailed listing needs an array in data().
    format_ = std::string(FORMAT_JSON);
    return call({"plugin", "list", "--fields=name,title,status,update,version,file"});
}

namespace {

// The icons the panel ships for plugins of its own.
const std::map<std::string, std::string>& custom_logo_map() {
    static const std::map<std::string, std::string> m = {
        {"clsop", "clsop.svg"},
        {"redis-cache", "redis-cache.svg"},
    };
    return m;
}

// The panel's image loader: a root-owned file of the product tree.
std::optional<std::string> load_image_base64(const std::string& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
    auto data = read_fd(fd.get(), WP::SITE_FILE_LIMIT * 8);
    if (!data || data->empty()) return std::nullopt;
    return base64(*data);
}

std::optional<Json> custom_logo(const std::string& slug) {
    // Only slugs in the map have a logo of the panel's own. The file name comes from the map and
    // not from the slug, so the slug never becomes part of the path.
    auto it = custom_logo_map().find(slug);
    if (it == custom_logo_map().end()) return std::nullopt;
    auto data = load_image_base64(ConfigFiles::wp_plugin_logo_dir() + "/" + it->second);
    if (!data) return std::nullopt;
    return Json{{"svg", "data:image/svg+xml;base64," + *data}};
}

// Fields of `under` that `over` lacks, added to `over`.
void merge_under(Json& over, const Json& under) {
    if (!under.is_object()) return;
    for (auto& [k, v] : under.items())
        if (!over.contains(k)) over[k] = v;
}

}  // namespace

// Joins four sources by precedence: the tool's listing first, then the plugin file's header, then
// the online directory, then the panel's own logo. Since merge_under() fills gaps only, a later
// source does not overwrite an earlier one. The result is an object keyed by slug.
WP::Response WP::get_plugin_list_with_detail() {
    Response au = get_plugin_autoupdate_config();
    Json autoupdates = au.data().is_object() ? au.data() : Json::object();
    Response r = get_plugin_list();
    if (!r.success() || !r.data().is_array()) return r;

    std::vector<Json> plugins;
    std::vector<std::string> files;
    for (const Json& p : r.data()) {
        if (!p.is_object()) continue;
        std::string status = p.contains("status") ? Text::to_text(p["status"]) : std::string(kDefaultPluginStatus);
        if (status == kExcludedPluginStatus) continue;
        // plugins and files grow together, so the same index means the same plugin in both, and in
        // the headers array built from files below.
        plugins.push_back(p);
        files.push_back(p.contains("file") ? Text::to_text(p["file"]) : std::string());
    }
    // One child reads every plugin's main file.
    const std::string root = path();
    Json headers = as_owner(user(), [&] {
        Json all = Json::array();
        for (const std::string& f : files) {
            // An empty object is pushed even when there is no file name or the file cannot be
            // read. Leaving it out would shift the later headers onto the wrong plugins.
            Json h = Json::object();
            if (!f.empty()) {
                try {
                    if (auto text = read_in_tree(root, "wp-content/plugins/" + f, QHeaders::SCAN_LIMIT))
                        if (!QHeaders::parse_fields(*text).empty()) h = QHeaders::parse(*text);
                } catch (const Exception&) {
                    // A file name with ".." from the listing reads nothing.
                }
            }
            all.push_back(std::move(h));
        }
        return all;
    });

    Json data = Json::object();
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        Json p = plugins[i];
        std::string slug = p.contains("name") ? Text::to_text(p["name"]) : std::string();
        // The listing's "name" is in fact the slug, so it moves to "slug" and the key is freed.
        // The merge can then put the readable name from the header there; if the header has none,
        // the slug is used again below.
        p.erase("name");
        p["slug"] = slug;
        const Json header = headers.is_array() && i < headers.size() ? headers[i] : Json::object();
        // A plugin whose main file gave no header is left out of the result, and it costs no
        // online lookup.
        if (!header.is_object() || header.empty()) continue;
        merge_under(p, header);
        if (!p.contains("name") || Text::to_text(p["name"]).empty()) p["name"] = slug;
        try {
            merge_under(p, directory_lookup_(slug));
        } catch (const std::exception&) {
            // The online directory is a nicety: a listing never fails for it.
        }
        p["autoupdates"] = autoupdates.contains(slug) ? autoupdates[slug] : Json();
        // This comes after the directory lookup on purpose: icons from the directory are
        // preferred, and the shipped logo fills in only when there are none.
        if (!p.contains("icons"))
            if (auto logo = custom_logo(slug)) p["icons"] = *logo;
        update_fixup(p);
        data[slug] = std::move(p);
    }
    return r.set_data(std::move(data));
}

// ===== 8. Configuration, information, database size ======================

WP::Response WP::get_option_list() {
    return call_keyvalue_response({"option", "list", "--fields=option_name,option_value"});
}

WP::Response WP::get_config_list() {
    format_ = std::string(FORMAT_JSON);
    return call({"config", "list"});
}

namespace {
// The flags of the configuration command that callers may pass; any other
// argument is a name or a value and must not look like an option.
bool is_config_set_flag(const std::string& a) {
    // The whole argument must match, so "--raw" and "--type=constant" are let through while
    // "--type=other" goes on to refuse_option_like() and is refused for its leading "-". DotAll
    // allows an anchor or separator that holds line breaks.
    static const Regex kFlag(R"(\A--(?:raw|add|no-add|type=(?:constant|variable|all)|anchor=.*|placement=(?:before|after)|separator=.*)\z)",
                             Regex::DotAll);
    return kFlag.matches(a);
}
}  // namespace

WP::Response WP::config_set(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (!is_config_set_flag(a)) refuse_option_like(a, "configuration value");
    format_ = std::string(FORMAT_PLAIN);
    return checked(call(with({"config", "set"}, args)));
}

WP::Response WP::config_set_constant(const std::string& name, std::optional<std::string> value) {
    // --raw writes the value into the configuration as PHP code and not as a quoted string. The
    // default therefore becomes the boolean true and not the text 'true'; a caller who wants a
    // string must pass the quotes too.
    return config_set({name, value.value_or("true"), "--raw"});
}

WP::Response WP::disable_clpro_banner() { return config_set_constant(std::string(kClsopBannerConstant)); }

WP::Response WP::get_info() {
    format_ = std::string(FORMAT_JSON);
    return call({"cli", "info"});
}

std::optional<std::int64_t> WP::get_db_size_bytes() {
    format_ = std::string(FORMAT_JSON);
    Response r = call({"db", "size"});
    if (!r.success() || !r.data().is_array() || r.data().empty() || !r.data()[0].is_object()) return std::nullopt;
    std::string size = Text::to_text(r.data()[0].value("Size", Json()));
    // Only a whole number of bytes is accepted, with or without the "B": "1048576 B" gives
    // 1048576, while "1 MB" gives nothing rather than a wrong size.
    static const Regex kSize(R"(\A\s*(\d+)\s*B?\s*\z)");
    auto m = kSize.search(size);
    if (!m) return std::nullopt;
    // The digits can still be too many for 64 bits; std::stoll then throws, and the size counts as
    // unknown.
    try {
        return std::stoll(std::string(m->group(1)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ===== 9. Users and application passwords =================================

WP::Response WP::user_list(const UserListQuery& query) {
    std::vector<std::string> args = {"user", "list"};
    if (!query.fields.empty()) {
        // Each field name is checked before the names are joined with commas into a single
        // argument. An empty name throws MissingParameter here.
        for (const auto& f : query.fields) check_name(f, "field");
        args.push_back("--fields=" + Text::join(query.fields, ","));
    }
    if (query.role) {
        ValidateWP::UserRole::validate_or_die(*query.role);
        args.push_back("--role=" + *query.role);
    }
    format_ = std::string(FORMAT_JSON);
    return call(args);
}

std::optional<Json> WP::user_get_main_admin() {
    Response r = user_list({.role = "administrator"});
    if (!r.success() || !r.data().is_array()) return std::nullopt;
    // The main administrator is taken to be the one with the lowest numeric ID, whatever the order
    // of the list. With the IDs 12, 3 and 7 the entry with 3 is returned. Entries without a
    // readable ID are skipped, and no usable entry gives nothing.
    std::optional<Json> best;
    long long best_id = 0;
    for (const Json& u : r.data()) {
        if (!u.is_object() || !u.contains("ID")) continue;
        long long id = 0;
        try {
            id = std::stoll(Text::to_text(u["ID"]));
        } catch (const std::exception&) {
            continue;
        }
        if (!best || id < best_id) {
            best = u;
            best_id = id;
        }
    }
    return best;
}

std::optional<std::string> WP::get_application_uuid(const std::string& login, const std::string& name) {
    refuse_option_like(login, "user");
    format_ = std::string(FORMAT_JSON);
    // The name is joined to its option, so it cannot be read as another one, whereas the login
    // stands alone and is checked above. If several entries come back, the first one counts.
    Response r = call({"user", "application-password", "list", login, "--name=" + name, "--fields=uuid"});
    if (!r.success() || !r.data().is_array() || r.data().empty() || !r.data()[0].is_object()) return std::nullopt;
    std::string uuid = Text::to_text(r.data()[0].value("uuid", Json()));
    if (uuid.empty()) return std::nullopt;
    return uuid;
}

// The site keeps a working application password under `name` at every
// moment: the new one is made before the old one goes. The tool refuses two
// passwords of the same name for a user, so while an old one exists the new
// one is made under a name of its own and renamed once the old one is gone.
std::optional<std::string> WP::get_application_password(const std::string& login, const std::string& name) {
    refuse_option_like(login, "user");
    if (name.empty()) throw_exception("MissingParameter", Json{{"name", "name"}});
    refuse_option_like(name, "application name");
    // Whether an old password exists decides the path. Without one the new password is created
    // under its final name and no further command is needed.
    std::optional<std::string> old_uuid = get_application_uuid(login, name);
    const std::string new_name = old_uuid ? name + std::string(kApplicationPasswordTempSuffix) : name;

    Response created = call_raw_output({"user", "application-password", "create", login, new_name, "--porcelain"});
    if (!created.success()) return std::nullopt;
    std::string password = chomp(created.stdout());
    if (password.empty()) return std::nullopt;
    if (old_uuid) {
        // The new entry's id is looked up by its temporary name before the old one is deleted. The
        // rename needs both that id and a successful deletion, as the final name is free only
        // then. The password is returned in either case, because it works under both names.
        std::optional<std::string> new_uuid = get_application_uuid(login, new_name);
        Response removed = call_raw_output({"user", "application-password", "delete", login, *old_uuid});
        if (removed.success() && new_uuid)
            call_raw_output({"user", "application-password", "update", login, *new_uuid, "--name=" + name});
    }
    return password;
}

WP::Response WP::switch_language(const std::string& lang) {
    check_name(lang, "language");
    // A failed installation does not end the method, since the language may be there already. The
    // switch that follows decides the result, and it fails by itself if the language is absent.
    Response installed = call_raw_output({"language", "core", "install", lang});
    (void)installed;
    return call_raw_output({"site", "switch-language", lang});
}

WP::Response WP::user_delete(const std::string& id, std::optional<std::string> reassign) {
    if (id.empty()) throw_exception("MissingParameter", Json{{"name", "id"}});
    refuse_option_like(id, "user");
    // --yes answers the tool's question in advance, as nobody is there to confirm it. An empty
    // reassign is treated like none, so the option is not sent without a user.
    std::vector<std::string> args = {"user", "delete", id, "--yes"};
    if (reassign && !reassign->empty()) args.push_back("--reassign=" + *reassign);
    return checked(call_raw_output(args));
}

namespace {

// The options of a user's fields; the password is asked for by the tool's
// prompt and read from standard input, so it is never in argv.
std::vector<std::string> user_field_args(const WP::UserFields& f, std::optional<std::string>& input) {
    std::vector<std::string> args;
    if (f.role) {
        ValidateWP::UserRole::validate_or_die(*f.role);
        args.push_back("--role=" + *f.role);
    }
    if (f.display_name) args.push_back("--display_name=" + *f.display_name);
    if (f.first_name) args.push_back("--first_name=" + *f.first_name);
    if (f.user_pass) {
        // The value goes to input together with the line end that completes the prompt's answer.
        // Callers must hand that same input to the run, or the tool would ask for the password and
        // find nothing to read.
        check_prompt_value(*f.user_pass, "password");
        args.push_back("--prompt=user_pass");
        input = *f.user_pass + "\n";
    }
    return args;
}

}  // namespace

WP::Response WP::user_create(const std::string& login, const std::string& email, const UserFields& fields) {
    if (login.empty()) throw_exception("MissingParameter", Json{{"name", "login"}});
    if (email.empty()) throw_exception("MissingParameter", Json{{"name", "email"}});
    refuse_option_like(login, "user");
    refuse_option_like(email, "e-mail address");
    std::optional<std::string> input;
    std::vector<std::string> args = with({"user", "create", login, email, "--porcelain"}, user_field_args(fields, input));
    Response r = call_raw_output(args, input);
    // Warnings are turned into an error before success() is asked, so a user created with a
    // warning is reported as failed and no id is set.
    r.has_no_warnings();
    if (!r.success()) return r;
    long long id = 0;
    try {
        // std::stoll skips leading blanks and stops at the first character that is no digit, so
        // the closing line feed does no harm. Output that does not begin with a number throws and
        // ends as 0, which cannot be a user id and selects the error below.
        id = std::stoll(r.stdout());
    } catch (const std::exception&) {
        id = 0;
    }
    if (id > 0) r.set_data(Json{{"id", id}});
    else r.set_error(std::string(kUserCreateNoId));
    return r;
}

WP::Response WP::user_update(const std::string& user, const UserFields& fields) {
    if (user.empty()) throw_exception("MissingParameter", Json{{"name", "user"}});
    refuse_option_like(user, "user");
    std::optional<std::string> input;
    std::vector<std::string> args = with({"user", "update", user}, user_field_args(fields, input));
    return checked(call_raw_output(args, input));
}

// ===== 10. Headers, maintenance mode, version ==============================

Json WP::get_meta_data_from_comments(const std::string& file) {
    const std::string root = path();
    return as_owner(user(), [&]() -> Json {
        // A refused path, such as one with "..", gives an empty object just like a file that is
        // absent. The catch stands inside the code run as the owner, so it works the same with and
        // without a child.
        try {
            auto text = read_in_tree(root, file, QHeaders::SCAN_LIMIT);
            if (!text) return Json::object();
            return QHeaders::parse(*text);
        } catch (const Exception&) {
            return Json::object();
        }
    });
}

Json WP::get_clsop_details() {
    try {
        auto unzip = Binaries::path("unzip");
        if (!unzip) return Json::object();
        // -p makes unzip write the one file to standard output, so the header is read without
        // unpacking anything to disk. Its messages are discarded, and the exit state tells whether
        // the file was found.
        auto run = SafeRun::Object::run({.program = *unzip,
                                         .args = {"-p", ConfigFiles::wp_clsop_archive(), std::string(kClsopMainFile)},
                                         .stderr = SafeRun::Output::null(),
                                         .timeout = SafeRun::Seconds(60)});
        if (run.CHILD_ERROR() != 0) return Json::object();
        const std::string& out = run.stdout();
        if (QHeaders::parse_fields(out).empty()) return Json::object();
        return QHeaders::parse(out);
    } catch (const std::exception&) {
        return Json::object();
    }
}

bool WP::is_maintenance_mode_activated() {
    const std::string root = path();
    Json on = as_owner(user(), [&]() -> Json {
        struct stat st {};
        UniqueFd fd = open_regular(root, MAINTENANCE_MARKER, &st);
        // An empty marker counts as switched off. If the file cannot be opened, st stays zeroed
        // and the test ends at fd.
        return fd && st.st_size > 0;
    });
    return on.is_boolean() && on.get<bool>();
}

WP::Response WP::maintenance_mode_deactivate() { return checked(call_raw_output({"maintenance-mode", "deactivate"})); }

namespace {

// Copies an open file to `rel` below the site, as the owner.
Json copy_into_site(const std::string& root, int from, std::string_view rel) {
    // The picture is read completely before the site is touched, so a failed read leaves no new
    // directories and no half-written image behind.
    auto data = read_fd(from, WP::SITE_FILE_LIMIT * 16);
    if (!data) return false;
    make_parents(root, rel);
    write_in_tree(root, rel, *data, 0644);
    return true;
}

}  // namespace

bool WP::setup_maintenance_bg(const std::string& picture) {
    const std::string root = path();
    Json done = as_owner(user(), [&]() -> Json {
        // The picture is opened as the owner: it must be a file the owner
        // may read.
        UniqueFd from(::open(picture.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!from || ::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        ::fcntl(from.get(), F_SETFL, 0);
        return copy_into_site(root, from.get(), MAINTENANCE_BG_IMAGE);
    });
    return done.is_boolean() && done.get<bool>();
}

bool WP::patch_maintenance_template() {
    const std::string root = path();
    // The time becomes the "v" part of the image's address. Each patch thus gives a new address,
    // and browsers fetch the new background rather than show a cached one.
    const std::string stamp = std::to_string(static_cast<long long>(std::time(nullptr)));
    Json done = as_owner(user(), [&]() -> Json {
        auto text = read_in_tree(root, MAINTENANCE_TEMPLATE, SITE_FILE_LIMIT);
        if (!text) return false;
        static constexpr std::string_view kHeadEnd = "</head>";
        std::size_t at = text->find(kHeadEnd);
        // Without a head there is no place for the style: the template is
        // left as it is rather than rewritten without its body.
        if (at == std::string::npos) return false;
        // The head is cut just before its closing tag and the body starts just after it; the tag
        // is put back when the parts are joined. What follows the head is carried over unchanged.
        std::string head = text->substr(0, at);
        std::string body = text->substr(at + kHeadEnd.size());
        // Dropping lines that carry the tag makes the method repeatable: a second run replaces the
        // earlier style line instead of adding another. The tag must therefore stay on the same
        // single line as the style it marks.
        std::vector<std::string> kept;
        for (std::string& line : Text::split(head, '\n', Text::KeepEmpty::Yes))
            if (line.find(kMaintenanceTag) == std::string::npos) kept.push_back(std::move(line));
        // A head that ended in a line feed splits into a last empty entry. Removing it puts the
        // style directly below the last real line, so repeated runs do not pile up blank lines.
        if (!kept.empty() && kept.back().empty()) kept.pop_back();
        kept.push_back(fmt::format("<style {}>body {{ background-image: url(\"/{}?v={}\"); }}</style>", kMaintenanceTag,
                                   MAINTENANCE_BG_IMAGE, stamp));
        write_in_tree(root, MAINTENANCE_TEMPLATE, Text::join(kept, "\n") + "\n" + std::string(kHeadEnd) + body, 0644);
        return true;
    });
    return done.is_boolean() && done.get<bool>();
}

bool WP::restore_maintenance_background_image() {
    std::vector<std::string> files;
    try {
        files = Pkgr::instance().list_files_from_installed_package(std::string(kMaintenancePackage));
    } catch (const std::exception&) {
        return false;
    }
    // At least one character must stand between "maintenance" and "/bg.jpg":
    // ".../maintenance/img/bg.jpg" matches, while a path whose only "maintenance" is directly
    // followed by "/bg.jpg" does not.
    static const Regex kBg(R"(maintenance.+/bg\.jpg$)");
    auto it = std::find_if(files.begin(), files.end(), [](const std::string& f) { return kBg.matches(f); });
    if (it == files.end()) return false;
    // The packaged file is opened before the change to the owner, with the rights of the calling
    // process. The child inherits the open descriptor, so the owner needs no read permission of
    // its own for the file.
    UniqueFd from(::open(it->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!from || ::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
    ::fcntl(from.get(), F_SETFL, 0);
    const std::string root = path();
    const int fd = from.get();
    Json done = as_owner(user(), [&]() -> Json { return copy_into_site(root, fd, MAINTENANCE_BG_IMAGE); });
    return done.is_boolean() && done.get<bool>();
}

std::string WP::get_wp_version() {
    const std::string root = path();
    Json v = as_owner(user(), [&]() -> Json {
        auto text = read_in_tree(root, VERSION_FILE, SITE_FILE_LIMIT);
        if (!text) return "-1";
        // The line must begin with the variable and have one blank on each side of "=", as in
        // $wp_version = '1.2.3'; which gives 1.2.3. Either kind of quote is accepted. Multiline is
        // needed because the assignment is not at the top of the file.
        static const Regex kVersion(R"(^\$wp_version\s=\s['"]([^'"]+)['"])", Regex::Multiline);
        auto m = kVersion.search(*text);
        return m ? std::string(m->group(1)) : std::string("-1");
    });
    // "-1" stands for an unknown version, whether the file could not be read or holds no such
    // line, so callers get a non-empty text in those cases.
    return v.is_string() ? v.get<std::string>() : std::string("-1");
}

// ===== 11. Memory watch ===================================================

void WP::raise_memory_notification() {
    // The site's number is part of the identifier, so notices of different sites stay apart: site
    // 7 gets "quillbox_memory_peak_limit_7".
    const std::string id = std::to_string(instance_id());
    Notify::notification_class(
        "Quillbox::MemoryPeakLimit",
        Json{{"level", "error"},
             {"title", LocaleString("The WordPress site “[_1]” is running out of memory.", {domain()}).to_string()},
             {"message", LocaleString("The site used more than [_1]% of its PHP memory limit. Raise the limit or "
                                      "deactivate plugins that need much memory.",
                                      {std::to_string(kMemoryPercentLimit)})
                             .to_string()},
             {"identifier", std::string(kMemoryNoticePrefix) + id},
             {"instance_id", instance_id()}});
}

void WP::memory_error_check(const std::string& text) {
    static const Regex kMemory{std::string(kMemoryErrorPattern)};
    // Called with the message of each failed run in call(). The text alone decides, so this notice
    // does not depend on the percentage measured by the regular check.
    if (kMemory.matches(text)) raise_memory_notification();
}

bool WP::check_memory_peak_limit() {
    // The flag is set before any work, so one object measures at most once, even if the first
    // attempt fails or throws. True is returned only when this call raised the notice.
    if (checked_memory_peak_limit_) return false;
    checked_memory_peak_limit_ = true;

    const std::string root = path();
    static thread_local std::mt19937 rng{std::random_device{}()};
    // The marker counts as fresh for 30 to 39 seconds, drawn anew for each check. The spread keeps
    // several processes from finding it stale at the same moment and all starting PHP.
    const int max_age = 30 + std::uniform_int_distribution<int>(0, 9)(rng);
    Json fresh = as_owner(user(), [&]() -> Json {
        struct stat st {};
        UniqueFd fd = open_regular(root, kMemoryMarker, &st);
        return fd && std::time(nullptr) - st.st_mtime < max_age;
    });
    if (fresh.is_boolean() && fresh.get<bool>()) return false;

    std::optional<SafeRun::Object> run;
    try {
        // The runner is used directly and not through call(): that would add the format argument
        // to the command and pass a failure to memory_error_check(). format_ is left as it was.
        run.emplace(run_php_command({wp_binary_, "eval", std::string(kMemorySnippet)}));
    } catch (const std::exception&) {
        return false;
    }
    if (run->CHILD_ERROR() != 0) return false;
    // Code of the site may print text of its own around the number. Anything but a plain number
    // like 43.75 ends the check, and std::stoll below can rely on at least one leading digit.
    static const Regex kNumber(R"(\A\d+(\.\d+)?\z)");
    std::string out = chomp(run->stdout());
    if (!kNumber.matches(out)) return false;

    // Only the marker's modification time matters, so it is written empty. It is renewed after a
    // valid measurement only, which lets the next object try again at once if this one could not
    // measure.
    as_owner(user(), [&]() -> Json {
        write_in_tree(root, kMemoryMarker, "", 0644);
        return true;
    });
    if (std::stoll(out) > kMemoryPercentLimit) {
        raise_memory_notification();
        return true;
    }
    return false;
}

}  // namespace Orvane::Binaries
