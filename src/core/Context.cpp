/*
 * Compares the kind of result a caller wants with the kinds a function allows and throws a Context
 * error on a mismatch. The checks share one function that builds the text; it can name the
 * function being called because a defaulted source_location is evaluated where the check is
 * called.
 */
#include "core/Context.hpp"

#include <string>

#include "core/Exception.hpp"

namespace Orvane::Context {
namespace {

[[noreturn]] void refuse(std::string_view required, std::string_view message, const std::source_location& caller) {
    std::string text = "“" + std::string(caller.function_name()) + "” must be called in " + std::string(required) + ".";
    if (!message.empty()) text += " " + std::string(message);
    throw_raw("Context", text);
}

}  // namespace

bool must_be_list(Want want, std::string_view message, std::source_location caller) {
    if (want != Want::List) refuse("list context", message, caller);
    return true;
}

void must_not_be_scalar(Want want, std::string_view message, std::source_location caller) {
    if (want == Want::Scalar) refuse("list or void context", message, caller);
}

void must_not_be_void(Want want, std::source_location caller) {
    if (want == Want::Void) refuse("list or scalar context", {}, caller);
}

}  // namespace Orvane::Context
