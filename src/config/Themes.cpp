/*
 * Decides whether a theme name may be used and finds its entry page on disk. Names pass
 * is_safe_name before they become part of a path. is_usable_theme accepts shipped themes at once
 * and leaves others to get_theme_entry_url, which tests the files below the panel root.
 */
#include "config/Themes.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "config/Conf.hpp"
#include "core/App.hpp"
#include "util/FilesystemNodeName.hpp"

namespace Orvane::Themes::Get {
namespace {

bool contains(const auto& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// One file name, with no line end and no "..".
bool is_safe_name(std::string_view theme) {
    return Validate::FilesystemNodeName::is_valid(theme) && theme.find("..") == std::string_view::npos &&
           theme.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> get_list() {
    std::vector<std::string> out(SHIPPED_THEMES.begin(), SHIPPED_THEMES.end());
    // Sorting through reverse iterators gives descending order: "lantern", then "harbor".
    std::sort(out.rbegin(), out.rend());
    return out;
}

bool theme_has_reached_eol(std::string_view theme) { return contains(EOL_THEMES, theme); }

bool is_usable_theme(std::string_view theme) {
    if (theme.empty()) return false;
    if (contains(SHIPPED_THEMES, theme)) return true;
    if (!is_safe_name(theme) || theme_has_reached_eol(theme)) return false;
    // The lookup uses the running application, so a theme with only a webmail page is usable there
    // and not in the main interface.
    return get_theme_entry_url(theme).has_value();
}

std::optional<std::string> get_theme_entry_url(std::string_view theme, std::optional<std::string_view> appname) {
    if (!is_safe_name(theme)) return std::nullopt;
    std::string app(appname.value_or(App::appname()));
    std::string_view base = app.starts_with("webmail") ? WEBMAIL_BASE_DIR : MAIN_BASE_DIR;
    std::string relative = std::string(base) + "/" + std::string(theme) + "/" + std::string(ENTRY_NAME) + ".";
    for (auto ext : ENTRY_EXTENSIONS) {
        std::string path = Conf::product_base_dir() + "/" + relative + std::string(ext);
        struct stat st {};
        // stat follows links, and a directory with the page's name is passed over for the next
        // extension.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return std::string(ENTRY_URL_PREFIX) + relative + std::string(ext);
    }
    return std::nullopt;
}

std::string webmail_default_theme() { return Conf().default_webmail_theme(); }
std::string orvane_default_theme() { return Conf().orvane_theme(); }

}  // namespace Orvane::Themes::Get
