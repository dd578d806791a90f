// Detects the distribution below a test root, for the tests that watch how
// the detection cache link is replaced under strace. Prints the fields, or
// the error's text.
//   os_detect_traced ROOT
#include <iostream>

#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "os/SysBootstrap.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Orvane::Paths::ScopedTestRoot root(argv[1]);
    try {
        auto i = Orvane::OS::SysBootstrap::get_os_info(Orvane::OS::SysBootstrap::CONFIRMATION);
        std::cout << Orvane::OS::SysBootstrap::join_fields(i) << "\n";
    } catch (const std::exception& e) {
        std::cout << Orvane::get_string(e, true) << "\n";
        return 1;
    }
    return 0;
}
