// A deferred phrase: a message template in bracket notation ("Could not open
// [_1]: [_2]") with its arguments, rendered only when shown, in the current
// user's language (through the LocaleHandle provider) or in English.
//
//   Orvane::LocaleString p("Could not open “[_1]”: [_2]", {path, error});
//   p.to_string();      // localised, through the locale handle
//   p.to_en_string();   // English
//   {
//       auto freeze = Orvane::LocaleString::set_json_to_freeze();
//       Json j = p;      // ["Orvane::LocaleString", "Could not open …", path, error]
//   }
//   auto back = Orvane::LocaleString::thaw(j);
//
// Without a locale provider the phrase renders through the raw substitution
// of ExceptionMessage::Raw::convert_localized_to_raw; when the provider fails
// (or its handle cannot render the phrase) a warning is written and the raw
// form is used.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Context.hpp"
#include "core/Finally.hpp"
#include "core/Json.hpp"

namespace Orvane {

class LocaleString {
public:
    // The first element of a frozen phrase.
    static constexpr const char* CLASS_NAME = "Orvane::LocaleString";

    // An empty template is an error (PlainError).
    explicit LocaleString(std::string tmpl, std::vector<std::string> args = {});

    const std::string& template_text() const { return template_; }
    const std::vector<std::string>& args() const { return args_; }

    // The template followed by its arguments.
    std::vector<std::string> to_list() const;
    // The same, for callers that choose at run time what they want: anything
    // but a list is a Context error.
    std::vector<std::string> to_list(Context::Want want) const;

    // Rendered with the locale handle's makevar.
    std::string to_string() const;
    // Rendered with the handle's makethis_base (English).
    std::string to_en_string() const;
    // The JSON form: the rendered text, or the frozen list while a
    // set_json_to_freeze guard lives.
    Json TO_JSON() const;

    // The same template with other arguments.
    LocaleString clone_with_args(std::vector<std::string> args) const;

    // A frozen phrase: a list whose first element is CLASS_NAME and which has
    // at least two elements (the template and its arguments follow).
    static bool is_frozen(const Json& value);
    // Throws InvalidParameter for a value that is not a frozen phrase.
    static LocaleString thaw(const Json& frozen);

    // While the returned guard lives, JSON serialisation gives the frozen list.
    [[nodiscard]] static std::unique_ptr<Finally> set_json_to_freeze();
    static bool json_freezes();

private:
    std::string template_;
    std::vector<std::string> args_;
};

void to_json(Json& j, const LocaleString& phrase);

}  // namespace Orvane
