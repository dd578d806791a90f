// The locale object ("handle") through which user-visible messages are
// rendered: it chooses the language of the current user or of the server,
// opens that language's message catalogue, looks phrases up (falling back
// to the language, then English, then the phrase itself), renders them in
// bracket notation and applies the system's fixed text substitutions.
//
//   auto lh = Orvane::Locale::get_handle();              // cookie, user, server...
//   lh->maketext("You have [quant,_1,file,files].", {3});
//   auto de = Orvane::Locale::get_handle({"de"});        // the cached "de" handle
//   Orvane::Locale::install_as_provider();                // exceptions render through it
//
// Handles are cached for the life of the process (keyed by the chosen tags);
// get_non_singleton_handle always makes a new one.
//
// Locale tags are lower case: a language of two or three letters with an
// optional region or variant after an underscore ("en", "pt_br", "es_419"),
// or an internal tag "i_<name>". Anything else (an old-style name such as
// "english" or "spanish-utf8") is mapped to a tag or dropped. A tag is
// checked by orvane_is_valid_locale before it becomes part of any path.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"
#include "core/LocaleHandle.hpp"
#include "locale/BracketNotation.hpp"

namespace Orvane {

namespace LocaleCatalogue {
class Catalogue;
}
class LocaleData;

class Locale : public LocaleHandle, public std::enable_shared_from_this<Locale> {
public:
    using Ptr = std::shared_ptr<Locale>;
    using Args = std::vector<Json>;
    using OutputContext = BracketNotation::OutputContext;

    // Text direction of the orientation table.
    enum Orientation { LTR = 1, RTL = 2 };

    // The base language and the tags that count as it.
    static constexpr const char* BASE_TAG = "en";
    static const std::vector<std::string>& default_tags();

    // ---- Handles ----
    // The cached handle for the chosen tags (caller's tags, else the session
    // cookie, the user data's LOCALE, its LANG, the server locale), made on
    // first request. Throws Orvane::Exception::Unsupported when the locale
    // database is not installed (its root is missing).
    static Ptr get_handle(const std::vector<std::string>& tags = {});
    // The same choice, always a new handle.
    static Ptr get_non_singleton_handle(const std::vector<std::string>& tags = {});
    // A process-wide handle of the current choice.
    static Ptr lh();
    // Makes the current user's handle the locale of exception messages and
    // deferred phrases (core's LocaleHandle provider).
    static void install_as_provider();
    // Detaches every cached handle's catalogues and forgets the handles.
    static void _reset_singleton_stash();
    // After catalogues changed: every cached handle detaches and attaches again.
    static void orvane_reinit_lexicon();

    // ---- Rendering ----
    // The phrase looked up and rendered, then substituted. Throws for an
    // unknown phrase when no catalogue of the chain is automatic, and for a
    // phrase that does not compile or whose method fails.
    std::string maketext(std::string_view phrase, const Args& args = {}) const;
    std::string lextext(std::string_view phrase, const Args& args = {}) const { return maketext(phrase, args); }
    // The phrase followed by its arguments, as one list.
    std::string makevar(const Args& phrase_and_args) const;
    // The phrase rendered in the base (English) language.
    std::string makethis_base(std::string_view phrase, const Args& args) const;
    std::string makethis_base(std::string_view phrase) const { return makethis_base(phrase, Args{}); }

    // LocaleHandle: the core's deferred phrases and exception messages.
    std::string makevar(std::string_view tmpl, const std::vector<std::string>& args) const override;
    std::string makethis_base(std::string_view tmpl, const std::vector<std::string>& args) const override;
    std::string get_language_tag() const override { return tag_; }

    // ---- Locale values ----
    // The catalogue's encoding ("utf-8" when it names none).
    std::string encoding() const;
    std::string numf(double number, int max_decimal_places = 3) const;
    // `when` is an epoch (number or decimal text) or an ISO 8601 date-time
    // ("2026-12-31T16:00:00Z", "2026-12-31 16:00:00+01:00"); anything else
    // throws InvalidParameter. An empty time zone is UTC.
    std::string datetime(const Json& when, std::string_view format = "date_format_medium",
                         std::string_view timezone = "") const;
    // In the time zone of TZ, else the system's.
    std::string local_datetime(time_t epoch, std::string_view format = "date_format_medium") const;
    static int current_year();
    // The display name of `tag` (this handle's tag when absent) in this
    // handle's language, or in its own; the tag itself when none is known.
    std::string get_locale_name(std::optional<std::string> tag = std::nullopt, bool in_own_tongue = false) const;
    bool is_rtl() const;
    // The text that marks a failed phrase at `position` in this handle's
    // output context.
    std::string output_orvane_error(std::string_view position) const;
    // The path of this handle's language catalogue, or of the base one
    // (`core`).
    std::string get_cdb_file_path(bool core = false) const;
    bool tag_is_default_locale() const { return is_default_tag(tag_); }

