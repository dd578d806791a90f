/*
 * Each getter keeps its first result until the reset clears it.
 */
#include "core/Imports.hpp"

#include "core/LocaleHandle.hpp"
#include "core/Logger.hpp"

namespace Orvane {

std::shared_ptr<Logger> Imports::logger() {
    if (!logger_) logger_ = Debug::logger();
    return logger_;
}

std::shared_ptr<LocaleHandle> Imports::locale() {
    // Null is a valid locale result, so the flag, not the pointer, says whether the lookup was
    // done.
    if (!locale_made_) {
        locale_ = LocaleHandle::get_handle();
        locale_made_ = true;
    }
    return locale_;
}

void Imports::_reset_lazy_facade() {
    logger_.reset();
    locale_.reset();
    locale_made_ = false;
}

}  // namespace Orvane
