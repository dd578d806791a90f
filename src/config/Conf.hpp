// The panel's fixed directories and default themes.
//
//   Orvane::Conf conf;                                   // reads the account-creation configuration
//   Orvane::Conf custom({.wwwacct = Json{{"DEFMOD", "harbor"}}});
//   std::string dir = conf.orvane_theme_dir();
//   std::string theme = conf.orvane_theme();
//
// Every directory is built from the path roots at call time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Json.hpp"

namespace Orvane {

namespace Config::Constants {
inline constexpr std::string_view DEFAULT_ORVANE_THEME = "lantern";
inline constexpr std::string_view DEFAULT_WEBMAIL_THEME = "lantern";
// The administrator interface's one theme.
inline constexpr std::string_view OVERDESK_THEME = "overdesk";
}  // namespace Config::Constants

class Conf {
public:
    struct Options {
        // Stands in for the account-creation configuration.
        std::optional<Json> wwwacct;
    };
    Conf() = default;
    explicit Conf(Options options) : wwwacct_(std::move(options.wwwacct)) {}

    static std::string system_config_dir();   // /etc
    static std::string product_config_dir();  // /var/orvane
    static std::string product_base_dir();    // /usr/local/orvane
    static std::string overdesk_base_dir();   // <base>/overdesk
    static std::string orvane_theme_dir();    // <base>/frontend
    static std::string overdesk_theme_dir();  // <base>/overdesk/themes
    static std::string overdesk_theme() { return std::string(Config::Constants::OVERDESK_THEME); }

    // A copy of the given map, else the account-creation configuration
    // (an empty map when there is none).
    Json account_creation_defaults() const;
    // DEFMOD of the account-creation configuration when set, else the
    // built-in default; the first answer is kept for the process.
    std::string orvane_theme() const;
    std::string default_webmail_theme() const;

    // Forgets the kept theme answers.
    static void clear_theme_cache();

private:
    std::string theme_or(std::string_view fallback) const;
    std::optional<Json> wwwacct_;
};

namespace DatastoreDir {
// The panel's data-store directory.
std::string PATH();
}  // namespace DatastoreDir

}  // namespace Orvane
