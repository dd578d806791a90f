// The user and group id calls. They go through the C library, which applies
// a change to every thread of the process (the raw system calls would change
// only the calling thread). Every id is typed and every argument required:
// nothing missing can quietly become 0.
//
//   Orvane::Sys::Id::setgroups({1000});
//   Orvane::Sys::Id::setresgid(1000, 1000, 1000);
//   Orvane::Sys::Id::setresuid(1000, 1000, 1000);
//   Orvane::Sys::Id::getresuid().saved;               // 1000
//
// Each returns the call's result (0) and throws SystemCall, carrying the name,
// the errno and the arguments, when the call fails.
//
// All of them reach the kernel through one replaceable table (Calls), so
// that a test can put a stand-in kernel in place and see how a privilege
// drop treats answers a real kernel gives only when something is wrong.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace Orvane::Sys::Id {

int setresuid(uid_t ruid, uid_t euid, uid_t suid);
int setresgid(gid_t rgid, gid_t egid, gid_t sgid);
// Sets the supplementary groups to exactly `gids` (an empty list clears them).
int setgroups(const std::vector<gid_t>& gids);

// The process's supplementary groups.
std::vector<gid_t> getgroups();

struct ResUid {
    uid_t real, effective, saved;
};
struct ResGid {
    gid_t real, effective, saved;
};
ResUid getresuid();
ResGid getresgid();

// The kernel's side of the calls above, with the C library's conventions
// (0 or -1 and errno). The base class is the real system.
class Calls {
public:
    virtual ~Calls() = default;
    virtual int setresuid(uid_t r, uid_t e, uid_t s);
    virtual int setresgid(gid_t r, gid_t e, gid_t s);
    virtual int setgroups(std::size_t n, const gid_t* gids);
    virtual int getgroups(int n, gid_t* gids);
    virtual int getresuid(uid_t* r, uid_t* e, uid_t* s);
    virtual int getresgid(gid_t* r, gid_t* e, gid_t* s);
};

// Puts `stand_in` in place of the real calls for the guard's lifetime
// (tests; not thread-safe).
class ScopedCalls {
public:
    explicit ScopedCalls(Calls& stand_in);
    ~ScopedCalls();
    ScopedCalls(const ScopedCalls&) = delete;
    ScopedCalls& operator=(const ScopedCalls&) = delete;

private:
    Calls* previous_;
};

}  // namespace Orvane::Sys::Id
