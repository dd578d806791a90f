// Gives a component a logger and a locale, each made on first use and kept.
//
//   class Scanner : private Orvane::Imports { void f() { logger()->warn("..."); } };
#pragma once

#include <memory>

namespace Orvane {

class Logger;
class LocaleHandle;

class Imports {
public:
    // The process's default logger (Orvane::Debug's).
    std::shared_ptr<Logger> logger();
    // The current user's locale; null while no message catalogue is installed.
    std::shared_ptr<LocaleHandle> locale();
    // Forgets both, so that the next use makes them again.
    void _reset_lazy_facade();

private:
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<LocaleHandle> locale_;
    bool locale_made_ = false;
};

}  // namespace Orvane
