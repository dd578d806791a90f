// Privilege changes.
//
// Contents:
//   1. Turning names and numbers into ids
//   2. The read-back check
//   3. The single setters
//   4. setuids: the drop itself
//   5. Giving up the terminal
//   6. Running a command as a user
//   7. Running a function as a user
#include "process/AccessIds.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "accounts/PwCache.hpp"
#include "core/Env.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/ScopedSignalAction.hpp"
#include "core/Text.hpp"
#include "os/SysId.hpp"
#include "process/Child.hpp"
#include "process/ChildEnv.hpp"
#include "process/SafeRun.hpp"

extern char** environ;

namespace Orvane {

namespace {

constexpr const char* kTerminalDevice = "/dev/tty";

std::optional<unsigned long> parse_id(std::string_view text) {
    if (!PwCache::is_numeric_id(text)) return std::nullopt;
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 0xfffffffeUL) return std::nullopt;
    return value;
}

// A numeric text as an id; numbers too large for an id are refused.
unsigned long id_or_throw(std::string_view text, const char* what) {
    auto v = parse_id(text);
    if (!v) throw_exception("InvalidParameter", Json{{"name", what}, {"value", std::string(text)}});
    return *v;
}

std::optional<gid_t> group_gid(const std::string& name) {
    std::vector<char> buf(4096);
    for (;;) {
        struct group gr {};
        struct group* found = nullptr;
        int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return gr.gr_gid;
    }
}

std::vector<gid_t> uniq(const std::vector<gid_t>& in) {
    std::vector<gid_t> out;
    for (gid_t g : in)
        if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
    return out;
}

std::string join_ids(const std::vector<gid_t>& ids) {
    std::string out;
    for (gid_t g : ids) {
        if (!out.empty()) out += ' ';
        out += std::to_string(g);
    }
    return out;
}

std::string groups_text(gid_t first) {
    std::string out = std::to_string(first);
    for (gid_t g : Sys::Id::getgroups()) out += " " + std::to_string(g);
    return out;
}

}  // namespace

// ===== 1. Turning names and numbers into ids =============================

uid_t PwUtils::normalize_to_uid(std::string_view user) {
    if (user.empty()) throw_exception("Empty", Json{{"name", "user"}});
    if (PwCache::is_numeric_id(user)) return static_cast<uid_t>(id_or_throw(user, "user"));
    auto pw = PwCache::getpwnam_noshadow(user);
    if (!pw) throw_exception("UserNotFound", Json{{"name", std::string(user)}});
    return pw->uid;
}

AccessIds::Ids AccessIds::Normalize::normalize_user_and_groups(std::string_view user, const GroupList& groups) {
    for (const auto& g : groups) {
        if (!g) {
            std::string listed;
            for (const auto& x : groups) listed += (listed.empty() ? "" : ", ") + x.value_or("(none)");
            throw_exception("InvalidParameter", "The group list for “[_1]” holds a group without a value: [_2]",
                            {std::string(user), listed}, Json{{"name", "groups"}, {"value", listed}});
        }
    }
    if (user.empty()) throw_exception("Empty", Json{{"name", "user"}});
    Ids ids;
    bool numeric_user = PwCache::is_numeric_id(user);
    if (numeric_user) {
        ids.uid = static_cast<uid_t>(id_or_throw(user, "user"));
        if (groups.size() == 1 && PwCache::is_numeric_id(*groups[0])) {
            ids.gids = {static_cast<gid_t>(id_or_throw(*groups[0], "group"))};
            return ids;
        }
    } else if (groups.empty()) {
        auto pw = PwCache::getpwnam_noshadow(user);
        if (!pw) throw_exception("UserNotFound", Json{{"name", std::string(user)}});
        ids.uid = pw->uid;
        ids.gids = {pw->gid};
        return ids;
    } else {
        ids.uid = PwUtils::normalize_to_uid(user);
    }

    std::vector<gid_t> gids;
    for (const auto& g : groups) {
        if (PwCache::is_numeric_id(*g)) {
            gids.push_back(static_cast<gid_t>(id_or_throw(*g, "group")));
            continue;
        }
        // An unknown group is an error: dropping it would run the work with
        // fewer groups than asked for, or with the wrong primary group.
        auto gid = group_gid(*g);
        if (!gid)
            throw_exception("InvalidParameter", "The group “[_1]” does not exist.", {*g},
                            Json{{"name", "group"}, {"value", *g}});
        gids.push_back(*gid);
    }
    if (gids.empty()) {
        auto pw = PwCache::getpwuid_noshadow(ids.uid);
        if (!pw) throw_exception("UserNotFound", Json{{"name", std::string(user)}});
        gids.push_back(pw->gid);
    }
    ids.gids = uniq(gids);
    return ids;
}

