/*
 * Holds the non-template half of try_: matching by class name, choosing a handler and running the
 * finally action. dispatch returns the error still to be thrown instead of throwing it, so the
 * finally action has run before try_ rethrows.
 */
#include "core/Try.hpp"

#include "core/Exception.hpp"
#include "core/Logger.hpp"

namespace Orvane::Try {

Handler on(std::string_view type, std::function<void(const std::exception_ptr&)> handler) {
    // The name is copied into the closure because the handler may outlive the view. Rethrowing is
    // how the dynamic type is reached; an error not derived from Exception matches only CATCH_ALL.
    return Handler{[t = std::string(type)](const std::exception_ptr& err) {
                       if (t == CATCH_ALL) return true;
                       try {
                           std::rethrow_exception(err);
                       } catch (const Exception& e) {
                           return e.is_a(t);
                       } catch (...) {
                           return false;
                       }
                   },
                   std::move(handler)};
}

namespace detail {

void run_finally(const FinallyAction& finally, const std::exception_ptr& err) {
    if (!finally) return;
    try {
        finally(err);
    } catch (const std::exception& e) {
        Debug::log_warn("Orvane::Try: the finally action failed: " + get_string(e));
    } catch (...) {
        Debug::log_warn("Orvane::Try: the finally action failed with an unknown error.");
    }
}

std::exception_ptr dispatch(const std::exception_ptr& err, const std::vector<Handler>& handlers,
                            const FinallyAction& finally) {
    std::exception_ptr out = err;
    for (const Handler& h : handlers) {
        if (!h.matches || !h.matches(err)) continue;
        out = nullptr;
        // Inside the catch block the error is the current exception while
        // the handler runs.
        try {
            std::rethrow_exception(err);
        } catch (...) {
            try {
                h.run(err);
            } catch (...) {
                // The handler's own error takes the place of the original; a plain "throw;" in the
                // handler brings back the same error.
                out = std::current_exception();
            }
        }
        break;
    }
    // The finally action gets the original error, even when a handler dealt with it or replaced
    // it.
    run_finally(finally, err);
    return out;
}

}  // namespace detail
}  // namespace Orvane::Try
