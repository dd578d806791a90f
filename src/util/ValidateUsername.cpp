/*
 * Decides which texts may serve as account names or as local@domain user names, and which account
 * names are reserved or already taken. The account patterns are strings built on each call from a
 * length limit and the leading-digit setting, which Mode caches after looking for a marker file.
 * The reserved list is gathered from fixed names, alias files and sudoers rules, then kept under a
 * mutex. These two caches are separate, so a change on disk shows only after the matching clear
 * function has run. Virtual names have limits of their own, and their boolean checks wrap the
 * throwing ones.
 */
#include "util/ValidateUsername.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "accounts/DBNames.hpp"
#include "accounts/TransferState.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/Dir.hpp"
#include "files/LoadFile.hpp"
#include "util/ArrayFunc.hpp"
#include "util/StringFunc.hpp"
#include "util/ValidateDomain.hpp"

namespace Orvane::Validate::Username {

namespace P = Orvane::Paths;

namespace Mode {

namespace {
// -1: not looked up yet.
std::atomic<int> g_leading_digits{-1};

std::string leading_digits_marker() { return P::under(P::Root::Var, "allow_leading_digits_in_usernames"); }
}  // namespace

bool in_transfer_mode() { return Overdesk::Transfers::State::transfer_in_progress(); }

bool allows_leading_digits() {
    int v = g_leading_digits.load();
    // Several threads may do the first look-up at once; each simply stores its own result. Any
    // stat failure counts as not allowed, not only a missing file.
    if (v < 0) {
        struct stat st {};
        v = ::stat(leading_digits_marker().c_str(), &st) == 0 ? 1 : 0;
        g_leading_digits = v;
    }
    return v == 1;
}

// Puts back the "not looked up" value, so the next allows_leading_digits call runs stat again.
void _clear_cache() { g_leading_digits = -1; }

std::vector<std::string> additional_reserved_usernames() { return {}; }

}  // namespace Mode

namespace Core {

namespace {

// The characters that may follow the first one, in every account-name pattern.
constexpr std::string_view kTailClass = "[a-z0-9_-]";

// The lead class takes one character, which leaves max_length - 1 for the tail: 16 gives
// "^[a-z][a-z0-9_-]{0,15}$" when leading digits are off. max_length must be at least 1, since the
// unsigned subtraction would wrap at 0.
std::string bounded_pattern(size_t max_length) {
    return "^" + _regexp_lead() + std::string(kTailClass) + "{0," + std::to_string(max_length - 1) + "}$";
}

// "^" at the very start and "$" at the very end become the absolute anchors,
// so that "name\n" never passes as "name".
std::string absolute_anchors(std::string pattern) {
    if (pattern.starts_with("^")) pattern.replace(0, 1, "\\A");
    if (pattern.ends_with("$")) pattern.replace(pattern.size() - 1, 1, "\\z");
    return pattern;
}

// The expression is built anew per call, because the lead class can change after
// Mode::_clear_cache.
bool matches_anchored(const std::string& pattern, std::string_view name) {
    return Orvane::Regex(absolute_anchors(pattern)).matches(name);
}

// The characters a scrubbed name keeps.
constexpr std::string_view kScrubAllowed = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::string_view kScrubAllowedInTransfer = "abcdefghijklmnopqrstuvwxyz0123456789_-.";
// A scrubbed name never begins with it.
constexpr char kScrubDroppedLead = '_';

// Characters that make an alias-file name unusable as a user name.
constexpr std::string_view kAliasSkip = " \t\"'#\\/|,";

// Guards g_reserved while it is built and while it is cleared.
std::mutex g_reserved_mutex;
std::optional<std::vector<std::string>> g_reserved;

// Lines of a file others cannot write, split at runs of newlines; nothing for
// a file that is missing or unreadable by this process.
std::vector<std::string> readable_lines(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is read, while directories, devices
    // and pipes give no lines. access judges by the real user id of the process, not the effective
    // one.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0) return {};
    std::optional<std::string> text;
    try {
        text = Orvane::LoadFile::load_if_exists(path);
    } catch (const Orvane::Exception& e) {
        // A failed load costs only the lines of this one file: it is logged, and the caller goes
        // on with an empty list.
        Orvane::Debug::log_warn(e.to_en_string());
        return {};
    }
    if (!text) return {};
    return Orvane::Text::split(*text, '\n');
}

// Adds the paths below dir to files, each directory in sorted order, so the result does not depend
// on the order of the listing. If the listing gives no value, nothing is added; if it throws, the
// whole walk ends with an error that names the directory.
void walk_dropins(const std::string& dir, std::vector<std::string>& files) {
    std::optional<std::vector<std::string>> nodes;
    try {
        nodes = Orvane::FileUtils::Dir::get_directory_nodes_if_exists(dir);
    } catch (const Orvane::Exception& e) {
        throw Orvane::PlainError("The directory “" + dir + "” cannot be listed: " + e.to_en_string_no_id());
    }
    if (!nodes) return;
    std::sort(nodes->begin(), nodes->end());
    for (const std::string& name : *nodes) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a link to a directory is not entered and a loop of links
        // cannot recurse without end. Such a link is added as a file, and readable_lines later
        // drops it because its target is not a regular file.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            walk_dropins(path, files);
        } else {
            files.push_back(path);
        }
    }
}

}  // namespace

