// A deferred phrase: a message template in bracket notation ("Could not open
// [_1]: [_2]") with its arguments, rendered only when shown. Until message
// catalogues exist, rendering is the raw substitution of
// ExceptionMessage::Raw::convert_localized_to_raw.
#pragma once

#include <string>
#include <vector>

namespace Orvane {

class LocaleString {
public:
    explicit LocaleString(std::string tmpl, std::vector<std::string> args = {})
        : template_(std::move(tmpl)), args_(std::move(args)) {}

    const std::string& template_text() const { return template_; }
    const std::vector<std::string>& args() const { return args_; }

    // The template followed by its arguments.
    std::vector<std::string> to_list() const;

    // The rendered text.
    std::string to_string() const;

private:
    std::string template_;
    std::vector<std::string> args_;
};

}  // namespace Orvane
