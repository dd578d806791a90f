#include "process/BinCheck.hpp"

#include <gnu/libc-version.h>

#include <cstdio>
#include <cstdlib>

#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "files/LoadFile.hpp"

namespace Orvane::BinCheck {

namespace {

#define ORVANE_STR2(x) #x
#define ORVANE_STR(x) ORVANE_STR2(x)

#ifdef NDEBUG
constexpr bool kOptimized = true;
#else
constexpr bool kOptimized = false;
#endif

// The memory figure basemem reports.
constexpr std::string_view kMemoryLine = "VmRSS:";

void bincheck() {
    std::string built = built_libc_version(), running = running_libc_version();
    if (built != running) {
        std::fprintf(stderr, "The program was built for C library version %s but runs on version %s.\n", built.c_str(),
                     running.c_str());
        throw_exception("Orvane::Exception",
                        "The program was built for C library version “[_1]” but runs on version “[_2]”.",
                        {built, running});
    }
    std::printf("The binary check succeeded (C library version %s).\n", running.c_str());
}

void basemem() {
    std::string path = Paths::under(Paths::Root::Proc, "self/status");
    std::string status = LoadFile::load(path);
    std::size_t at = status.find(std::string("\n") + std::string(kMemoryLine));
    if (at == std::string::npos)
        throw_exception("Orvane::Exception", "The file “[_1]” has no “[_2]” line.", {path, std::string(kMemoryLine)});
    std::size_t start = status.find_first_of("0123456789", at + 1);
    std::size_t end = status.find_first_not_of("0123456789", start);
    std::printf("%s\n", status.substr(start, end - start).c_str());
}

}  // namespace

std::string built_libc_version() { return ORVANE_STR(__GLIBC__) "." ORVANE_STR(__GLIBC_MINOR__); }

std::string running_libc_version() { return ::gnu_get_libc_version(); }

bool process(std::string_view word) {
    if (word == BINCHECK) bincheck();
    else if (word == BASEMEM) basemem();
    else return false;
    std::fflush(stdout);
    std::exit(0);
}

bool Optimized::is_optimized() { return kOptimized; }

}  // namespace Orvane::BinCheck
