#include "os/SysId.hpp"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

#include "core/Exception.hpp"

namespace Orvane::Sys::Id {

namespace {

Calls& system_calls() {
    static Calls real;
    return real;
}

Calls*& current() {
    static Calls* in_use = &system_calls();
    return in_use;
}

[[noreturn]] void failed(const char* name, Json args) {
    int err = errno;
    throw_exception("SystemCall", Json{{"name", name}, {"error", err}, {"arguments", std::move(args)}});
}

}  // namespace

int Calls::setresuid(uid_t r, uid_t e, uid_t s) { return ::setresuid(r, e, s); }
int Calls::setresgid(gid_t r, gid_t e, gid_t s) { return ::setresgid(r, e, s); }
int Calls::setgroups(std::size_t n, const gid_t* gids) { return ::setgroups(n, gids); }
int Calls::getgroups(int n, gid_t* gids) { return ::getgroups(n, gids); }
int Calls::getresuid(uid_t* r, uid_t* e, uid_t* s) { return ::getresuid(r, e, s); }
int Calls::getresgid(gid_t* r, gid_t* e, gid_t* s) { return ::getresgid(r, e, s); }

ScopedCalls::ScopedCalls(Calls& stand_in) : previous_(current()) { current() = &stand_in; }
ScopedCalls::~ScopedCalls() { current() = previous_; }

int setresuid(uid_t ruid, uid_t euid, uid_t suid) {
    int rc = current()->setresuid(ruid, euid, suid);
    if (rc != 0) failed("setresuid", Json::array({ruid, euid, suid}));
    return rc;
}

int setresgid(gid_t rgid, gid_t egid, gid_t sgid) {
    int rc = current()->setresgid(rgid, egid, sgid);
    if (rc != 0) failed("setresgid", Json::array({rgid, egid, sgid}));
    return rc;
}

int setgroups(const std::vector<gid_t>& gids) {
    int rc = current()->setgroups(gids.size(), gids.data());
    if (rc != 0) failed("setgroups", Json(gids));
    return rc;
}

std::vector<gid_t> getgroups() {
    for (;;) {
        int n = current()->getgroups(0, nullptr);
        if (n < 0) failed("getgroups", Json::array());
        std::vector<gid_t> out(static_cast<std::size_t>(n));
        int got = current()->getgroups(n, out.data());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return out;
        }
        if (errno != EINVAL) failed("getgroups", Json::array());
        // The list grew between the two calls: ask again.
    }
}

ResUid getresuid() {
    ResUid ids{};
    if (current()->getresuid(&ids.real, &ids.effective, &ids.saved) != 0) failed("getresuid", Json::array());
    return ids;
}

ResGid getresgid() {
    ResGid ids{};
    if (current()->getresgid(&ids.real, &ids.effective, &ids.saved) != 0) failed("getresgid", Json::array());
    return ids;
}

}  // namespace Orvane::Sys::Id