std::string SUDOERS() { return P::under(P::Root::Etc, "sudoers"); }
std::string SUDOERS_D() { return P::under(P::Root::Etc, "sudoers.d"); }
std::string ETC_ALIASES_PATH() { return P::under(P::Root::Etc, "aliases"); }
std::string ETC_LOCALALIASES_PATH() { return P::under(P::Root::Etc, "localaliases"); }

std::string _regexp_lead() { return Mode::allows_leading_digits() ? "[a-z0-9]" : "[a-z]"; }

std::string get_regexp_str() { return bounded_pattern(MAX_LENGTH); }
std::string get_system_username_regexp_str() { return bounded_pattern(MAX_SYSTEM_USERNAME_LENGTH); }

// A missing name is not valid, and an empty one fails too, because the pattern requires a lead
// character.
bool is_valid(std::optional<std::string_view> name) { return name && matches_anchored(get_regexp_str(), *name); }

bool is_valid_system_username(std::optional<std::string_view> name) {
    return name && matches_anchored(get_system_username_regexp_str(), *name);
}

std::optional<std::string> normalize(std::optional<std::string_view> name) {
    // A missing name stays missing, which keeps it apart from a name of blanks only, which gives
    // an empty string.
    if (!name) return std::nullopt;
    return Orvane::StringFunc::Case::ToLower(Orvane::StringFunc::Trim::trim(*name));
}

std::optional<std::string> scrub(std::optional<std::string_view> name) {
    std::optional<std::string> n = normalize(name);
    if (!n) return std::nullopt;
    // Dots and hyphens survive only during a transfer: "John.Smith-1984" becomes "john.smith-1984"
    // then, and "johnsmith1984" otherwise.
    const std::string_view allowed = Mode::in_transfer_mode() ? kScrubAllowedInTransfer : kScrubAllowed;
    std::string kept;
    for (char c : *n)
        if (allowed.find(c) != std::string_view::npos) kept.push_back(c);
    if (!kept.empty() && kept.front() == kScrubDroppedLead) kept.erase(0, 1);
    // Digits go before the cut to length: twenty digits followed by "abc" give "abc", whereas
    // cutting first would leave sixteen digits and then nothing. A text of digits only ends up
    // empty, so callers must expect an empty string.
    if (!Mode::allows_leading_digits()) {
        const size_t first = kept.find_first_not_of("0123456789");
        kept.erase(0, first == std::string::npos ? kept.size() : first);
    }
    if (kept.size() > MAX_LENGTH) kept.resize(MAX_LENGTH);
    return kept;
}

const std::vector<std::string>& reserved_username_prefixes() {
    static const std::vector<std::string> list{"orvane", "systemd", "postgres", "mysql", "pg_",
                                               "dbus",   "polkit",  "avahi",    "rtkit", "sssd"};
    return list;
}

