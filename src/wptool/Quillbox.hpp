// The client of the WordPress management tool: the outside program that
// keeps the list of WordPress installations ("instances"), installs and
// clones sites and manages sets of themes and plugins. Each operation runs
// the tool's command line once (absolute path from the paths table, an
// argument vector, never a shell), asks for JSON and hands back the decoded
// reply.
//
//   Orvane::Binaries::Quillbox tool;
//   auto info = tool.info_for_instance(17);
//   if (info.is_success()) use(info.get("domain"));
//   tool.clear_cache(17, "plugins");                 // from a queued task
//
// Who runs the tool: the calling process, as it is. A root process that acts
// for one account names it in `Options::user`; every run then happens in a
// child that has dropped to that account for good, so a user's site is never
// touched by the tool running as root on the user's behalf. A process that
// is not root may name only itself.
//
// `call` and everything built on it never throw for a failed run: the
// failure is a reply with `cli_status` 0 and the error in `cli_msg`.
// Argument errors (a negative instance id, an empty domain) are thrown
// before the tool starts. When root acts for an account, an instance id must
// be one of that account's own (its web data's instance map), and an install
// is only for that account.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"

namespace Orvane {
class Logger;
}

namespace Orvane::Binaries {

class Quillbox {
public:
    class Response;
    class Validation;
    class Reply;
    using Args = std::vector<std::string>;

    static constexpr int DEBUG = 0;

    // The tool's command-line vocabulary: fixed by the outside tool.
    struct Cli {
        static constexpr std::string_view FORMAT_OPTION = "-format";
        static constexpr std::string_view FORMAT_JSON = "json";

        static constexpr std::string_view ACTION_INFO = "--info";
        static constexpr std::string_view ACTION_LIST = "--list";
        static constexpr std::string_view ACTION_REMOVE = "--remove";
        static constexpr std::string_view ACTION_INSTALL = "--install";
        static constexpr std::string_view ACTION_CLONE = "--clone";
        static constexpr std::string_view ACTION_CLEAR_CACHE = "--clear-cache";
        static constexpr std::string_view ACTION_REGISTER = "--register";
        static constexpr std::string_view ACTION_COPY_DATA = "--copy-data";
        static constexpr std::string_view ACTION_SITE_URL = "--update-site-url";
        static constexpr std::string_view ACTION_SET = "--set";
        // Sub-actions of ACTION_SET.
        static constexpr std::string_view SET_LIST = "-list";
        static constexpr std::string_view SET_CREATE = "-create";
        static constexpr std::string_view SET_INFO = "-info";
        static constexpr std::string_view SET_ADD_THEME = "-add-theme";
        static constexpr std::string_view SET_ADD_PLUGIN = "-add-plugin";
        static constexpr std::string_view SET_REMOVE_THEME = "-remove-theme";
        static constexpr std::string_view SET_REMOVE_PLUGIN = "-remove-plugin";
        static constexpr std::string_view SET_REMOVE = "-remove";
        static constexpr std::string_view SET_INSTALL = "-install";

        static constexpr std::string_view OPT_INSTANCE_ID = "-instance-id";
        static constexpr std::string_view OPT_DOMAIN = "-domain";
        static constexpr std::string_view OPT_USER = "-username";
        static constexpr std::string_view OPT_TITLE = "-title";
        static constexpr std::string_view OPT_EMAIL = "-admin-email";
        static constexpr std::string_view OPT_SOURCE_INSTANCE_ID = "-source-instance-id";
        static constexpr std::string_view OPT_TARGET_DOMAIN = "-target-domain";
        static constexpr std::string_view OPT_TARGET_INSTANCE_ID = "-target-instance-id";
        static constexpr std::string_view OPT_SET_ID = "-set-id";
        static constexpr std::string_view OPT_NAME = "-name";
        static constexpr std::string_view OPT_SLUG = "-slug";
        // Listings: also report each instance's owner.
        static constexpr std::string_view OPT_WITH_OWNER = "-with-owner";
        // A cache type travels as one option: this prefix and the type.
        static constexpr std::string_view OPT_CACHE_TYPE_PREFIX = "-only-";

