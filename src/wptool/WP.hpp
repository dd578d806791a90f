// The WordPress command-line tool, run inside one site through the PHP
// interpreter, and the site operations built on it: options, themes,
// plugins, users, application passwords, languages, maintenance mode, the
// version and the file headers of installed themes and plugins, and a watch
// on the site's PHP memory use.
//
//   Orvane::Binaries::WP wp({.role = {.user = "alice", .instance_id = 7}});
//   auto r = wp.plugin_install_and_activate({"akismet"});
//   if (!r.success()) show(r.error());
//   Json themes = wp.get_theme_list_with_detail().data();
//
// Every run happens in the site's document root as the site's owner: a root
// process drops to the owner in the child (never to root), an unprivileged
// process must be the owner. Files inside the site are read and written as
// the owner too, walking the tree with O_NOFOLLOW, so a link planted in the
// site never leads a root process into another account's files.
//
// Secrets (a new user's password, an application password) never travel in
// argv and are never logged: passwords go to the tool on standard input
// through its prompt option.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"
#include "process/SafeRun.hpp"
#include "wptool/QuillboxRole.hpp"

namespace Orvane::Binaries {

class WP : public Role::Quillbox {
public:
    // ---- Fixed names of the tool and the site -------------------------
    // The tool's output format options.
    static constexpr std::string_view FORMAT_JSON = "--format=json";
    static constexpr std::string_view FORMAT_PLAIN = "";
    // The site-relative background image of the maintenance page.
    static constexpr std::string_view MAINTENANCE_BG_IMAGE = "wp-content/maintenance/assets/images/bg.jpg";
    // The site-relative maintenance template and marker file.
    static constexpr std::string_view MAINTENANCE_TEMPLATE = "wp-content/maintenance.php";
    static constexpr std::string_view MAINTENANCE_MARKER = ".maintenance";
    // The site-relative version file.
    static constexpr std::string_view VERSION_FILE = "wp-includes/version.php";
    // Screenshot file extensions of a theme, in the order they are tried.
    static const std::vector<std::string>& screenshot_file_extensions();
    // How many bytes of a site file are read at most (headers, version).
    static constexpr std::size_t SITE_FILE_LIMIT = 1 << 20;

    // ---- Command response ---------------------------------------------
    // One run of the tool: its outputs and status, and what the operation
    // made of them (an error text, decoded data).
    class Response {
    public:
        Response() = default;
        const std::string& stdout() const { return stdout_; }
        const std::string& stderr() const { return stderr_; }
        // Standard output, then standard error on a line of its own.
        std::string output() const;
        // The wait status of the run (0 for a good run or none).
        int CHILD_ERROR() const { return child_error_; }
        // The runner's short description of how the run ended.
        const std::string& terse_autopsy() const { return terse_autopsy_; }
        bool success() const { return error_.empty(); }
        bool is_success() const { return success(); }
        const std::string& error() const { return error_; }
        Response& set_error(std::string e) { error_ = std::move(e); return *this; }
        // Decoded output; null when the operation gave none.
        const Json& data() const { return data_; }
        Response& set_data(Json d) { data_ = std::move(d); return *this; }
        // A successful run whose output lacks the tool's success line
        // becomes an error carrying the output.
        Response& has_success();
        // A successful run whose output holds a warning becomes an error
        // carrying the output.
        Response& has_no_warnings();

    private:
        friend class WP;
        std::string stdout_, stderr_, error_, terse_autopsy_;
        int child_error_ = 0;
        Json data_;
    };

    // ---- Construction -------------------------------------------------
    struct Options {
        Role::Quillbox::Args role;
        // The output format option; nothing: JSON.
        std::optional<std::string> format;
        // The tool and the interpreter; nothing: from the paths table.
        std::optional<std::string> wp_binary;
        std::optional<std::string> php_binary;
        // Runs the memory check once right after construction (errors
        // ignored).
        bool check_memory = true;
        // The longest a single run of the tool may take.
        SafeRun::Seconds timeout = SafeRun::Seconds(1800);
        // The online plugin directory's record of a slug, merged into the
        // detailed plugin listing; nothing: the directory client's lookup.
        std::function<Json(std::string_view slug)> directory_lookup;
    };
    explicit WP(Options options);

    const std::string& format() const { return format_; }
    void set_format(std::string f) { format_ = std::move(f); }
    const std::string& wp_binary() const { return wp_binary_; }
    const std::string& php_binary() const { return php_binary_; }

    // ---- Runner -------------------------------------------------------
    // The interpreter options and the environment given to every run.
    static const std::vector<std::string>& php_options();
    // Runs the interpreter with its fixed options and `args` in the site
    // directory as the site's owner; `input` is its standard input.
    SafeRun::Object run_php_command(const std::vector<std::string>& args,
                                    std::optional<std::string> input = std::nullopt);
    // Runs the tool with the action words and arguments in `args`, the
    // format option in between when set.
    Response call(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt);
    // Switches the object to plain output for good, then calls.
    Response call_raw_output(const std::vector<std::string>& args,
                             std::optional<std::string> input = std::nullopt);
    // Plain-text calls whose tab-separated output is parsed into data: a
    // record of rows keyed by the first column, or of key to value.
    Response call_table_response(const std::vector<std::string>& args);
    Response call_keyvalue_response(const std::vector<std::string>& args);