// ===== 2. The read-back check ============================================

namespace AccessIds::Utils {

namespace {

[[noreturn]] void mismatch(std::string_view name, std::string_view wanted, std::string_view got,
                           const std::optional<std::string>& old, int err) {
    std::string text = "The system failed to set “" + std::string(name) + "”";
    if (old) text += " from “" + *old + "”";
    text += " to “" + std::string(wanted) + "”; it is “" + std::string(got) + "”";
    if (err) text += std::string(": ") + std::strerror(err);
    Debug::log_die(text);
}

std::optional<std::set<unsigned long>> id_set(const std::vector<std::string>& items, std::size_t from) {
    std::set<unsigned long> out;
    for (std::size_t i = from; i < items.size(); ++i) {
        auto v = parse_id(items[i]);
        if (!v) return std::nullopt;
        out.insert(*v);
    }
    return out;
}

bool same_identity(std::string_view wanted, std::string_view got) {
    if (got.find(' ') == std::string_view::npos) {
        auto w = parse_id(wanted), g = parse_id(got);
        return w && g && *w == *g;
    }
    auto w = Text::split(wanted, ' '), g = Text::split(got, ' ');
    if (w.empty() || g.empty()) return false;
    auto w0 = parse_id(w[0]), g0 = parse_id(g[0]);
    if (!w0 || !g0 || *w0 != *g0) return false;
    if (w.size() == 1) return true;  // only the id itself was asked for
    // The groups must be exactly the wanted set: an extra group left over
    // from the caller would give the user access it must not have.
    auto ws = id_set(w, 1), gs = id_set(g, 1);
    return ws && gs && *ws == *gs;
}

// Fatal unless `value` is decimal digits.
unsigned long checked_number(std::string_view what, std::string_view value) {
    auto v = parse_id(value);
    if (!v) Debug::log_die("The value “" + std::string(value) + "” for “" + std::string(what) + "” is not a valid ID.");
    return *v;
}

}  // namespace

bool validate_var_set(std::string_view name, std::string_view wanted, std::string_view got,
                      std::optional<std::string> old) {
    int err = errno;
    if (!same_identity(wanted, got)) mismatch(name, wanted, got, old, err);
    return true;
}

std::string effective_group_text() { return groups_text(Sys::Id::getresgid().effective); }
std::string real_group_text() { return groups_text(Sys::Id::getresgid().real); }

// ===== 3. The single setters =============================================

bool set_egid(const std::vector<std::string>& given) {
    if (given.empty()) Debug::log_die("set_egid needs at least one group ID.");
    std::vector<gid_t> gids;
    for (const auto& g : given) gids.push_back(static_cast<gid_t>(checked_number("egid", g)));
    if (gids.size() > 1) gids = uniq(gids);
    std::string old = effective_group_text();
    errno = 0;
    // The groups first: changing them needs privileges the gid change may
    // give up.
    if (::setgroups(gids.size(), gids.data()) == 0) ::setresgid(static_cast<gid_t>(-1), gids[0], static_cast<gid_t>(-1));
    std::string wanted = std::to_string(gids[0]) + " " + join_ids(gids);
    std::string got = effective_group_text();
    if (got == wanted) return true;
    return validate_var_set("egid", wanted, got, old);
}

bool set_rgid(const std::vector<std::string>& given) {
    if (given.size() != 1) Debug::log_die("set_rgid takes exactly one group ID.");
    gid_t gid = static_cast<gid_t>(checked_number("rgid", given[0]));
    std::string old = real_group_text();
    errno = 0;
    ::setresgid(gid, static_cast<gid_t>(-1), static_cast<gid_t>(-1));
    std::string got = real_group_text();
    return validate_var_set("rgid", std::to_string(gid), got, old);
}

bool set_euid(std::string_view value) {
    uid_t uid = static_cast<uid_t>(checked_number("euid", value));
    if (uid != 0) PwCache::Build::pwmksafecache();
    std::string old = std::to_string(::geteuid());
    errno = 0;
    ::setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1));
    return validate_var_set("euid", std::to_string(uid), std::to_string(::geteuid()), old);
}

