/*
 * Turns key type ids such as "rsa-2048" into display labels and supplies the ids offered as
 * defaults. to_label splits the id at its first dash, checks the rest by algorithm, and sends
 * every rejection through refuse. OPTIONS is the source list that OPTIONS_AND_LABELS runs through
 * to_label, so an option to_label cannot parse would make that call throw.
 */
#include "net/SSLKeyType.hpp"

#include "core/Exception.hpp"
#include "core/LocaleString.hpp"

namespace Orvane::SSL {

namespace {

// ECDSA curves by their OpenSSL names.
const std::map<std::string, std::string, std::less<>>& curve_labels() {
    // The transparent std::less<> lets to_label search with a string_view without building a
    // string.
    static const std::map<std::string, std::string, std::less<>> labels{
        {"prime256v1", "P-256"},
        {"secp384r1", "P-384"},
        {"secp521r1", "P-521"},
    };
    return labels;
}

[[noreturn]] void refuse(std::string_view type) {
    Orvane::throw_exception("InvalidParameter", {{"name", "type"}, {"value", std::string(type)}});
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool all_digits(std::string_view text) {
    // Without this an empty size, as in "rsa-", would pass the loop and get a label.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string KeyTypeLabel::to_label(std::string_view type) {
    // Only the first dash splits: "rsa-2048-x" leaves "2048-x", which fails the digit check.
    const size_t dash = type.find('-');
    if (dash == std::string_view::npos) refuse(type);
    // The algorithm matches in either case, but the curve name must match exactly.
    const std::string algorithm = upper(type.substr(0, dash));
    const std::string_view detail = type.substr(dash + 1);
    std::string label;
    if (algorithm == "RSA") {
        if (!all_digits(detail)) refuse(type);
        label = Orvane::LocaleString("[numf,_1]-bit", {std::string(detail)}).to_string();
    } else if (algorithm == "ECDSA") {
        auto it = curve_labels().find(detail);
        if (it == curve_labels().end()) refuse(type);
        label = it->second;
    } else {
        refuse(type);
    }
    return algorithm + ", " + label;
}

const std::vector<std::string>& DefaultKey::Constants::OPTIONS() {
    static const std::vector<std::string> options{"rsa-2048", "rsa-4096", "ecdsa-prime256v1", "ecdsa-secp384r1"};
    return options;
}

std::vector<std::pair<std::string, std::string>> DefaultKey::Constants::OPTIONS_AND_LABELS() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& option : OPTIONS()) out.emplace_back(option, KeyTypeLabel::to_label(option));
    return out;
}

// The keys repeat the ids in OPTIONS by hand, so a new option needs an entry here too.
std::map<std::string, std::string> DefaultKey::Constants::KEY_DESCRIPTIONS() {
    return {
        {"rsa-2048", Orvane::LocaleString("The most widely supported key type; every client can use it.").to_string()},
        {"rsa-4096", Orvane::LocaleString("A larger RSA key: stronger, but slower to use.").to_string()},
        {"ecdsa-prime256v1",
         Orvane::LocaleString("A small, fast key that nearly all current clients can use.").to_string()},
        {"ecdsa-secp384r1", Orvane::LocaleString("A stronger elliptic-curve key; a few old clients cannot use it.").to_string()},
    };
}

}  // namespace Orvane::SSL
