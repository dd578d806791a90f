// The seam between the core and the message catalogues: a locale handle
// renders a bracket-notation template in the user's language (`makevar`) and
// in English (`makethis_base`). Until a provider is installed there is no
// handle, and every message renders through the raw substitution.
//
//   Orvane::LocaleHandle::set_provider([] { return my_locale_for_current_user(); });
//   auto loc = Orvane::LocaleHandle::get_handle();   // nullptr without a provider
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane {

class LocaleHandle {
public:
    virtual ~LocaleHandle() = default;
    // The template rendered in this locale's language.
    virtual std::string makevar(std::string_view tmpl, const std::vector<std::string>& args) const = 0;
    // The template rendered in English.
    virtual std::string makethis_base(std::string_view tmpl, const std::vector<std::string>& args) const = 0;
    // "en", "de", ...
    virtual std::string get_language_tag() const = 0;

    // The provider gives the locale of the current user; it may throw when
    // the locale cannot be had. Replaces any earlier provider; an empty
    // function removes it.
    using Provider = std::function<std::shared_ptr<LocaleHandle>()>;
    static void set_provider(Provider provider);
    // The current user's locale through the provider; nullptr without one.
    // Errors of the provider propagate.
    static std::shared_ptr<LocaleHandle> get_handle();
};

}  // namespace Orvane
