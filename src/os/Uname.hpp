// The kernel's identity as uname reports it, read once per process.
//
//   const auto& u = Orvane::Sys::Uname::get_uname_cached();
//   if (u.machine == "x86_64") ...
#pragma once

#include <string>

namespace Orvane::Sys::Uname {

struct Fields {
    std::string sysname;     // "Linux"
    std::string nodename;    // the host name the kernel knows
    std::string release;     // "6.1.0-18-amd64"
    std::string version;
    std::string machine;     // "x86_64"
    std::string domainname;  // the NIS domain, "(none)" when unset
};

// The cached fields (read on first use and after clearcache()).
const Fields& get_uname_cached();
void clearcache();
// Asks the kernel now. Throws SystemCall with the system error on failure.
Fields syscall_uname();

}  // namespace Orvane::Sys::Uname
