// Which user-interface themes exist and may be used.
//
//   if (Orvane::Themes::Get::is_usable_theme(name)) use(name);
//   auto url = Orvane::Themes::Get::get_theme_entry_url("lantern", "webmail");  // "/webmail/lantern/index.html"
//
// A theme name becomes a directory name: one holding "..", "/", CR, LF or
// NUL is never usable and never looked up.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::Themes::Get {

// The themes that ship with the panel.
inline constexpr std::array<std::string_view, 2> SHIPPED_THEMES = {"harbor", "lantern"};
// Themes that are no longer supported, even when their files remain.
inline constexpr std::array<std::string_view, 2> EOL_THEMES = {"x2", "x3"};
// The entry page's extensions, in the order they are tried.
inline constexpr std::array<std::string_view, 3> ENTRY_EXTENSIONS = {"html", "tt", "php"};
// The entry page's base name, and the base directories below the panel root.
inline constexpr std::string_view ENTRY_NAME = "index";
inline constexpr std::string_view MAIN_BASE_DIR = "frontend";
inline constexpr std::string_view WEBMAIL_BASE_DIR = "webmail";
// What the entry address starts with.
inline constexpr std::string_view ENTRY_URL_PREFIX = "/";

// The shipped themes in reverse sorted order.
std::vector<std::string> get_list();
bool theme_has_reached_eol(std::string_view theme);
// False for an empty name; true for a shipped theme; false for a name
// holding "..", "/", CR, LF or NUL and for an end-of-life theme; otherwise
// whether the theme has an entry page.
bool is_usable_theme(std::string_view theme);
// The entry address of `theme` for an application (default: the running
// one): ENTRY_URL_PREFIX, the base directory ("webmail..." applications
// use WEBMAIL_BASE_DIR), the theme and the entry page of the first
// extension whose file exists below the panel root. Nothing when none
// exists or the name is not a safe theme name.
std::optional<std::string> get_theme_entry_url(std::string_view theme,
                                               std::optional<std::string_view> appname = std::nullopt);
std::string webmail_default_theme();
std::string orvane_default_theme();

}  // namespace Orvane::Themes::Get