    // ---- Handle state ----
    OutputContext output_context() const { return context_; }
    void set_output_context(OutputContext c) { context_ = c; }
    bool use_external_lex_cache() const { return use_external_lex_cache_; }
    const std::string& fallback_locale() const { return fallback_locale_; }
    int singleton_reused() const { return singleton_reused_; }
    const BracketNotation::MethodPolicy& whitelist() const { return policy_; }
    // The catalogue files consulted, language first, then base.
    std::vector<std::string> catalogue_chain() const;
    // Closes the catalogues (keeping their paths); attach opens them again.
    void detach();
    void attach();

    // ---- Tags and locales ----
    static bool orvane_is_valid_locale(std::string_view tag);
    static bool is_default_tag(std::string_view tag);
    static bool tag_is_default_locale(std::string_view tag) { return is_default_tag(tag); }
    // Tags with a compiled catalogue, plus the base tag; sorted.
    static std::vector<std::string> list_available_locales();
    struct LocaleRecord {
        std::string locale;
        std::string name;        // in the base language
        std::string local_name;  // in its own tongue
        std::string direction;   // "ltr" or "rtl"
    };
    static std::vector<LocaleRecord> get_locales();
    // The orientation of a tag; LTR when the table does not know it.
    static Orientation orientation(std::string_view tag);
    static const std::map<std::string, Orientation>& orientation_table();
    // The tag of a locale value: a tag as it is (lower-cased), an old-style
    // name mapped; nullopt when it is neither.
    static std::optional<std::string> normalize_tag(std::string_view value);

    // ---- The user and the server ----
    // The current user's data record (LOCALE, LANG, RS, LOCALE_LOG_MISSING).
    static const Json& user_data();
    static void set_user_data(Json data);
    // The user data's LOCALE, else the current user's saved locale.
    static std::optional<std::string> get_user_locale();
    // Saves the current user's locale; throws (raw, localised message) for a
    // tag that is not a known locale.
    static void set_user_locale(std::string_view tag);
    static std::optional<std::string> get_server_locale();
    static std::optional<std::string> get_locale_for_user_orvane();
    // The configured default output context of new handles; unset: from the
    // error reporter's output format.
    static std::optional<OutputContext>& default_output_context();
    // The built-in bracket methods that phrases may call.
    static const std::set<std::string>& builtin_allow_list();

    // ---- Remote-call surface: one-field records ----
    static Json api2_get_user_locale();
    static Json api2_get_user_locale_name();
    static Json api2_get_locale_name(const Json& args);
    static Json api2_get_encoding();
    static Json api2_numf(const Json& args);
    static Json api2_get_html_dir_attr();

    struct Utils {
        struct Substitutions {
            // Corrects the system's own product names in a rendered text;
            // protected compound names stay as they are.
            static std::string substitute(std::string_view text);
            // Substitution is off while set (test policies).
            static bool& disabled();
        };
    };

    Locale(const Locale&) = delete;
    Locale& operator=(const Locale&) = delete;
    ~Locale() override;

private:
    struct Private;
    friend struct Private;
    Locale() = default;

    std::string render(std::string_view phrase, std::span<const Json> args, bool base_only) const;
    std::optional<std::string> translate(std::string_view phrase, bool base_only, bool& found) const;

    std::string tag_;
    std::string fallback_locale_;
    // Catalogue paths, most specific first; the base catalogue is shared.
    std::vector<std::string> paths_;
    std::vector<std::shared_ptr<const LocaleCatalogue::Catalogue>> catalogues_;
    std::shared_ptr<const LocaleCatalogue::Catalogue> base_;
    std::shared_ptr<const LocaleData> data_;
    std::shared_ptr<const LocaleData> base_data_;
    OutputContext context_ = OutputContext::Plain;
    bool use_external_lex_cache_ = true;
    std::function<void(std::string_view phrase)> log_phantom_key_;
    int singleton_reused_ = 0;
    BracketNotation::MethodPolicy policy_;
    mutable std::map<std::string, std::shared_ptr<const BracketNotation::CompiledPhrase>, std::less<>> lex_cache_;
};

}  // namespace Orvane