bool set_ruid(std::string_view value) {
    uid_t uid = static_cast<uid_t>(checked_number("ruid", value));
    std::string old = std::to_string(::getuid());
    errno = 0;
    ::setresuid(uid, static_cast<uid_t>(-1), static_cast<uid_t>(-1));
    return validate_var_set("ruid", std::to_string(uid), std::to_string(::getuid()), old);
}

}  // namespace AccessIds::Utils

// ===== 4. setuids ========================================================

namespace {

// A failed identity call: a process that is not root could never have made
// it, which is fatal; a root process passes the call's own error on.
template <class Call>
void identity_step(Call&& call) {
    try {
        call();
    } catch (const Exception&) {
        Sys::Id::ResUid now = Sys::Id::getresuid();
        if (now.real != 0)
            Debug::log_die("The system cannot change identity: the real user ID is “" + std::to_string(now.real) + "”.");
        if (now.effective != 0)
            Debug::log_die("The system cannot change identity: the effective user ID is “" +
                           std::to_string(now.effective) + "”.");
        throw;
    }
}

void check_all_equal(const char* what, unsigned long r, unsigned long e, unsigned long s, unsigned long wanted) {
    if (r != wanted || e != wanted || s != wanted)
        Debug::log_die(std::string("The system failed to set the ") + what + " IDs to “" + std::to_string(wanted) +
                       "”: real “" + std::to_string(r) + "”, effective “" + std::to_string(e) + "”, saved “" +
                       std::to_string(s) + "”.");
}

// True while root can still be taken back: the drop was not for good.
bool can_regain_root() {
    try {
        Sys::Id::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
        return true;
    } catch (const Exception&) {
    }
    try {
        Sys::Id::setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1));
        return true;
    } catch (const Exception&) {
    }
    return false;
}

}  // namespace

uid_t AccessIds::SetUids::setuids(std::string_view user, const GroupList& groups) {
    Ids ids = normalize_user_and_groups(user, groups);
    if (ids.gids.empty()) {
        std::string listed;
        for (const auto& g : groups) listed += " " + g.value_or("(none)");
        Debug::log_die("setuids found no group for: " + std::string(user) + listed);
    }
    // Root work never goes through a privilege drop: a 0 anywhere in the
    // target lists would leave root's identity in place.
    if (ids.uid == 0 || std::find(ids.gids.begin(), ids.gids.end(), 0) != ids.gids.end())
        Debug::log_die("The system refuses to change identity to user ID “" + std::to_string(ids.uid) + "” with groups “" +
                       join_ids(ids.gids) + "”: ID 0 is not allowed.");
    gid_t gid = ids.gids[0];
    // No password hash stays in memory that the user's code could read.
    PwCache::Build::pwmksafecache();

    identity_step([&] { Sys::Id::setgroups(ids.gids); });
    identity_step([&] { Sys::Id::setresgid(gid, gid, gid); });
    std::string wanted = std::to_string(gid) + " " + join_ids(ids.gids);
    Utils::validate_var_set("egid", wanted, Utils::effective_group_text());
    Utils::validate_var_set("rgid", wanted, Utils::real_group_text());
    Sys::Id::ResGid g = Sys::Id::getresgid();
    check_all_equal("group", g.real, g.effective, g.saved, gid);

    identity_step([&] { Sys::Id::setresuid(ids.uid, ids.uid, ids.uid); });
    Sys::Id::ResUid u = Sys::Id::getresuid();
    Utils::validate_var_set("ruid", std::to_string(ids.uid), std::to_string(u.real));
    Utils::validate_var_set("euid", std::to_string(ids.uid), std::to_string(u.effective));
    // A saved id left at 0 would let the user's code take root back.
    check_all_equal("user", u.real, u.effective, u.saved, ids.uid);

    // The drop must be for good.
    if (can_regain_root())
        Debug::log_die("The system could regain root privileges after changing to user ID “" + std::to_string(ids.uid) +
                       "”.");
    return ids.uid;
}

