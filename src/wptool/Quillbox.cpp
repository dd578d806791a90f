// The management tool client.
//
// Contents
//   1. Reply records
//   2. Construction and the calling layer (running the tool)
//   3. Instances
//   4. Sets of themes and plugins
#include "wptool/Quillbox.hpp"

#include <unistd.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "accounts/PwCache.hpp"
#include "config/ConfigFiles.hpp"
#include "config/UserData.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/codec/JSON.hpp"
#include "process/AccessIds.hpp"
#include "process/SafeRun.hpp"
#include "wptool/Constants.hpp"
#include "wptool/Instance.hpp"
#include "wptool/QuillboxValidation.hpp"

namespace Orvane::Binaries {

namespace {

using Cli = Quillbox::Cli;
namespace Pressduo = APICommon::Pressduo;

std::string str(std::string_view v) { return std::string(v); }

std::string id_text(std::int64_t id) { return std::to_string(id); }

// A positive id of something other than an instance (a set).
void validate_positive_id(std::int64_t id, std::string_view field) {
    // Zero is treated as an id that was not given and reports a missing parameter, while -3
    // reports an invalid value.
    if (id == 0) throw_exception("MissingParameter", {{"name", str(field)}});
    if (id < 0) throw_exception("InvalidParameter", {{"name", str(field)}, {"value", id_text(id)}});
}

bool is_digits(std::string_view text) {
    // Both anchors bind the whole text, so an empty text, a sign, a blank or a trailing newline
    // makes it fail.
    static const Regex kDigits(R"(\A[0-9]+\z)");
    return kDigits.matches(text);
}

// A domain given to the tool as an option value. One beginning with "-"
// would read as another option to the tool, and is no domain anyway.
std::string domain_arg(std::string_view domain, std::string_view field = "domain") {
    // The field name goes into the error, so a caller whose parameter is not called "domain"
    // passes its own name.
    if (domain.empty()) throw_exception("MissingParameter", {{"name", str(field)}});
    if (domain.front() == '-')
        throw_exception("InvalidParameter", "The domain “[_1]” is not valid.", {str(domain)},
                        {{"name", str(field)}, {"value", str(domain)}});
    return str(domain);
}

// An empty result compares unequal to every number, so a test such as as_id(v) == id is simply
// false when v holds no readable id.
std::optional<std::int64_t> as_id(const Json& v) { return Quillbox::Validation::id_of(v); }

}  // namespace

// ===== 1. Reply records ===================================================

Quillbox::Response::Response(Json record) : record_(std::move(record)) {
    // The lookups below all work by key and need an object. Anything else becomes an empty record,
    // which has no cli_status and therefore reads as failed.
    if (!record_.is_object()) record_ = Json::object();
}

Quillbox::Response Quillbox::Response::failure(std::string msg) {
    return Response(Json{{"cli_status", 0}, {"cli_msg", std::move(msg)}});
}

int Quillbox::Response::cli_status() const {
    // Reduces the field to 0 or 1: absent gives 0, a boolean maps directly, and any other value
    // counts as success only when it reads as exactly 1, so a status of 2 is a failure.
    auto it = record_.find("cli_status");
    if (it == record_.end()) return 0;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    return as_id(*it) == 1 ? 1 : 0;
}

std::string Quillbox::Response::cli_msg() const { return Text::to_text(get("cli_msg")); }
std::string Quillbox::Response::cli_original_reply() const { return Text::to_text(get("cli_original_reply")); }
bool Quillbox::Response::is_success() const { return cli_status() == 1; }

Json Quillbox::Response::data() const {
    // Works on a copy, so the status and message accessors still find their fields in record_
    // afterwards.
    Json out = record_;
    for (auto field : ACCESSOR_FIELDS) out.erase(str(field));
    return out;
}

Json Quillbox::Response::get(std::string_view key) const {
    // Null comes back both for an absent key and for a stored null; has() tells the two apart.
    auto it = record_.find(key);
    return it == record_.end() ? Json() : *it;
}

bool Quillbox::Response::has(std::string_view key) const { return record_.contains(key); }

void to_json(Json& j, const Quillbox::Response& r) { j = r.TO_JSON(); }

Quillbox::Reply Quillbox::Reply::list(Json array) { return Reply(std::move(array), true); }

Quillbox::Response Quillbox::Reply::as_response() const {
    // Lets methods that expect a record return a Response in every case: an unexpected list turns
    // into a failure with a message, not an exception.
    if (is_list_) return Response::failure("The management tool answered with a list where a record was expected.");
    return Response(value_);
}

// A list is never a failed record, even where a record was expected, so a caller for whom a list
// is wrong must test is_list() as well, as edit_set does.
bool Quillbox::Reply::is_failed_record() const { return !is_list_ && !Response(value_).is_success(); }

// ===== 2. Construction and the calling layer ==============================

Quillbox::Quillbox() : Quillbox(Options{}) {}

Quillbox::Quillbox(Options options)
    : logger_(std::move(options.logger)), format_(std::move(options.format)), user_(std::move(options.user)) {
    // No user means no account checks at all, while a user given as an empty string is an error.
    if (!user_) return;
    if (user_->empty()) throw_exception("MissingParameter", {{"name", "user"}});
    auto pw = PwCache::getpwnam_noshadow(*user_);
    if (!pw) throw_exception("UserNotFound", {{"name", *user_}});
    if (::geteuid() != 0) {
        // A user acts only for itself: the tool would otherwise be asked
        // about another account's sites with this user's rights.
        if (pw->uid != ::geteuid())
            throw_exception("Permission", "You may not act for the account “[_1]”.", {*user_}, {{"user", *user_}});
        // The process already runs as this account, so the name is dropped. A user_ still set
        // after construction therefore means that root is acting for that account, which is the
        // case run_tool, install and checked_instance_id test for.
        user_.reset();
    } else if (pw->uid == 0) {
        throw_exception("InvalidParameter", "The management tool does not act for “[_1]”: name a hosting account.",
                        {*user_}, {{"name", "user"}, {"value", *user_}});
    }
}

Quillbox::~Quillbox() = default;
Quillbox::Quillbox(Quillbox&&) noexcept = default;
Quillbox& Quillbox::operator=(Quillbox&&) noexcept = default;

Logger& Quillbox::logger() {
    // Created on first use when the options brought none.
    if (!logger_) logger_ = Logger::create();
    return *logger_;
}

void Quillbox::log_info(std::string_view msg) { logger().info(msg); }
void Quillbox::log_warn(std::string_view msg) { logger().warn(msg); }
void Quillbox::log_error(std::string_view msg) { logger().error(msg); }

// Runs the tool and returns its standard output; a failed run throws the
// runner's error. The tool starts in "/" so that no caller's working
// directory (possibly inside an account's tree) becomes the tool's.
Json Quillbox::run_tool(const Args& argv) {
    SafeRun::Options run{.program = ConfigFiles::quillbox_cli_binary(), .args = argv};
    // If the directory cannot be changed, the process ends here and the tool is not started. _exit
    // is used because exit would run exit handlers and flush stdio buffers that a forked child
    // shares with its parent.
    run.before_exec = [] {
        if (::chdir("/") != 0) ::_exit(127);
    };
    // The closure holds its own copy of the options. The output is wrapped in a one-element list
    // because do_as_user_with_exception passes results back in that form, and both paths below
    // unwrap it with at(0).
    auto once = [run]() -> ForkSync::Values {
        return {Json(SafeRun::Object::run_or_die(run).stdout())};
    };
    // Root acting for an account runs the tool with that account's rights; otherwise it runs with
    // those of the current process.
    if (user_ && ::geteuid() == 0) return AccessIds::do_as_user_with_exception(*user_, {}, once).at(0);
    return once().at(0);
}

Json Quillbox::call_or_die(const Args& action, const Args& args) {
    // The format option goes between the action and its arguments, so the argument order is:
    // action words, format option, format value, then args.
    Args argv = action;
    if (!format_.empty()) {
        argv.push_back(str(Cli::FORMAT_OPTION));
        argv.push_back(format_);
    }
    argv.insert(argv.end(), args.begin(), args.end());

    std::string out;
    try {
        out = run_tool(argv).get<std::string>();
    } catch (const Exception& e) {
        // Only the presence of the variable counts, even with an empty value. Without it the
        // exception passes on unchanged, with its own type and fields; with it the error is
        // flattened to one plain text.
        if (!std::getenv(str(Cli::APITOOL_ENV).c_str())) throw;
        std::vector<std::string> parts;
        for (auto field : Cli::APITOOL_FIELDS) {
            std::string text = Text::to_text(e.get(field));
            if (!text.empty()) parts.push_back(std::move(text));
        }
        std::string text = Text::join(parts, Cli::APITOOL_SEPARATOR);
        if (text.ends_with('\n')) text.pop_back();
        // Falls back to the exception's own text when none of the listed fields held anything, so
        // the error does not end up empty.
        if (text.empty()) text = get_string(e);
        throw PlainError(text);
    }

    Json reply;
    try {
        reply = JSON::Load(out);
    } catch (const std::exception&) {
        // Output that is no JSON is kept as a string here and wrapped by the next step.
        reply = out;
    }
    // Ensures that the result is an object or an array. A bare JSON value such as 42 is wrapped
    // too, and what is stored is the raw output text, not the parsed value.
    if (!reply.is_object() && !reply.is_array()) reply = Json{{str(Cli::OUTPUT_FIELD), out}};
    return reply;
}

Quillbox::Reply Quillbox::call(const Args& action, const Args& args) {
    Json reply;
    // Errors of the run become a failed record, so callers test the status and need no try block.
    // Checks made while the arguments are built, such as domain_arg or checked_instance_id, happen
    // before this call and still throw to the caller.
    try {
        reply = call_or_die(action, args);
    } catch (const std::exception& e) {
        return Reply(Response::failure(get_string(e)));
    } catch (...) {
        return Reply(Response::failure("The management tool failed with an unknown error."));
    }
    if (reply.is_array()) return Reply::list(std::move(reply));
    // A run that ended without an error counts as success unless the tool's record says otherwise;
    // a cli_status in the reply is kept. Writing by key works here because arrays have already
    // been returned above.
    if (!reply.contains("cli_status")) reply["cli_status"] = 1;
    return Reply(Response(std::move(reply)));
}

Quillbox::Reply Quillbox::call_and_log_errors(const Args& action, const Args& args) {
    Reply reply = call(action, args);
    // The reply is returned unchanged either way; the log line is only an addition, and a list
    // reply logs nothing.
    if (reply.is_failed_record())
        log_warn(fmt::format("The management tool action “{}” with the arguments “{}” failed: {}",
                             Text::join(action, " "), Text::join(args, " "), reply.as_response().cli_msg()));
    return reply;
}

// ===== 3. Instances =======================================================

Quillbox::Response Quillbox::info_for_instance(std::int64_t instance_id) {
    // An id that fails the check throws, while a failure of the tool comes back as a failed
    // record.
    checked_instance_id(instance_id);
    return call({str(Cli::ACTION_INFO)}, {str(Cli::OPT_INSTANCE_ID), id_text(instance_id)}).as_response();
}

Quillbox::Response Quillbox::info_for_domain(std::string_view domain) {
    return call({str(Cli::ACTION_INFO)}, {str(Cli::OPT_DOMAIN), domain_arg(domain)}).as_response();
}

bool Quillbox::is_instance_known(std::int64_t instance_id) {
    // Answers false for such ids before checked_instance_id gets to see them.
    if (instance_id < 1) return false;
    Response r = info_for_instance(instance_id);
    // Success alone is not enough: the record must also name the same id that was asked for.
    return r.is_success() && as_id(r.get("id")) == instance_id;
}

std::int64_t Quillbox::get_instance_id_for_domain(std::string_view domain) {
    Response r = info_for_domain(domain);
    // Zero stands for "no instance" throughout: a failed lookup, a record without a readable id,
    // and an id that is not positive. Valid ids start at 1, so the value cannot be mistaken for
    // one. An empty domain still throws from domain_arg.
    if (!r.is_success()) return 0;
    auto id = as_id(r.get("id"));
    return id && *id > 0 ? *id : 0;
}

Json Quillbox::list_all_instances(bool owner) {
    Args args;
    if (owner) args.push_back(str(Cli::OPT_WITH_OWNER));
    return call_and_log_errors({str(Cli::ACTION_LIST)}, args).as_list();
}

// Splits the same listing as list_active_instances by the "hidden" value; entries that are no
// objects appear in neither result.
Json Quillbox::list_hidden_instances() {
    Json out = Json::array();
    for (const Json& e : list_all_instances())
        if (e.is_object() && Text::truthy(e.value("hidden", Json()))) out.push_back(e);
    return out;
}

Json Quillbox::list_active_instances() {
    Json out = Json::array();
    for (const Json& e : list_all_instances())
        if (e.is_object() && !Text::truthy(e.value("hidden", Json()))) out.push_back(e);
    return out;
}

namespace {

// Whether a listing entry is a staging copy, by the account's own pairing.
// A test that cannot be made (an owner without data, an id of another
// account) does not hide the entry: it is counted.
bool is_staging_entry(const Json& entry) {
    const std::string owner = Text::to_text(entry.value("ownerLogin", Json()));
    auto id = as_id(entry.value("id", Json()));
    // Without an owner name and a positive id no pairing can be looked up, so the entry counts as
    // an ordinary site.
    if (owner.empty() || !id || *id < 1) return false;
    // The type below needs its full path, since inside this namespace the plain name Quillbox
    // means the class.
    try {
        ::Orvane::Quillbox::Instance::Staging site({.username = owner, .instance_id = *id});
        return site.is_staging_instance();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

int Quillbox::count_total_instances() {
    // Asks for the owners because is_staging_entry reads ownerLogin from each entry.
    Reply reply = call({str(Cli::ACTION_LIST)}, {str(Cli::OPT_WITH_OWNER)});
    // A failed listing gives 0, the same as a listing without sites.
    if (!reply.is_list()) return 0;
    int count = 0;
    for (const Json& e : reply.value()) {
        // The hidden test comes first and spares those entries the staging lookup. Of five entries
        // with one hidden and one staging copy, three are counted.
        if (!e.is_object() || Text::truthy(e.value("hidden", Json()))) continue;
        if (!is_staging_entry(e)) ++count;
    }
    return count;
}

Quillbox::Response Quillbox::remove_instance(std::int64_t instance_id) {
    // The check comes before the removal is requested, so an id outside the account's own data
    // throws and the tool is not run.
    checked_instance_id(instance_id);
    return call_and_log_errors({str(Cli::ACTION_REMOVE)}, {str(Cli::OPT_INSTANCE_ID), id_text(instance_id)})
        .as_response();
}

Quillbox::Response Quillbox::install(std::string_view user, std::string_view domain, std::string_view email,
                                     std::string_view title) {
    if (user.empty()) throw_exception("MissingParameter", {{"name", "user"}});
    // When root acts for an account, the new site must belong to that same account. For other
    // callers user_ is not set, and the tool runs with their own rights.
    if (user_ && ::geteuid() == 0 && user != *user_)
        throw_exception("Permission", "You may not act for the account “[_1]”.", {str(user)}, {{"user", str(user)}});
    Args args = {str(Cli::OPT_DOMAIN), domain_arg(domain), str(Cli::OPT_USER), str(user),
                 str(Cli::OPT_TITLE), str(title.empty() ? ::Orvane::Quillbox::Constants::QUILLBOX_DEFAULT_TITLE : title)};
    // Without an address the whole option is left out; the tool is not given an empty value.
    if (!email.empty()) {
        args.push_back(str(Cli::OPT_EMAIL));
        args.push_back(str(email));
    }
    return call_and_log_errors({str(Cli::ACTION_INSTALL)}, args).as_response();
}

Quillbox::Response Quillbox::clone(std::int64_t source_instance_id, std::string_view target_domain) {
    // The source must pass the instance check. The target is a domain, and errors about it name
    // "target_domain".
    checked_instance_id(source_instance_id);
    return call_and_log_errors({str(Cli::ACTION_CLONE)},
                               {str(Cli::OPT_SOURCE_INSTANCE_ID), id_text(source_instance_id),
                                str(Cli::OPT_TARGET_DOMAIN), domain_arg(target_domain, "target_domain")})
        .as_response();
}

std::int64_t Quillbox::checked_instance_id(std::int64_t id) {
    // Runs for every caller, before the ownership test. The id is returned so that the check can
    // stand directly inside an argument list, as in copy_data.
    Pressduo::validate_instance_id(id);
    if (!user_ || ::geteuid() != 0) return id;
    // The tool answers root about every account's sites; acting for one
    // account, only its own may be named.
    const Json main = Config::userdata::Load::load_userdata_main(*user_);
    // The record maps domains to instance ids. Only the ids are compared, so a match under any of
    // the account's domains is enough; a value without a readable id matches nothing.
    for (const auto& [domain, value] : main["quillboxids"].items())
        if (as_id(value) == id) return id;
    throw_exception("InvalidParameter", "The user “[_1]” has no WordPress site with the instance ID “[_2]”.",
                    {*user_, id_text(id)}, {{"name", "instance_id"}, {"value", id_text(id)}});
}

std::int64_t Quillbox::checked_instance_id(std::string_view id) {
    // The text is turned into a number first and then meets the same ownership rule as a numeric
    // id.
    return checked_instance_id(Pressduo::validate_instance_id(id));
}

// A text of digits is an instance id (sent as its integer), anything else a
// domain. A negative number is refused rather than taken for a domain.
Quillbox::Args Quillbox::instance_or_domain_args(std::string_view value) {
    // Must stay ahead of the next test, because front() is undefined on an empty view.
    if (!Text::truthy(value)) throw_exception("MissingParameter", {{"name", "instance_id_or_domain"}});
    // "42" and "-42" both go to the id check, where the second is refused, while "42.example" goes
    // on as a domain.
    if (is_digits(value) || (value.front() == '-' && is_digits(value.substr(1)))) {
        std::int64_t id = checked_instance_id(value);
        return {str(Cli::OPT_INSTANCE_ID), id_text(id)};
    }
    return {str(Cli::OPT_DOMAIN), domain_arg(value, "instance_id_or_domain")};
}

bool Quillbox::is_valid_cache_type(std::string_view type) {
    // One to 64 characters, starting with a lower-case letter: "page_2" passes, "2page" and "Page"
    // do not.
    static const Regex kType(R"(\A[a-z][a-z0-9_]{0,63}\z)");
    return kType.matches(type);
}

Quillbox::Response Quillbox::clear_cache(std::string_view instance_id_or_domain, std::string_view type) {
    Args args = instance_or_domain_args(instance_id_or_domain);
    // A type that does not fit the pattern is left out and does not raise an error; the tool is
    // then called without a type. Prefix and type form a single argument.
    if (!type.empty() && is_valid_cache_type(type)) args.push_back(str(Cli::OPT_CACHE_TYPE_PREFIX) + str(type));
    return call({str(Cli::ACTION_CLEAR_CACHE)}, args).as_response();
}

Quillbox::Response Quillbox::clear_cache(std::int64_t instance_id, std::string_view type) {
    checked_instance_id(instance_id);
    // The temporary text lives until the full expression ends, so the view stays valid for the
    // whole call. The other overload sees only digits and takes the id path.
    return clear_cache(std::string_view(id_text(instance_id)), type);
}

Json Quillbox::register_or_die(std::string_view domain) {
    Response r = call({str(Cli::ACTION_REGISTER)}, {str(Cli::OPT_DOMAIN), domain_arg(domain)}).as_response();
    // The caller gets either an id or an exception; call() has already turned errors of the run
    // into a failed record whose message is used here.
    if (!r.is_success()) throw PlainError(r.cli_msg());
    Json id = r.data().value("id", Json());
    // Registered without an id would be a success nobody can use.
    if (id.is_null() || Text::to_text(id).empty())
        throw PlainError(fmt::format("The management tool registered “{}” but did not say its instance ID.", domain));
    return id;
}

Quillbox::Response Quillbox::copy_data(Json args) {
    // Validation comes first because everything below reads its fields without further tests. args
    // is taken by value, so nothing done to it here reaches the caller's record.
    Validation::validate_copy_data_args_or_die(args, false);
    auto word = [](const Json& v) { return str(Text::truthy(v) ? Cli::TRUE_WORD : Cli::FALSE_WORD); };
    const bool files = Text::truthy(args["publish_files"]);
    const bool database = Text::truthy(args["publish_database"]);
    // Both ids pass the ownership check, so when root acts for an account, neither the source nor
    // the target may be another account's site.
    Args out = {str(Cli::OPT_SOURCE_INSTANCE_ID),
                id_text(checked_instance_id(Text::to_text(args["instance_id"]))),
                str(Cli::OPT_TARGET_INSTANCE_ID),
                id_text(checked_instance_id(Text::to_text(args["target_instance_id"]))),
                str(Cli::OPT_COPY_DATA),
                str(files && database ? Cli::COPY_FILES_AND_DATABASE : files ? Cli::COPY_FILES : Cli::COPY_DATABASE)};
    // The options of each half are sent only when that half is copied: files alone sends no
    // database type, and a database alone sends neither file option.
    if (files) {
        out.insert(out.end(), {str(Cli::OPT_REPLACE_MODIFIED_FILES), word(args["replace_modified_files"]),
                               str(Cli::OPT_REMOVE_MISSING_FILES), word(args["remove_missing_files"])});
    }
    if (database) out.insert(out.end(), {str(Cli::OPT_DATABASE_TYPE), Text::to_text(args["publish_database_type"])});
    // Sent in every case, as an explicit true or false word, since it applies to both halves.
    out.insert(out.end(), {str(Cli::OPT_RESTORE_POINT), word(args["create_restore_point"])});
    return call({str(Cli::ACTION_COPY_DATA)}, out).as_response();
}

Quillbox::Response Quillbox::update_site_url(std::int64_t instance_id) {
    checked_instance_id(instance_id);
    return call({str(Cli::ACTION_SITE_URL)}, {str(Cli::OPT_INSTANCE_ID), id_text(instance_id)}).as_response();
}

// ===== 4. Sets of themes and plugins =====================================

Quillbox::Reply Quillbox::sets_list() { return call({str(Cli::ACTION_SET)}, {str(Cli::SET_LIST)}); }

Json Quillbox::find_sets(const std::map<std::string, std::string>& fields) {
    Json out = Json::array();
    Reply listing = sets_list();
    // A failed listing gives the same empty array as a listing without a match.
    if (!listing.is_list()) return out;
    for (const Json& set : listing.value()) {
        if (!set.is_object()) continue;
        bool all = true;
        // Every given field must match, compared as text, so a numeric 5 in the listing equals
        // "5". An empty map matches every set.
        for (const auto& [field, value] : fields) {
            auto it = set.find(field);
            // The null test comes before the conversion, so a null field does not match even an
            // empty wanted value.
            if (it == set.end() || it->is_null() || Text::to_text(*it) != value) {
                all = false;
                break;
            }
        }
        if (all) out.push_back(set);
    }
    return out;
}

std::optional<Json> Quillbox::find_set_by_name(std::string_view name) {
    Json found = find_sets({{str(Cli::SET_NAME_FIELD), str(name)}});
    if (found.empty()) return std::nullopt;
    // A name is expected to stand for one set. With two matches there is no rule for choosing, so
    // this throws and does not edit or install an arbitrary one.
    if (found.size() > 1)
        throw PlainError(fmt::format("The management tool has more than one set named “{}”.", name));
    return found.front();
}

Json Quillbox::find_or_create_set_by_name(std::string_view name) {
    if (name.empty()) throw_exception("MissingParameter", {{"name", "name"}});
    // An existing set is returned as the listing shows it; the tool is asked to create one only
    // when no set has the name.
    if (auto set = find_set_by_name(name)) return *set;
    Reply reply = call({str(Cli::ACTION_SET)}, {str(Cli::SET_CREATE), str(Cli::OPT_NAME), str(name)});
    const Json& v = reply.value();
    // Creation is expected to answer with a list of exactly one object that has an id, such as
    // [{"id": 5}]. The order of the tests matters: the size is checked before v[0] is touched, and
    // the id's presence before its value is read.
    if (!reply.is_list() || v.size() != 1 || !v[0].is_object() || !v[0].contains("id") || v[0]["id"].is_null()) {
        // Either the tool's message after a colon or just the full stop that ends the sentence.
        std::string why = reply.is_failed_record() ? ": " + reply.as_response().cli_msg() : std::string(".");
        throw PlainError(fmt::format("The management tool did not create the set “{}”{}", name, why));
    }
    return v[0];
}

Quillbox::Response Quillbox::get_info_for_set(std::int64_t set_id) {
    validate_positive_id(set_id, "set_id");
    return call({str(Cli::ACTION_SET)}, {str(Cli::SET_INFO), str(Cli::OPT_SET_ID), id_text(set_id)}).as_response();
}

Quillbox::Response Quillbox::get_info_for_set(std::string_view name_or_set_id) {
    if (name_or_set_id.empty()) throw_exception("MissingParameter", {{"name", "name_or_set_id"}});
    // Digits are always taken as an id, so a set whose name is "123" cannot be reached here by
    // that name.
    if (is_digits(name_or_set_id)) {
        auto id = as_id(Json(str(name_or_set_id)));
        // Digits that give no usable id are refused; they are not looked up as a name.
        if (!id) throw_exception("InvalidParameter", {{"name", "set_id"}, {"value", str(name_or_set_id)}});
        return get_info_for_set(*id);
    }
    auto set = find_set_by_name(name_or_set_id);
    // A set that is found but has no readable id ends in the same failure as a name that is not
    // found.
    auto id = set ? as_id(set->value("id", Json())) : std::nullopt;
    if (!id) return Response::failure(fmt::format("The management tool has no set named “{}”.", name_or_set_id));
    return get_info_for_set(*id);
}

// Holds what differs between the four public edit methods, which all run through edit_set. The
// members are views, so the text behind them must outlive the call.
struct Quillbox::SetEdit {
    std::string_view field;   // the detail's list of this kind
    std::string_view action;  // the sub-action per slug
    bool add;                 // add the absent slugs, or remove the present ones
    std::string_view kind;    // for the log
};

bool Quillbox::edit_set(std::int64_t set_id, const std::vector<std::string>& slugs, const SetEdit& edit) {
    validate_positive_id(set_id, "set_id");
    // The current content is read once, before any change, so only slugs that need a change cost a
    // call to the tool.
    Response detail = get_info_for_set(set_id);
    if (!detail.is_success()) {
        log_warn(fmt::format("The management tool could not read the set “{}”: {}", set_id, detail.cli_msg()));
        return false;
    }
    std::set<std::string> present;
    // When the field is no list, the set counts as empty: an add then tries each slug, and a
    // removal finds nothing to do.
    if (Json list = detail.get(edit.field); list.is_array())
        for (const Json& entry : list)
            if (entry.is_object()) present.insert(Text::to_text(entry.value(str(Cli::SET_SLUG_FIELD), Json())));

    bool all_ok = true;
    for (const std::string& slug : slugs) {
        // Skips what is already as wanted. Adding a present slug compares true with true, removing
        // an absent one false with false; both need no call.
        if (present.contains(slug) == edit.add) continue;
        log_info(fmt::format("{} the {} “{}” {} the set “{}”.", edit.add ? "Adding" : "Removing", edit.kind, slug,
                             edit.add ? "to" : "from", set_id));
        Reply r = call({str(Cli::ACTION_SET)},
                       {str(edit.action), str(Cli::OPT_SET_ID), id_text(set_id), str(Cli::OPT_SLUG), slug});
        // A list is no valid answer to a single edit and counts as a failure; as_response gives it
        // a message for the log.
        if (r.is_list() || r.is_failed_record()) {
            all_ok = false;
            log_info(fmt::format("The {} “{}” was not changed in the set “{}”: {}", edit.kind, slug, set_id,
                                 r.as_response().cli_msg()));
            // One failed slug does not stop the others, but it makes the final result false. As
            // present is not updated for it, the same slug named again is tried again.
            continue;
        }
        // A slug named twice is handled once.
        if (edit.add) present.insert(slug);
        else present.erase(slug);
    }
    // True also when nothing had to change, including an empty list of slugs.
    return all_ok;
}

bool Quillbox::add_themes_to_set(std::int64_t set_id, const std::vector<std::string>& slugs) {
    return edit_set(set_id, slugs, {Cli::SET_THEMES_FIELD, Cli::SET_ADD_THEME, true, "theme"});
}
bool Quillbox::add_plugins_to_set(std::int64_t set_id, const std::vector<std::string>& slugs) {
    return edit_set(set_id, slugs, {Cli::SET_PLUGINS_FIELD, Cli::SET_ADD_PLUGIN, true, "plugin"});
}
bool Quillbox::remove_themes_from_set(std::int64_t set_id, const std::vector<std::string>& slugs) {
    return edit_set(set_id, slugs, {Cli::SET_THEMES_FIELD, Cli::SET_REMOVE_THEME, false, "theme"});
}
bool Quillbox::remove_plugins_from_set(std::int64_t set_id, const std::vector<std::string>& slugs) {
    return edit_set(set_id, slugs, {Cli::SET_PLUGINS_FIELD, Cli::SET_REMOVE_PLUGIN, false, "plugin"});
}

Quillbox::Response Quillbox::remove_set(std::int64_t set_id) {
    validate_positive_id(set_id, "set_id");
    // Goes through the logging call, so a failed removal leaves a warning and also comes back as a
    // failed record.
    return call_and_log_errors({str(Cli::ACTION_SET)}, {str(Cli::SET_REMOVE), str(Cli::OPT_SET_ID), id_text(set_id)})
        .as_response();
}

Quillbox::Response Quillbox::install_set_to_instance(std::int64_t set_id, std::int64_t instance_id) {
    validate_positive_id(set_id, "set_id");
    // Only the instance is tied to an account; the set id just has to be positive. Both checks
    // throw before the tool is run.
    checked_instance_id(instance_id);
    return call({str(Cli::ACTION_SET)}, {str(Cli::SET_INSTALL), str(Cli::OPT_SET_ID), id_text(set_id),
                                         str(Cli::OPT_INSTANCE_ID), id_text(instance_id)})
        .as_response();
}

}  // namespace Orvane::Binaries
