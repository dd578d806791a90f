// The outcome of one piece of work that may fail, kept as a value so that a
// batch can hand back one outcome per item: the value, or what was thrown.
//
//   auto r = Orvane::Data::Result<bool>::attempt([&] { return check(domain); });
//   if (r.ok()) use(r.get()); else log(r.error_text());
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/Exception.hpp"

namespace Orvane::Data {

template <class T>
class Result {
public:
    // Runs `work` and keeps its value or whatever it throws.
    template <class Work>
    static Result attempt(Work&& work) {
        Result r;
        try {
            r.value_.emplace(std::forward<Work>(work)());
        } catch (...) {
            r.error_ = std::current_exception();
        }
        return r;
    }

    bool ok() const { return value_.has_value(); }
    // The value; a failed outcome throws its error again.
    const T& get() const {
        if (!value_) std::rethrow_exception(error_);
        return *value_;
    }
    // Null on success.
    std::exception_ptr error() const { return error_; }
    // The error's text (an exception object's string form), "" on success.
    std::string error_text() const {
        return error_ ? Orvane::get_string(error_) : std::string();
    }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

}  // namespace Orvane::Data
