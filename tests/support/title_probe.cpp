// Sets its process title from its first argument and steps through the title
// facility one line of standard input at a time, announcing each step on
// standard output, so that a test can read /proc/<pid>/cmdline and comm at
// every step:
//   "set" -> title set; "suffix" -> a scoped suffix added; "restored" -> gone.
#include <cstdio>
#include <iostream>
#include <string>

#include "core/ProcessTitle.hpp"

namespace {
void step(const char* name) {
    std::printf("%s %s\n", name, Orvane::ProcessTitle::get().c_str());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string title = argv[1];
    Orvane::ProcessTitle::init(argc, argv);
    Orvane::ProcessTitle::set(title);
    step("set");
    {
        Orvane::ProcessTitle::ScopedSuffix busy(" - busy");
        step("suffix");
    }
    step("restored");
    return 0;
}