const std::vector<std::string>& reserved_username_suffixes() {
    static const std::vector<std::string> list{"_ssl", "-ssl", "_old", "-old", "_bak", "-bak"};
    return list;
}

const std::vector<std::string>& list_reserved_username_regexes() {
    // Catches "tmp", "temp" and "temp12", but not "template" or "temp_1", as only digits may
    // follow.
    static const std::vector<std::string> list{R"(\A(?:tmp|temp)\d*\z)"};
    return list;
}

std::vector<std::string> list_reserved_username_patterns() {
    std::vector<std::string> out = list_reserved_username_regexes();
    // quote makes each entry match as plain text. A prefix is tied to the start only and a suffix
    // to the end only, so "mysql5" and "bob_old" both match, as they do in
    // reserved_username_check.
    for (const std::string& p : reserved_username_prefixes()) out.push_back("\\A" + Orvane::Regex::quote(p));
    for (const std::string& s : reserved_username_suffixes()) out.push_back(Orvane::Regex::quote(s) + "\\z");
    return out;
}

std::vector<std::string> aliases() {
    std::vector<std::string> names;
    for (const std::string& file : {ETC_ALIASES_PATH(), ETC_LOCALALIASES_PATH()}) {
        for (const std::string& line : readable_lines(file)) {
            // "support: root" gives "support". Without a colon find returns npos and the whole
            // line is taken as the name.
            const std::string name = line.substr(0, line.find(':'));
            // Comments, indented lines and quoted names drop out here, since each has one of the
            // skipped characters in the part taken.
            if (name.empty() || name.find_first_of(kAliasSkip) != std::string::npos) continue;
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> sudoers_groups() {
    std::vector<std::string> files{SUDOERS()};
    walk_dropins(SUDOERS_D(), files);
    // Lines are tested one at a time, so "^" is the start of a line. "%wheel ALL=(ALL) ALL" gives
    // "wheel"; a commented-out rule does not match, because "#" stands before the "%".
    static const Orvane::Regex kGroupRule(R"(^\s*\%(\S+))");
    std::vector<std::string> groups;
    for (const std::string& file : files)
        for (const std::string& line : readable_lines(file))
            if (auto m = kGroupRule.search(line)) groups.emplace_back(m->group(1));
    return Orvane::ArrayFunc::Uniq::uniq(groups);
}

const std::vector<std::string>& list_reserved_usernames() {
    // The lock is held while the list is built, and the mutex is not recursive, so the helpers
    // called here must not call this function or _clear_reserved_cache. If sudoers_groups throws,
    // g_reserved stays empty and the next call starts again.
    std::lock_guard lock(g_reserved_mutex);
    if (!g_reserved) {
        std::vector<std::string> all{
            "abuse",     "adm",     "admin",   "administrator", "all",      "apache",   "backup",  "bin",
            "bind",      "clamav",  "daemon",  "dbus",          "dovecot",  "exim",     "ftp",     "games",
            "gopher",    "halt",    "hostmaster", "irc",        "list",     "lp",       "mail",    "mailman",
            "man",       "mysql",   "named",   "news",          "nginx",    "nobody",   "ntp",     "operator",
            "orvane",    "postfix", "postgres", "postmaster",   "proxy",    "root",     "shutdown", "spamd",
            "sshd",      "sync",    "sys",     "test",          "uucp",     "webmaster", "www-data",
        };
        for (std::string& a : aliases()) all.push_back(std::move(a));
        for (std::string& a : Mode::additional_reserved_usernames()) all.push_back(std::move(a));
        for (std::string& g : sudoers_groups()) all.push_back(std::move(g));
        g_reserved = Orvane::ArrayFunc::Uniq::uniq(all);
    }
    // The reference outlives the lock. It holds until _clear_reserved_cache destroys the vector,
    // so a caller must not keep it across a clear.
    return *g_reserved;
}

void _clear_reserved_cache() {
    std::lock_guard lock(g_reserved_mutex);
    g_reserved.reset();
}

bool reserved_username_check(std::string_view name) {
    // Answered before the list is needed, so an empty name causes no file to be read.
    if (name.empty()) return false;
    const auto& names = list_reserved_usernames();
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    for (const std::string& p : reserved_username_prefixes())
        if (name.starts_with(p)) return true;
    for (const std::string& s : reserved_username_suffixes())
        if (name.ends_with(s)) return true;
    for (const std::string& r : list_reserved_username_regexes())
        if (Orvane::Regex(r).matches(name)) return true;
    return false;
}

}  // namespace Core

std::string make_strict_regexp_str(bool for_transfer) {
    // The hyphen is escaped so that it stands for itself inside the class and forms no range.
    // During a transfer the class becomes "[a-z0-9\-._]"; otherwise it is "[a-z0-9_]", or
    // "[a-z0-9]" where a database prefix is used.
    std::string specials = for_transfer ? "\\-." : "";
    // With a database prefix, "_" separates the user from the database name,
    // so a user name may hold one only where no prefix is used.
    if (for_transfer || !Orvane::DB::Prefix::Conf::use_prefix()) specials += "_";
    const std::string char_class = "[a-z0-9" + specials + "]";
    const std::string length = "{0," + std::to_string(MAX_LENGTH - 1) + "}";
    // The absolute anchors are written directly, so this pattern goes to Regex without
    // absolute_anchors.
    return "\\A" + Core::_regexp_lead() + char_class + length + "\\z";
}

std::string get_strict_regexp_str() { return make_strict_regexp_str(Mode::in_transfer_mode()); }

// Neither this check nor is_valid includes the other: outside a transfer "a-b" passes is_valid and
// fails here, and during one "a.b" passes here and fails is_valid.
bool is_strictly_valid(std::optional<std::string_view> name) {
    return name && Orvane::Regex(get_strict_regexp_str()).matches(*name);
}

bool validate_or_die(std::optional<std::string_view> name) {
    // Tests the ordinary pattern, not the strict one. A missing name is reported as a default Json
    // value rather than as an empty string.
    if (!is_valid(name)) Orvane::throw_exception("InvalidUsername", {{"name", name ? Json(std::string(*name)) : Json()}});
    return true;
}

namespace {

// Longest line the existence test reads; a longer one is read in pieces and
// only its first piece can name the user.
constexpr size_t kMaxLine = 65535;

bool name_in_first_field(std::string_view name, const std::string& file) {
    if (name.empty() || file.empty()) {
        Orvane::Debug::log_warn("The existence test needs a name and a file.");
        return false;
    }
    // The "e" flag sets close-on-exec, so a program started meanwhile by another thread does not
    // inherit the descriptor.
    std::FILE* fh = std::fopen(file.c_str(), "re");
    if (!fh) {
        const int err = errno;
        Orvane::Debug::log_warn("Could not open “" + file + "” to look for “" + std::string(name) +
                                "”: " + std::strerror(err) + "; the name is taken to exist.");
        return true;
    }
    // The colon forces a match of the whole first field: "bob:" is not found at the start of
    // "bobby:x:".
    const std::string wanted = std::string(name) + ":";
    std::string buf(kMaxLine + 1, '\0');
    bool at_line_start = true;
    bool found = false;
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), fh)) {
        const std::string_view line(buf.data());
        if (at_line_start && line.starts_with(wanted)) {
            found = true;
            break;
        }
        // A piece without a closing newline means that the line goes on, so a match at the start
        // of the next piece lies inside that line and is not counted.
        at_line_start = !line.empty() && line.back() == '\n';
    }
    // fgets returns null both at the end of the file and on an error, and ferror tells them apart.
    // errno is saved before fclose, which may overwrite it.
    const bool read_error = !found && std::ferror(fh);
    const int read_errno = errno;
    if (std::fclose(fh) != 0)
        Orvane::Debug::log_warn("Could not close “" + file + "”: " + std::strerror(errno));
    if (read_error) {
        Orvane::Debug::log_warn("Could not read “" + file + "” to look for “" + std::string(name) +
                                "”: " + std::strerror(read_errno) + "; the name is taken to exist.");
        return true;
    }
    return found;
}

}  // namespace

