/*
 * Keeps one process-wide flag for the final teardown, which clean-up code and destructors consult.
 * The flag is raised by begin_teardown or by a handler registered with atexit during static
 * initialisation, and nothing here lowers it again. The other two marks only narrow the dangerous
 * case.
 */
#include "core/Destruct.hpp"

#include <unistd.h>

#include <cstdlib>

#include "core/Logger.hpp"

namespace Orvane::Destruct {
namespace {

bool g_teardown = false;
bool g_built_program = false;
bool g_test_framework = false;

void mark_at_exit() { g_teardown = true; }

// Objects made before main are destroyed after this runs; the rest are
// covered by begin_teardown.
[[maybe_unused]] const bool g_registered = (std::atexit(mark_at_exit), true);

}  // namespace

bool in_global_destruction() { return g_teardown; }

bool in_dangerous_global_destruction() { return g_teardown && g_built_program && !g_test_framework; }

void begin_teardown() { g_teardown = true; }

void exit(int status) {
    // Raised before std::exit because exit runs in reverse order: static objects completed after
    // the handler was registered are destroyed before it runs, and would otherwise still see run
    // time.
    begin_teardown();
    std::exit(status);
}

void mark_built_program() { g_built_program = true; }
void mark_test_framework() { g_test_framework = true; }

bool& DestroyDetector::DEBUG() {
    static bool on = false;
    return on;
}

DestroyDetector::DestroyDetector(std::string what) : what_(std::move(what)) {}

DestroyDetector::~DestroyDetector() {
    try {
        bool teardown = in_global_destruction();
        if (teardown) {
            // Given whatever DEBUG says; that switch only adds the warnings for destruction during
            // run time.
            Debug::log_warn("Process " + std::to_string(::getpid()) + " (" + Logger::find_progname() + "): “" + what_ +
                            "” was still alive at final teardown; it should have been released earlier.");
        } else if (DEBUG()) {
            Debug::log_warn("Process " + std::to_string(::getpid()) + " (" + Logger::find_progname() + "): “" + what_ +
                            "” destroyed during run time.");
        }
    } catch (...) {
        // A destructor never throws; a failing log has nowhere else to go.
    }
}

}  // namespace Orvane::Destruct
