// System calls by name, for the few calls the C library does not wrap (or
// wraps only for the calling thread). The table is x86-64 Linux's; every
// number in it is checked at compile time against <sys/syscall.h>.
//
//   long pid = Orvane::Syscall::syscall("gettid");
//   long n = Orvane::Syscall::name_to_number("pidfd_open");   // 434
//
// The identity calls (setresuid, setresgid, setgroups) are in the table for
// callers that name them, but the system itself changes ids through the C
// library, which applies them to every thread (os/SysId.hpp).
#pragma once

#include <initializer_list>
#include <string_view>

namespace Orvane::Syscall {

// The number of a system call. Throws InvalidParameter naming an unknown name.
long name_to_number(std::string_view name);

// Makes the call with the caller's errno kept. Returns the call's result;
// throws SystemCall (name, errno, arguments) when it returns -1 with errno set.
long syscall(std::string_view name, std::initializer_list<long> args = {});

}  // namespace Orvane::Syscall
