// try / catch / finally as one call that dispatches on the error's class.
// Handlers are tried in order; the first that matches runs with the error
// as the current exception. The finally action runs in every case, with the
// error (null on success); its own failure only warns.
//
//   auto n = Orvane::Try::try_([&] { return parse(text); },
//       {Orvane::Try::on<Orvane::Exception::IOError>([](const auto& e) { log(e); }),
//        Orvane::Try::on(Orvane::Try::CATCH_ALL, [](const std::exception_ptr&) { ... })},
//       [](const std::exception_ptr& err) { cleanup(); });
//   // n: the body's result, or nullopt when a handler ran.
//   // A handler that throws replaces the error; with no matching handler the
//   // error is thrown again unchanged.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Orvane::Try {

// The class name that matches every error.
inline constexpr std::string_view CATCH_ALL = "*";

struct Handler {
    std::function<bool(const std::exception_ptr&)> matches;
    std::function<void(const std::exception_ptr&)> run;
};

using FinallyAction = std::function<void(const std::exception_ptr&)>;

// Matches exception objects of the named class or a subclass ("IOError",
// "Orvane::Exception::IO::WriteError", "Orvane::Exception"), or anything
// for CATCH_ALL.
Handler on(std::string_view type, std::function<void(const std::exception_ptr&)> handler);

// Matches errors of the C++ type E or a type derived from it.
template <class E, class F>
Handler on(F handler) {
    return Handler{[](const std::exception_ptr& err) {
                       try {
                           std::rethrow_exception(err);
                       } catch (const E&) {
                           return true;
                       } catch (...) {
                           return false;
                       }
                   },
                   [h = std::function<void(const E&)>(std::move(handler))](const std::exception_ptr& err) {
                       try {
                           std::rethrow_exception(err);
                       } catch (const E& e) {
                           h(e);
                       }
                   }};
}

namespace detail {
void run_finally(const FinallyAction& finally, const std::exception_ptr& err);
// Runs the first matching handler; returns the error to throw (null when a
// handler ran and did not throw).
std::exception_ptr dispatch(const std::exception_ptr& err, const std::vector<Handler>& handlers,
                            const FinallyAction& finally);
}  // namespace detail

// Returns the body's result (std::optional of it; nullopt when a handler
// ran), or nothing for a body that returns nothing.
template <class Body>
auto try_(Body&& body, const std::vector<Handler>& handlers, const FinallyAction& finally = {}) {
    using R = std::invoke_result_t<Body&>;
    std::exception_ptr err;
    if constexpr (std::is_void_v<R>) {
        try {
            body();
        } catch (...) {
            err = std::current_exception();
        }
        if (!err) return detail::run_finally(finally, nullptr);
        if (auto out = detail::dispatch(err, handlers, finally)) std::rethrow_exception(out);
    } else {
        std::optional<R> result;
        try {
            result.emplace(body());
        } catch (...) {
            err = std::current_exception();
        }
        if (!err) {
            detail::run_finally(finally, nullptr);
            return result;
        }
        if (auto out = detail::dispatch(err, handlers, finally)) std::rethrow_exception(out);
        return std::optional<R>();
    }
}

}  // namespace Orvane::Try