        // Data copy.
        static constexpr std::string_view OPT_COPY_DATA = "-data";
        static constexpr std::string_view COPY_FILES_AND_DATABASE = "all";
        static constexpr std::string_view COPY_FILES = "files";
        static constexpr std::string_view COPY_DATABASE = "db";
        static constexpr std::string_view OPT_REPLACE_MODIFIED_FILES = "-replace-modified-files";
        static constexpr std::string_view OPT_REMOVE_MISSING_FILES = "-remove-missing-files";
        static constexpr std::string_view OPT_DATABASE_TYPE = "-db-copy-type";
        static constexpr std::string_view OPT_RESTORE_POINT = "-create-restore-point";
        static constexpr std::string_view TRUE_WORD = "true";
        static constexpr std::string_view FALSE_WORD = "false";

        // Where a reply that is not a JSON record or list is kept.
        static constexpr std::string_view OUTPUT_FIELD = "output";
        // The error fields collected under APITOOL, in this order, and what
        // joins them.
        static constexpr std::string_view APITOOL_ENV = "APITOOL";
        static constexpr std::string_view APITOOL_FIELDS[] = {"stdout", "stderr", "error_code", "signal_code"};
        static constexpr std::string_view APITOOL_SEPARATOR = "\n";
        // The fields of a set's detail that list its themes and plugins, and
        // the field of their entries that names them.
        static constexpr std::string_view SET_THEMES_FIELD = "themes";
        static constexpr std::string_view SET_PLUGINS_FIELD = "plugins";
        static constexpr std::string_view SET_SLUG_FIELD = "Slug";
        static constexpr std::string_view SET_NAME_FIELD = "name";
    };

    struct Options {
        // Built on first use when not given.
        std::shared_ptr<Logger> logger;
        // The output format asked for; empty sends no format option.
        std::string format = std::string(Cli::FORMAT_JSON);
        // The account the calls act for (see the top of this file).
        std::optional<std::string> user;
    };

    // Throws Permission when a process that is not root names another
    // account than its own, UserNotFound when root names an unknown one.
    Quillbox();
    explicit Quillbox(Options options);
    ~Quillbox();
    Quillbox(Quillbox&&) noexcept;
    Quillbox& operator=(Quillbox&&) noexcept;

    Logger& logger();
    const std::string& format() const { return format_; }
    void set_format(std::string format) { format_ = std::move(format); }

    // ---- Calling layer ----
    // Runs the tool with `action` (one or more words), the format option and
    // `args`; the decoded reply: a record, a list, or a record holding the
    // output text under Cli::OUTPUT_FIELD. Throws when the run fails (under
    // APITOOL the collected fields of the error as a plain message).
    Json call_or_die(const Args& action, const Args& args = {});
    // call_or_die with every error turned into a failed reply.
    Reply call(const Args& action, const Args& args = {});
    // call, and a warning naming the action, the arguments and cli_msg when
    // the reply is a failed record.
    Reply call_and_log_errors(const Args& action, const Args& args = {});
    void log_info(std::string_view msg);
    void log_warn(std::string_view msg);
    void log_error(std::string_view msg);

    // ---- Instances ----
    Response info_for_instance(std::int64_t instance_id);
    Response info_for_domain(std::string_view domain);
    // False, without running the tool, for an id below 1.
    bool is_instance_known(std::int64_t instance_id);
    // 0 when the tool does not know the domain.
    std::int64_t get_instance_id_for_domain(std::string_view domain);
    Json list_all_instances(bool owner = false);
    Json list_hidden_instances();
    Json list_active_instances();
    // Instances neither hidden nor staging copies; 0 for a listing that is
    // not a list.
    int count_total_instances();
    Response remove_instance(std::int64_t instance_id);
    // `title` empty: the default title; `email` empty: not sent.
    Response install(std::string_view user, std::string_view domain, std::string_view email = "",
                     std::string_view title = "");
    Response clone(std::int64_t source_instance_id, std::string_view target_domain);
    // By instance id (a text of digits) or domain. `type` is sent when it is
    // a valid cache type (is_valid_cache_type), else left out.
    Response clear_cache(std::string_view instance_id_or_domain, std::string_view type = "");
    Response clear_cache(std::int64_t instance_id, std::string_view type = "");
    static bool is_valid_cache_type(std::string_view type);
    // The id the tool gave the registered domain; a failed reply throws its
    // cli_msg.
    Json register_or_die(std::string_view domain);
    // Checked by Validation::validate_copy_data_args_or_die(args, false)
    // first (its defaults are applied to the copy sent).
    Response copy_data(Json args);
    Response update_site_url(std::int64_t instance_id);

