/*
 * Holds one process-wide provider and calls it afresh for each request, so a change of user shows
 * at once.
 */
#include "core/LocaleHandle.hpp"

namespace Orvane {
namespace {
LocaleHandle::Provider& provider() {
    static LocaleHandle::Provider p;
    return p;
}
}  // namespace

void LocaleHandle::set_provider(Provider p) { provider() = std::move(p); }

std::shared_ptr<LocaleHandle> LocaleHandle::get_handle() {
    const Provider& p = provider();
    return p ? p() : nullptr;
}

}  // namespace Orvane