    // ---- Options, rewrite rules, search and replace --------------------
    Response set_option(const std::string& key, const std::string& value);
    Response set_rewrite_structure(std::optional<std::string> structure = std::nullopt);
    Response search_replace(const std::string& search, const std::string& replace,
                            const std::vector<std::string>& extra = {});
    // Writes the site's access rules (REST-API rewrite rules) unless the
    // site keeps an empty rules file on purpose. True when done.
    bool setup_htaccess();

    // ---- Themes -------------------------------------------------------
    Response install_theme(const std::string& slug, bool activate = false);
    // Installs and activates the theme, then removes the other themes and
    // clears the instance's plugin cache. `options` may hold
    // "clear_cache" and "remove_other_themes" (default true); any other key
    // throws InvalidParameter naming the unknown keys, before anything runs.
    Response set_theme(const std::string& slug, const Json& options = Json::object());
    std::string get_theme_path();
    Json get_themes();
    Response get_theme_list();
    Response theme_delete(const std::string& theme);
    Response update_theme(const std::string& theme);
    Response update_all_themes();
    Response get_theme_autoupdate_config();
    Response set_autoupdate_theme(const std::string& theme, bool enabled);
    Response get_theme_list_with_detail();

    // ---- Plugins ------------------------------------------------------
    Response update_all_plugins();
    Response get_plugin_autoupdate_config();
    Response enable_autoupdate_all_plugins();
    Response set_autoupdate_plugin(const std::string& plugin, bool enabled);
    Response update_plugin(const std::vector<std::string>& plugins);
    Response plugin_activate(const std::vector<std::string>& plugins);
    Response plugin_deactivate(const std::vector<std::string>& plugins);
    Response plugin_delete(const std::vector<std::string>& plugins);
    bool plugin_is_installed(const std::string& plugin);
    bool plugin_is_active(const std::string& plugin);
    Response plugin_install(bool activate, const std::vector<std::string>& plugins);
    Response plugin_install_and_activate(const std::vector<std::string>& plugins);
    Response get_plugin_list();
    Response get_plugin_list_with_detail();

    // ---- Configuration and information --------------------------------
    Response get_option_list();
    Response get_config_list();
    Response config_set(const std::vector<std::string>& args);
    Response config_set_constant(const std::string& name, std::optional<std::string> value = std::nullopt);
    Response disable_clpro_banner();
    Response get_info();
    // The database size in bytes; nothing when it cannot be had.
    std::optional<std::int64_t> get_db_size_bytes();

    // ---- Users and application passwords ------------------------------
    struct UserListQuery {
        std::vector<std::string> fields;
        std::optional<std::string> role;
    };
    Response user_list(const UserListQuery& query = {});
    // The administrator with the lowest ID; nothing when there is none.
    std::optional<Json> user_get_main_admin();
    // A new application password for `login` named `name`; an older one of
    // that name is deleted only once the new one exists. Nothing on
    // failure. The password is never logged.
    std::optional<std::string> get_application_password(const std::string& login, const std::string& name);
    std::optional<std::string> get_application_uuid(const std::string& login, const std::string& name);
    Response switch_language(const std::string& lang);
    Response user_delete(const std::string& id, std::optional<std::string> reassign = std::nullopt);
    // The fields of a new or changed user; the password goes on standard
    // input, never in argv.
    struct UserFields {
        std::optional<std::string> role;
        std::optional<std::string> user_pass;
        std::optional<std::string> display_name;
        std::optional<std::string> first_name;
    };
    Response user_create(const std::string& login, const std::string& email, const UserFields& fields = {});
    Response user_update(const std::string& user, const UserFields& fields = {});

    // ---- Files of the site --------------------------------------------
    // The header record of the file at `path` (relative to the site root),
    // or an empty record when it cannot be read.
    Json get_meta_data_from_comments(const std::string& path);
    // The header of the panel's packaged optimisation plugin, read from its
    // archive; an empty record when it cannot be read.
    Json get_clsop_details();
    bool is_maintenance_mode_activated();
    Response maintenance_mode_deactivate();
    // Copies `picture` (a file readable by the site's owner) to the
    // maintenance background. True when done.
    bool setup_maintenance_bg(const std::string& picture);
    // Points the maintenance template at the background image. True when
    // the template was rewritten; a template without "</head>" is left as
    // it is.
    bool patch_maintenance_template();
    // Copies the packaged background image back. True when done.
    bool restore_maintenance_background_image();
    // The WordPress version of the site, or "-1".
    std::string get_wp_version();

    // ---- Memory watch -------------------------------------------------
    // True when the site's peak memory use is above 95% of its limit and a
    // notification was raised. Runs at most once per object.
    bool check_memory_peak_limit();

    // ---- Outside components -------------------------------------------
    // Called after a successful theme or plugin install with the object
    // and the installed names (none by default).
    using InstallHook = std::function<void(WP&, const std::vector<std::string>&)>;
    static void set_post_install_theme_hook(InstallHook hook);
    static void set_post_install_plugin_hook(InstallHook hook);

private:
    static Response make_response(const std::optional<SafeRun::Object>& run);
    Response checked(Response r) { r.has_success(); return r; }
    Json installed_theme_info(const std::string& slug);
    void raise_memory_notification();
    void memory_error_check(const std::string& text);

    std::string format_;
    std::string wp_binary_;
    std::string php_binary_;
    SafeRun::Seconds timeout_;
    std::function<Json(std::string_view slug)> directory_lookup_;
    bool checked_memory_peak_limit_ = false;
};

}  // namespace Orvane::Binaries