// ===== 5. Giving up the terminal =========================================

namespace {
bool& terminal_given_up() {
    static bool flag = false;
    return flag;
}
}  // namespace

std::optional<int> Sys::Setsid::Fast::fast_setsid() {
    // A session leader is already the leader of its own group; the call then
    // fails harmlessly.
    ::setpgid(0, 0);
    if (terminal_given_up()) return std::nullopt;
    int fd = ::open(kTerminalDevice, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        terminal_given_up() = true;
        return 0;
    }
    Process::UniqueFd tty(fd);
    if (::ioctl(tty.get(), TIOCNOTTY) != 0)
        throw_exception("SystemCall", "The system failed to give up the controlling terminal: [_1]",
                        {std::strerror(errno)}, Json{{"name", "ioctl"}, {"error", errno}});
    return 1;
}

void Sys::Setsid::Fast::reset_for_tests() { terminal_given_up() = false; }

// ===== 6. Running a command as a user ====================================

// ===== 7. Running a function as a user ===================================

namespace {

Orvane::AccessIds::Ids refuse_root(Orvane::AccessIds::Ids ids) {
    if (ids.uid == 0 || std::find(ids.gids.begin(), ids.gids.end(), 0) != ids.gids.end())
        throw_exception("InvalidParameter",
                        "The system refuses to run code as user ID “[_1]” with groups “[_2]”: ID 0 is not allowed.",
                        {std::to_string(ids.uid), join_ids(ids.gids)},
                        Json{{"name", "user"}, {"value", std::to_string(ids.uid)}});
    return ids;
}

ForkSync::Code as_user(Orvane::AccessIds::Ids ids, ForkSync::Code code) {
    return [ids = std::move(ids), code = std::move(code)]() {
        Sys::Setsid::Fast::fast_setsid();
        AccessIds::GroupList groups;
        for (gid_t g : ids.gids) groups.push_back(std::to_string(g));
        AccessIds::setuids(std::to_string(ids.uid), groups);
        return code();
    };
}

}  // namespace

