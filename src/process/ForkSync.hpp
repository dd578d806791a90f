// Running a function in a forked child and bringing its answer back.
//
// The child runs the function, encodes its return values or its error with
// the binary serialisation codec (files/Sereal.hpp) and writes them to a
// pipe; the parent reads the pipe to its end, waits for the child and keeps
// everything in the result object. A failing function never throws in the
// parent: look at had_error(), exception() and the status.
//
//   auto r = Orvane::ForkSync::create([&] { return Json(read_as_user(path)); });
//   if (r.had_error()) log_warn(r.exception().value_or(r.autopsy().value_or("")));
//   else use(r.return_values()->at(0));
//
// An error raised as an Orvane::Exception comes back as an object of the same
// class (exception_object()), with its text, trace and scalar metadata.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ChildErrorStringifier.hpp"
#include "core/Exception.hpp"
#include "core/Json.hpp"
#include "process/ForkAsync.hpp"

namespace Orvane {


// The wait status and its texts come from ChildErrorStringifier.
class ForkSync : public ChildErrorStringifier {
public:
    using Values = std::vector<Json>;
    using Code = std::function<Values()>;
    using ParentCode = std::function<void(pid_t child)>;

    // Runs `code` in a child and waits for it. `code` may return nothing
    // (an empty list of values), one Json value (a list of one) or a Values
    // list. Throws only when the child cannot be started (IO::ForkError) or
    // the pipe cannot be made.
    template <class F>
    static ForkSync create(F&& code) {
        return run(nullptr, wrap(std::forward<F>(code)), ForkAsync::quiet());
    }
    // As create; `parent_code` runs in the parent right after the fork, with
    // the child's pid. Its failure is only a warning.
    template <class F>
    static ForkSync new_with_parent_callback(ParentCode parent_code, F&& code) {
        return run(std::move(parent_code), wrap(std::forward<F>(code)), ForkAsync::quiet());
    }
    // As create, but the child prints nothing when the function fails.
    template <class F>
    static ForkSync new_quiet(F&& code) {
        return run(nullptr, wrap(std::forward<F>(code)), true);
    }

    // The child starter this component uses (ForkAsync::do_in_child).
    [[nodiscard]] static pid_t do_in_child(const std::function<void()>& code) { return ForkAsync::do_in_child(code); }

    // The function's return values; nothing when it failed or no answer
    // could be read.
    const std::optional<Values>& return_values() const { return return_; }
    // The text of the child's error.
    const std::optional<std::string>& exception() const { return exception_; }
    // The child's error with its class and trace.
    const std::optional<std::string>& full_exception_text() const { return full_exception_text_; }
    // The error as data: for an exception object a map of `class`, `string`,
    // `longmess`, `metadata` (scalar attributes; `error` as the errno's text
    // when it held an errno, whose number is in `metadata_errno`) and `id`;
    // a map or list that the child threw, as it was; null otherwise.
    const Json& structured_exception() const { return structured_exception_; }
    // The child's exception object rebuilt as its own class (the base class
    // when the name is not known here); null when the error was no object.
    const Exception::Ptr& exception_object() const { return exception_object_; }
    // Why the child's answer could not be read or decoded.
    const std::optional<std::string>& retrieve_error() const { return retrieve_error_; }
    pid_t pid() const { return pid_; }
    // True when the status is non-zero, an error came back, or the answer
    // could not be read.
    bool had_error() const { return CHILD_ERROR() != 0 || exception_.has_value() || retrieve_error_.has_value(); }

    // Turns any callable into a Code (void: no values; Json: one value).
    template <class F>
    static Code wrap(F&& f) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            return [g = std::forward<F>(f)]() mutable { g(); return Values{}; };
        } else if constexpr (std::is_same_v<std::decay_t<R>, Values>) {
            return [g = std::forward<F>(f)]() mutable { return g(); };
        } else {
            return [g = std::forward<F>(f)]() mutable { return Values{Json(g())}; };
        }
    }

private:
    explicit ForkSync(int status) : ChildErrorStringifier(status) {}
    static ForkSync run(ParentCode parent_code, Code code, bool be_quiet);
    void take_answer(Json answer);

    pid_t pid_ = -1;
    std::optional<Values> return_;
    std::optional<std::string> exception_;
    std::optional<std::string> full_exception_text_;
    Json structured_exception_;
    Exception::Ptr exception_object_;
    std::optional<std::string> retrieve_error_;
};

namespace AccessIds {

// Runs `code` through ForkSync as the current user and returns its values:
// nothing when the answer could not be read, the function failed or the
// status is non-zero; an empty list when it returned nothing. The child's
// wait status goes to `*child_status` when given.
template <class F>
std::optional<ForkSync::Values> do_as_current_user(F&& code, int* child_status = nullptr) {
    ForkSync r = ForkSync::create(std::forward<F>(code));
    if (child_status) *child_status = r.CHILD_ERROR();
    if (r.retrieve_error() || !r.return_values() || r.CHILD_ERROR() != 0) return std::nullopt;
    return r.return_values();
}

// The same, giving the last value (nothing when there was none).
template <class F>
std::optional<Json> do_as_current_user_last(F&& code, int* child_status = nullptr) {
    auto values = do_as_current_user(std::forward<F>(code), child_status);
    if (!values || values->empty()) return std::nullopt;
    return values->back();
}

}  // namespace AccessIds

}  // namespace Orvane
