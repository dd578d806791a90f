// Two self-test requests a build of the program answers: "bincheck" checks
// that the C library the program runs on is the one it was built against,
// "basemem" prints the resident memory of the freshly started process (in
// kB, from the VmRSS line of its status file). Both end the process.
//
//   if (argc > 1) Orvane::BinCheck::process(argv[1]);   // returns only for other words
#pragma once

#include <string>
#include <string_view>

namespace Orvane::BinCheck {

inline constexpr std::string_view BINCHECK = "bincheck";
inline constexpr std::string_view BASEMEM = "basemem";

// Answers a request word and exits 0. Returns false for any other word.
// "bincheck" throws (after printing why) when the C library's version is not
// the one of the build.
bool process(std::string_view word);

// The C library version the program was built against, and the one it runs on.
std::string built_libc_version();
std::string running_libc_version();

// Marks an optimised build (NDEBUG); it changes nothing else.
namespace Optimized {
bool is_optimized();
}

}  // namespace Orvane::BinCheck
