#include "os/SysId.hpp"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

#include "core/Exception.hpp"

namespace Orvane::Sys::Id {

namespace {
[[noreturn]] void failed(const char* name, Json args) {
    int err = errno;
    throw_exception("SystemCall", Json{{"name", name}, {"error", err}, {"arguments", std::move(args)}});
}
}  // namespace

int setresuid(uid_t ruid, uid_t euid, uid_t suid) {
    int rc = ::setresuid(ruid, euid, suid);
    if (rc != 0) failed("setresuid", Json::array({ruid, euid, suid}));
    return rc;
}

int setresgid(gid_t rgid, gid_t egid, gid_t sgid) {
    int rc = ::setresgid(rgid, egid, sgid);
    if (rc != 0) failed("setresgid", Json::array({rgid, egid, sgid}));
    return rc;
}

int setgroups(const std::vector<gid_t>& gids) {
    int rc = ::setgroups(gids.size(), gids.data());
    if (rc != 0) failed("setgroups", Json(gids));
    return rc;
}

std::vector<gid_t> getgroups() {
    for (;;) {
        int n = ::getgroups(0, nullptr);
        if (n < 0) failed("getgroups", Json::array());
        std::vector<gid_t> out(static_cast<std::size_t>(n));
        int got = ::getgroups(n, out.data());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return out;
        }
        if (errno != EINVAL) failed("getgroups", Json::array());
        // The list grew between the two calls: ask again.
    }
}

}  // namespace Orvane::Sys::Id
