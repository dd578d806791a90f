// Doing work as a hosting account from a root process. The parent never
// changes its own identity: a child gives up its terminal, drops to the
// user's uid, primary gid and supplementary groups (groups first, then the
// gid, then the uid: a process without uid 0 can no longer change its
// groups), reads every id back, and only then runs the command.
//
//   int status = Orvane::AccessIds::run_as_user("alice", {"/usr/bin/id"});
//   auto ids = Orvane::AccessIds::normalize_user_and_groups("alice", {"www-data"});
//
// Users and groups are given by name or by number (a text of decimal digits).
// Id 0 is refused anywhere in the target lists: root work never goes through
// a privilege drop.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/ForkSync.hpp"

namespace Orvane::AccessIds {

// A uid and its gids: the first gid is the primary group, the others are
// supplementary, without repeats.
struct Ids {
    uid_t uid = 0;
    std::vector<gid_t> gids;
    bool operator==(const Ids&) const = default;
};

// A list of groups as callers pass it; an element without a value is an
// error (it would otherwise become a wrong group).
using GroupList = std::vector<std::optional<std::string>>;

namespace Normalize {
// The uid and gids of a user and optional groups. A numeric user with one
// numeric group is taken as it is, without any lookup. A user name without
// groups gives its uid and primary gid. Throws UserNotFound for an unknown
// user, an unknown group name, or a numeric user without groups and without
// a password entry; InvalidParameter for a group without a value.
Ids normalize_user_and_groups(std::string_view user, const GroupList& groups = {});
}  // namespace Normalize
using Normalize::normalize_user_and_groups;

namespace SetUids {
// Changes the calling process's identity for good to the user and groups,
// checks it by reading every id back (real, effective and saved, and the
// exact set of groups) and that root cannot be regained; returns the uid.
// Fatal (log_die) when the result is not the one wanted; a failing call of a
// root process rethrows the call's SystemCall error.
uid_t setuids(std::string_view user, const GroupList& groups = {});
}  // namespace SetUids
using SetUids::setuids;

namespace Utils {
using Normalize::normalize_user_and_groups;

// Single identity setters. Each value must be decimal digits, else fatal.
// Each returns true, or ends in a fatal log naming what was wanted and got.
bool set_egid(const std::vector<std::string>& gids);  // egid = first; groups = all
bool set_rgid(const std::vector<std::string>& gids);  // exactly one gid
bool set_euid(std::string_view uid);
bool set_ruid(std::string_view uid);

// Compares an identity read back with the one wanted. Group identities are
// texts of a gid, a blank and a list of gids: the first items must be equal
// and the rest must be the same set. Fatal when they differ.
bool validate_var_set(std::string_view name, std::string_view wanted, std::string_view got,
                      std::optional<std::string> old = std::nullopt);

// The process's group identities as texts: the gid, a blank, then every
// group the process is in.
std::string effective_group_text();
std::string real_group_text();
}  // namespace Utils

// Runs `command` (program and arguments, no shell) as `user` with its
// primary group, in a child; waits and returns the wait status (also left in
// SafeRun::last_child_status()).
int run_as_user(std::string_view user, const std::vector<std::string>& command);
// The same with an explicit group. The child gets a cleaned environment with
// HOME set to the user's home, no descriptor above 2, and on any failure
// prints the error and ends with _exit; it never returns into the caller.
int runasusergroup(std::string_view user, std::string_view group, const std::vector<std::string>& command);

// Runs `code` in a child that gives up its terminal and drops to the user
// and groups (no groups: the user's primary group); returns the function's
// values, or nothing when the user or a group is unknown (nothing is
// logged then), the child failed or its answer could not be read. Throws for
// a uid or gid of 0: root work must not go through here.
std::optional<ForkSync::Values> do_as_user_group(std::string_view user, const GroupList& groups, ForkSync::Code code);
std::optional<ForkSync::Values> do_as_user(std::string_view user, ForkSync::Code code);
// The same, but every failure becomes an exception in the parent: a name
// that cannot be normalised, an answer that cannot be read, and the child's
// own error (an exception object comes back as its own class, a map or list
// it threw as that Json value, any other error as a PlainError).
ForkSync::Values do_as_user_with_exception(std::string_view user, const GroupList& groups, ForkSync::Code code);

}  // namespace Orvane::AccessIds

namespace Orvane::PwUtils {
// The uid of a user name, or the number itself for a numeric text. Throws
// for an empty value (Empty) and an unknown name (UserNotFound).
uid_t normalize_to_uid(std::string_view user);
}  // namespace Orvane::PwUtils

namespace Orvane::Sys::Setsid::Fast {
// Puts the process into a process group of its own and gives up its
// controlling terminal. Returns 1 when a terminal was given up, 0 when there
// was none, nothing when that was found out before.
std::optional<int> fast_setsid();
// Forgets what an earlier call found (tests).
void reset_for_tests();
}  // namespace Orvane::Sys::Setsid::Fast