    // ---- Sets of themes and plugins ----
    Reply sets_list();
    // The sets whose every named field is defined and equals the value as
    // text; empty when none or when the listing is not a list.
    Json find_sets(const std::map<std::string, std::string>& fields);
    // Throws when more than one set has the name.
    std::optional<Json> find_set_by_name(std::string_view name);
    // Throws when the tool's creation reply is not a list of one record
    // with an id.
    Json find_or_create_set_by_name(std::string_view name);
    // A text of digits is the set id; anything else a set name.
    Response get_info_for_set(std::string_view name_or_set_id);
    Response get_info_for_set(std::int64_t set_id);
    // Adds (removes) the slugs not yet (still) in the set; true when every
    // call the tool ran reported success.
    bool add_themes_to_set(std::int64_t set_id, const std::vector<std::string>& slugs);
    bool add_plugins_to_set(std::int64_t set_id, const std::vector<std::string>& slugs);
    bool remove_themes_from_set(std::int64_t set_id, const std::vector<std::string>& slugs);
    bool remove_plugins_from_set(std::int64_t set_id, const std::vector<std::string>& slugs);
    Response remove_set(std::int64_t set_id);
    Response install_set_to_instance(std::int64_t set_id, std::int64_t instance_id);

private:
    struct SetEdit;
    bool edit_set(std::int64_t set_id, const std::vector<std::string>& slugs, const SetEdit& edit);
    Json run_tool(const Args& argv);
    Args instance_or_domain_args(std::string_view instance_id_or_domain);
    // The id after the panel's instance-id check; when root acts for an
    // account, also one of that account's own instances.
    std::int64_t checked_instance_id(std::int64_t id);
    std::int64_t checked_instance_id(std::string_view id);

    std::shared_ptr<Logger> logger_;
    std::string format_;
    std::optional<std::string> user_;
};

// A reply record of the tool: the fields of its JSON reply plus the
// accessors below. A record built by hand without cli_status is a failure.
class Quillbox::Response {
public:
    Response() = default;
    explicit Response(Json record);
    // {cli_status: 0, cli_msg: msg}.
    static Response failure(std::string msg);

    // 1 or 0.
    int cli_status() const;
    std::string cli_msg() const;
    std::string cli_original_reply() const;
    // cli_status == 1.
    bool is_success() const;
    // The record without the accessor fields.
    Json data() const;
    // Every field: how a reply encodes as a JSON object.
    Json TO_JSON() const { return record_; }

    // One field of the record, null when absent.
    Json get(std::string_view key) const;
    bool has(std::string_view key) const;
    const Json& record() const { return record_; }

    // The fields data() leaves out.
    static constexpr std::string_view ACCESSOR_FIELDS[] = {"is_success", "cli_status", "cli_msg",
                                                           "cli_original_reply", "data"};

private:
    Json record_ = Json::object();
};

void to_json(Json& j, const Quillbox::Response& r);

// What `call` gives: a reply record, or the tool's list as it came.
class Quillbox::Reply {
public:
    explicit Reply(Response response) : value_(response.TO_JSON()), is_list_(false) {}
    static Reply list(Json array);

    bool is_list() const { return is_list_; }
    // The list (an empty list for a record).
    Json as_list() const { return is_list_ ? value_ : Json::array(); }
    // The record (a failure naming the list's shape for a list).
    Response as_response() const;
    // A record whose cli_status is false.
    bool is_failed_record() const;
    const Json& value() const { return value_; }

private:
    Reply(Json value, bool is_list) : value_(std::move(value)), is_list_(is_list) {}
    Json value_;
    bool is_list_;
};

}  // namespace Orvane::Binaries
