// The process's final teardown: once main has finished (or exit() has
// begun), objects that are still alive are being destroyed in an order
// nobody controls, and clean-up that relies on other objects may touch
// state that is already gone.
//
//   int main() { int rc = run(); Orvane::Destruct::exit(rc); }
//   if (Orvane::Destruct::in_dangerous_global_destruction()) return;  // skip clean-up
#pragma once

#include <string>

namespace Orvane::Destruct {

// True once the process is in its final teardown phase.
bool in_global_destruction();
// True in final teardown when running as the built program and no test
// framework is present: clean-up that depends on other objects must not
// run then.
bool in_dangerous_global_destruction();

// Marks the start of the final teardown. The program's main calls it when
// it is done; exit() marks it as well for everything that outlives the
// objects made before main.
void begin_teardown();
// begin_teardown, then std::exit(status).
[[noreturn]] void exit(int status);

// The built program says so at start (tests never do); a test framework
// marks itself, which turns every teardown into a harmless one.
void mark_built_program();
void mark_test_framework();

// A base for objects that should have been released before the teardown:
// its destructor warns, naming the process, the program and `what`, when it
// runs during final teardown. With DEBUG on it warns on every destruction,
// naming the phase.
class DestroyDetector {
public:
    explicit DestroyDetector(std::string what);
    virtual ~DestroyDetector();
    DestroyDetector(const DestroyDetector&) = default;
    DestroyDetector& operator=(const DestroyDetector&) = default;

    static bool& DEBUG();

private:
    std::string what_;
};

}  // namespace Orvane::Destruct