bool user_exists(std::string_view name) { return name_in_first_field(name, P::under(P::Root::Etc, "passwd")); }

bool group_exists(std::string_view name) { return name_in_first_field(name, P::under(P::Root::Etc, "group")); }

bool user_exists_or_die(std::string_view name) {
    // Throws when the file was read and holds no such name, and for an empty name. A file that
    // could not be read counts as a match, so it does not throw here.
    if (!user_exists(name)) Orvane::throw_exception("UserNotFound", {{"name", std::string(name)}});
    return true;
}

}  // namespace Orvane::Validate::Username

namespace Orvane::Validate::VirtualUsername {

namespace {
[[noreturn]] void refuse(std::string tmpl, std::vector<std::string> args) {
    // Held in a named variable so that it still exists while throw_exception runs; a bare
    // temporary would be destroyed before the throw. The numbers in the template placeholders
    // refer to args, starting at 1.
    auto suppress = Orvane::Exception::get_stack_trace_suppressor();
    Orvane::throw_exception("InvalidParameter", std::move(tmpl), std::move(args));
}
}  // namespace

bool validate_or_die(std::optional<std::string_view> full_name) {
    if (!full_name || full_name->empty()) refuse("Provide a user name.", {});
    const std::string full(*full_name);
    // MAX_LENGTH is the 254 of this namespace, not the 16 of account names, and it counts the
    // bytes of the whole text with the "@".
    if (full.size() > MAX_LENGTH)
        refuse("A user name may hold at most [numf,_1] characters.", {std::to_string(MAX_LENGTH)});
    // The first "@" splits the name: "a@b@c" gives "a" and "b@c", so a second "@" is left for the
    // domain check to judge.
    const size_t at = full.find('@');
    // refuse never returns, so below this line at is a real position and both substr calls stay in
    // range.
    if (at == std::string::npos) refuse("A virtual user name must hold an “@” between its two parts.", {});
    const std::string local = full.substr(0, at);
    const std::string domain = full.substr(at + 1);
    if (local.size() > MAX_LOCAL_PART_LENGTH)
        refuse("The part of a user name before the “@” may hold at most [numf,_1] characters.",
               {std::to_string(MAX_LOCAL_PART_LENGTH)});
    if (!Orvane::Validate::EmailLocalPart::is_valid(local))
        refuse("“[_1]” is not a valid name before the “@” in “[_2]”.", {local, full});
    if (!Orvane::Validate::Domain::is_valid_orvane_domain(domain))
        refuse("“[_1]” is not a valid domain in “[_2]”.", {domain, full});
    return true;
}

bool validate_for_creation_or_die(std::optional<std::string_view> full_name) {
    // Tested here as well, because full_name is dereferenced before validate_or_die gets to see
    // it.
    if (!full_name || full_name->empty()) refuse("Provide a user name.", {});
    static const Orvane::Regex kCreatable(R"(\A[a-zA-Z0-9.\-_]*\z)");
    // Without an "@" find returns npos and the whole text is taken as the local part. If its
    // characters pass, validate_or_die then reports the missing "@".
    const std::string_view local = full_name->substr(0, full_name->find('@'));
    if (!kCreatable.matches(local))
        refuse("A new user name may hold only letters, digits, “.”, “-” and “_” before the “@”: “[_1]”.",
               {std::string(local)});
    return validate_or_die(full_name);
}

bool is_valid(std::optional<std::string_view> full_name) {
    // The rules live in the throwing check alone. Its refusal becomes false here, while an
    // exception of a type not derived from Orvane::Exception still reaches the caller.
    try {
        return validate_or_die(full_name);
    } catch (const Orvane::Exception&) {
        return false;
    }
}

bool is_valid_for_creation(std::optional<std::string_view> full_name) {
    // Gives false whether the creation pattern or the general rules refuse the name, so a name
    // accepted here also passes is_valid.
    try {
        return validate_for_creation_or_die(full_name);
    } catch (const Orvane::Exception&) {
        return false;
    }
}

}  // namespace Orvane::Validate::VirtualUsername
