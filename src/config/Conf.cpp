#include "config/Conf.hpp"

#include "config/ConfigFiles.hpp"
#include "config/LoadWwwAcctConf.hpp"
#include "config/Themes.hpp"
#include "core/Paths.hpp"

namespace Orvane {
namespace {

std::optional<std::string>& kept_orvane_theme() {
    static std::optional<std::string> t;
    return t;
}
std::optional<std::string>& kept_webmail_theme() {
    static std::optional<std::string> t;
    return t;
}

}  // namespace

std::string Conf::system_config_dir() { return ConfigFiles::system_config_dir(); }
std::string Conf::product_config_dir() { return Paths::root(Paths::Root::Var); }
std::string Conf::product_base_dir() { return Paths::root(Paths::Root::Product); }
std::string Conf::overdesk_base_dir() { return product_base_dir() + "/overdesk"; }
std::string Conf::orvane_theme_dir() { return product_base_dir() + "/" + std::string(Themes::Get::MAIN_BASE_DIR); }
std::string Conf::overdesk_theme_dir() { return overdesk_base_dir() + "/themes"; }

Json Conf::account_creation_defaults() const {
    if (wwwacct_) return *wwwacct_;
    return Config::LoadWwwAcctConf::loadwwwacctconf().value_or(Json::object());
}

std::string Conf::theme_or(std::string_view fallback) const {
    Json conf = account_creation_defaults();
    if (conf.is_object()) {
        auto it = conf.find("DEFMOD");
        if (it != conf.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return std::string(fallback);
}

std::string Conf::orvane_theme() const {
    if (!kept_orvane_theme()) kept_orvane_theme() = theme_or(Config::Constants::DEFAULT_ORVANE_THEME);
    return *kept_orvane_theme();
}

std::string Conf::default_webmail_theme() const {
    if (!kept_webmail_theme()) kept_webmail_theme() = theme_or(Config::Constants::DEFAULT_WEBMAIL_THEME);
    return *kept_webmail_theme();
}

void Conf::clear_theme_cache() {
    kept_orvane_theme().reset();
    kept_webmail_theme().reset();
}

std::string DatastoreDir::PATH() { return ConfigFiles::datastore_dir(); }

}  // namespace Orvane