std::optional<ForkSync::Values> AccessIds::do_as_user_group(std::string_view user, const GroupList& groups,
                                                            ForkSync::Code code) {
    std::optional<Ids> ids;
    try {
        ids = normalize_user_and_groups(user, groups);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (ids->gids.empty()) return std::nullopt;
    refuse_root(*ids);
    if (!code) {
        Debug::log_warn("do_as_user_group was called without code to run.");
        return std::nullopt;
    }
    ForkSync r = ForkSync::create(as_user(*ids, std::move(code)));
    SafeRun::last_child_status() = r.CHILD_ERROR();
    if (r.retrieve_error() || !r.return_values() || r.CHILD_ERROR() != 0) return std::nullopt;
    return r.return_values();
}

std::optional<ForkSync::Values> AccessIds::do_as_user(std::string_view user, ForkSync::Code code) {
    return do_as_user_group(user, {}, std::move(code));
}

ForkSync::Values AccessIds::do_as_user_with_exception(std::string_view user, const GroupList& groups,
                                                      ForkSync::Code code) {
    Ids ids = refuse_root(normalize_user_and_groups(user, groups));
    if (!code) throw_exception("MissingParameter", Json{{"name", "code"}});
    ForkSync r = ForkSync::new_quiet(as_user(ids, std::move(code)));
    SafeRun::last_child_status() = r.CHILD_ERROR();
    if (r.retrieve_error()) throw_exception("Orvane::Exception", "[_1]", {*r.retrieve_error()});
    if (r.exception_object()) r.exception_object()->rethrow();
    // A map or list the child threw comes back as that value.
    if (r.structured_exception().is_structured()) throw r.structured_exception();
    if (r.exception()) throw PlainError(*r.exception());
    if (r.return_values()) return *r.return_values();
    if (auto why = r.autopsy()) throw_exception("Orvane::Exception", "[_1]", {*why});
    return {};
}

int AccessIds::run_as_user(std::string_view user, const std::vector<std::string>& command) {
    auto pw = PwCache::getpwnam_noshadow(user);
    if (!pw) throw_exception("UserNotFound", Json{{"name", std::string(user)}});
    return runasusergroup(user, std::to_string(pw->gid), command);
}

namespace {

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(2, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The child of runasusergroup: it drops to the user and replaces itself with
// the command, or prints why not and ends. It never returns.
[[noreturn]] void run_as_child(std::string_view user, std::string_view group, std::vector<char*>& argv,
                               std::vector<char*>& envp, const std::string& command_text) noexcept {
    try {
        Sys::Setsid::Fast::fast_setsid();
        AccessIds::setuids(user, {std::string(group)});
        environ = envp.data();
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // The search is ours, not execvpe's: glibc reads an empty PATH entry
        // as the current directory, which must never supply the command.
        // It runs after the drop, so the user's own access rights decide.
        std::string_view search_path;
        for (char** e = envp.data(); *e; ++e)
            if (std::string_view(*e).substr(0, 5) == "PATH=") search_path = std::string_view(*e).substr(5);
        const std::string file = ChildEnv::program_file(argv[0], search_path);
        ::execve(file.c_str(), argv.data(), envp.data());
        int err = errno;
        write_stderr("The system failed to run “" + command_text + "”: " + std::strerror(err) + "\n");
        ::_exit(err > 0 && err < 256 ? err : 127);
    } catch (const std::exception& e) {
        write_stderr("The system failed to run “" + command_text + "” as “" + std::string(user) + "”: " +
                     get_string(e) + "\n");
    } catch (...) {
        write_stderr("The system failed to run “" + command_text + "”.\n");
    }
    ::_exit(127);
}

}  // namespace

int AccessIds::runasusergroup(std::string_view user, std::string_view group, const std::vector<std::string>& command) {
    if (command.empty() || command[0].empty()) throw_exception("MissingParameter", Json{{"name", "command"}});
    // Everything the child needs is made before the fork.
    ChildEnv::EnvMap env = ChildEnv::cleaned(ChildEnv::current());
    if (auto home = PwCache::gethomedir(user)) env["HOME"] = *home;
    if (!env.count("PATH")) env["PATH"] = Env::get_safe_path();
    std::vector<std::string> env_text = ChildEnv::to_entries(env);
    std::vector<std::string> argv_text = command;
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string command_text = Text::join(command, " ");

    // The status is ours to collect, whatever the caller set for SIGCHLD.
    ScopedSignalAction chld(SIGCHLD, SIG_DFL);
    pid_t pid = ::fork();
    if (pid < 0) throw_exception("IO::ForkError", Json{{"error", errno}});
    if (pid == 0) run_as_child(user, group, argv, envp, command_text);
    Process::Child child(pid);
    int status = child.wait();
    SafeRun::last_child_status() = status;
    return status;
}

}  // namespace Orvane
