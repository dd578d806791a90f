// The fixed corrections of the panel's own product names in rendered text.
// Every rule is here, in the order it applies.
#include <memory>
#include <variant>

#include "core/Regex.hpp"
#include "locale/Locale.hpp"

namespace Orvane {
namespace {

struct Rule {
    // A pattern (matched with word boundaries where it says so) or a plain text.
    std::variant<std::shared_ptr<Regex>, std::string> find;
    std::string replacement;
};

Rule pattern(std::string_view re, std::string replacement) {
    return Rule{std::make_shared<Regex>(re), std::move(replacement)};
}
Rule text(std::string find, std::string replacement) { return Rule{std::move(find), std::move(replacement)}; }

// Names that hold a product name in a form the rules would change, but that
// are names in their own right: the command-line tool keeps its capitals,
// the partner product its spelling.
const std::vector<std::string>& protected_names() {
    static const std::vector<std::string> names{"ORVANE-CLI", "WebMail Pro"};
    return names;
}

// For every locale.
const std::vector<Rule>& all_locale_rules() {
    static const std::vector<Rule> rules{pattern(R"(\bOrvaine\b)", "Orvane")};
    return rules;
}

// The product names as the maker writes them.
const std::vector<Rule>& brand_rules() {
    static const std::vector<Rule> rules{
        pattern(R"(\bOrVane\b)", "Orvane"),
        pattern(R"(\bORVANE\b)", "Orvane"),
        pattern(R"(\bOverDesk\b)", "Overdesk"),
        pattern(R"(\bWebMail\b)", "Webmail"),
        text("Orvane Panel", "Orvane"),
    };
    return rules;
}

// Misspellings seen in English texts only.
const std::vector<Rule>& english_rules() {
    static const std::vector<Rule> rules{
        pattern(R"(\bOrvnae\b)", "Orvane"),     pattern(R"(\bOvrane\b)", "Orvane"),
        pattern(R"(\bOrvanne\b)", "Orvane"),    pattern(R"(\bOverdsek\b)", "Overdesk"),
        pattern(R"(\bOverdekc\b)", "Overdesk"), pattern(R"(\bWebmial\b)", "Webmail"),
    };
    return rules;
}

constexpr std::string_view kEnglishServerTag = "en";

std::string apply(std::string s, const std::vector<Rule>& rules) {
    for (const Rule& r : rules) {
        if (auto* re = std::get_if<std::shared_ptr<Regex>>(&r.find)) {
            s = (*re)->replace_all_literal(s, r.replacement);
        } else {
            const std::string& needle = std::get<std::string>(r.find);
            std::string out;
            size_t from = 0;
            for (size_t at; (at = s.find(needle, from)) != std::string::npos; from = at + needle.size())
                out.append(s, from, at - from).append(r.replacement);
            out.append(s, from, std::string::npos);
            s = std::move(out);
        }
    }
    return s;
}

std::string substitute_plain(std::string_view text, bool english) {
    if (text.empty()) return {};
    // Split around the first protected name found; each side is substituted
    // on its own, the name itself never.
    for (const std::string& name : protected_names()) {
        size_t at = text.find(name);
        if (at == std::string_view::npos) continue;
        return substitute_plain(text.substr(0, at), english) + name +
               substitute_plain(text.substr(at + name.size()), english);
    }
    std::string s = apply(std::string(text), all_locale_rules());
    s = apply(std::move(s), brand_rules());
    if (english) s = apply(std::move(s), english_rules());
    return s;
}

}  // namespace

bool& Locale::Utils::Substitutions::disabled() {
    static bool off = false;
    return off;
}

std::string Locale::Utils::Substitutions::substitute(std::string_view text) {
    if (disabled()) return std::string(text);
    auto server = Locale::get_server_locale();
    return substitute_plain(text, server && *server == kEnglishServerTag);
}

}  // namespace Orvane
