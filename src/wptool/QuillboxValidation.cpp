/*
 * Checks and normalises argument records, and checks single instance ids for the panel API. The
 * record validators go from the record's shape to the ids, then the switches, then the fields that
 * depend on a switch, because a dependent field can be judged only once its switch has been
 * converted. They edit the caller's record in place, so a throw can leave it with some fields
 * already changed.
 */
#include "wptool/QuillboxValidation.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "core/Exception.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"

namespace Orvane::Binaries {

namespace {

using V = Quillbox::Validation;

std::string str(std::string_view v) { return std::string(v); }

// Absent, null or an empty text: what the checks call "empty".
bool is_empty(const Json& args, std::string_view field) {
    // 0 and false are values, not empty: an instance id of 0 gets past this test and is later
    // refused as invalid, not as missing.
    auto it = args.find(field);
    return it == args.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

bool is_digits(std::string_view text) {
    // \z matches only at the very end, so "17" followed by a newline fails, and the + refuses an
    // empty text.
    static const Regex kDigits(R"(\A[0-9]+\z)");
    return kDigits.matches(text);
}

void default_empty(Json& args, std::string_view field) {
    if (is_empty(args, field)) args[str(field)] = "";
}

void require_record(const Json& args) {
    if (!args.is_object()) throw_exception("InvalidParameter", {{"name", "args"}, {"value", Text::to_text(args)}});
}

}  // namespace

std::optional<std::int64_t> V::id_of(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (!v.is_string()) return std::nullopt;
    const std::string& s = v.get_ref<const std::string&>();
    std::int64_t out = 0;
    // from_chars stops at the first character that does not fit, so the end has to be compared:
    // "17x" parses as 17 but leaves the x and gives nullopt. "-3" gives -3; judging the sign is
    // left to the caller.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
}

void V::validate_instance_id_field_or_die(const Json& args, std::string_view field) {
    if (is_empty(args, field)) throw_exception("MissingParameter", {{"name", str(field)}});
    const Json& v = args.at(str(field));
    const std::string text = Text::to_text(v);
    const bool plain = v.is_string() || v.is_number_integer() || v.is_number_unsigned();
    // Zero is caught as text, so "0" and "000" are both refused while "007" passes. A JSON 17.0
    // fails by its type and -5 by its minus sign.
    if (!plain || !is_digits(text) || std::ranges::all_of(text, [](char c) { return c == '0'; }))
        throw_exception("InvalidParameter", "The value “[_1]” of “[_2]” is not a valid instance ID.", {text, str(field)},
                        {{"name", str(field)}, {"value", text}});
}

void V::validate_boolean_or_die(Json& args, std::string_view field) {
    // Indexing creates an absent field as null, which the next test turns into 0, so the field
    // exists after this call.
    Json& v = args[str(field)];
    if (v.is_null()) {
        v = 0;
        return;
    }
    if (v.is_boolean()) {
        v = v.get<bool>() ? 1 : 0;
        return;
    }
    // An empty text stays as it is, which keeps an option that was not given distinct from an
    // explicit 0.
    if (v.is_string() && v.get_ref<const std::string&>().empty()) return;
    const std::string text = Text::to_text(v);
    if ((v.is_string() || v.is_number_integer() || v.is_number_unsigned()) && (text == "0" || text == "1")) {
        v = text == "1" ? 1 : 0;
        return;
    }
    throw_exception("InvalidParameter", "The parameter “[_1]” must be one of these values: [_2]", {str(field), "0, 1"},
                    {{"name", str(field)}, {"value", text}});
}

void V::validate_copy_data_args_or_die(Json& args, bool skip_target_id) {
    require_record(args);
    validate_instance_id_field_or_die(args, "instance_id");
    if (!skip_target_id) validate_instance_id_field_or_die(args, "target_instance_id");

    validate_boolean_or_die(args, "publish_files");
    validate_boolean_or_die(args, "publish_database");
    const bool files = Text::truthy(args["publish_files"]);
    const bool database = Text::truthy(args["publish_database"]);
    if (!files && !database)
        throw_exception("InvalidParameter", "Choose to copy the files (“[_1]”), the database (“[_2]”) or both.",
                        {"publish_files", "publish_database"}, {{"name", "publish_files, publish_database"}});

    // Has to run before the boolean checks below: an option left out then ends as "" and not as
    // the 0 that validate_boolean_or_die gives an absent field.
    for (auto field : {"publish_database_type", "replace_modified_files", "remove_missing_files"})
        default_empty(args, field);

    if (database) {
        if (is_empty(args, "publish_database_type"))
            throw_exception("MissingParameter", {{"name", "publish_database_type"}});
        const std::string type = Text::to_text(args["publish_database_type"]);
        if (std::ranges::find(DATABASE_COPY_TYPES, std::string_view(type)) == std::end(DATABASE_COPY_TYPES)) {
            std::vector<std::string> types(std::begin(DATABASE_COPY_TYPES), std::end(DATABASE_COPY_TYPES));
            throw_exception("InvalidParameter", "The database copy type “[_1]” is not one of these: [_2]",
                            {type, Text::join(types, ", ")}, {{"name", "publish_database_type"}, {"value", type}});
        }
    } else if (!is_empty(args, "publish_database_type")) {
        throw_exception("InvalidParameter", "The parameter “[_1]” applies only when “[_2]” is set.",
                        {"publish_database_type", "publish_database"},
                        {{"name", "publish_database_type"}, {"value", Text::to_text(args["publish_database_type"])}});
    }

    // When files are copied, each option may be "", 0 or 1. Without them even an explicit 0 is
    // refused, since 0 is not empty.
    for (auto field : {"replace_modified_files", "remove_missing_files"}) {
        if (files) validate_boolean_or_die(args, field);
        else if (!is_empty(args, field))
            throw_exception("InvalidParameter", "The parameter “[_1]” applies only when “[_2]” is set.",
                            {field, "publish_files"}, {{"name", field}, {"value", Text::to_text(args[field])}});
    }

    // These fields get no "" beforehand, so an absent flag becomes 0.
    for (auto field : COPY_FLAGS) validate_boolean_or_die(args, field);
}

void V::validate_create_staging_args_or_die(Json& args) {
    require_record(args);
    validate_instance_id_field_or_die(args, "instance_id");
    validate_boolean_or_die(args, "password_protected");
    for (auto field : STAGING_PASSWORD_FIELDS) default_empty(args, field);

    const bool protect = Text::truthy(args["password_protected"]);
    std::vector<std::string> wrong;
    // One comparison covers both directions: with protection on an empty field is wrong, with it
    // off a filled one is. For password_protected 1 and only the username given, the list holds
    // password_protection_password and the message counts 1.
    for (auto field : STAGING_PASSWORD_FIELDS)
        if (is_empty(args, field) == protect) wrong.push_back(str(field));
    if (wrong.empty()) return;
    // Only the names of the fields: their values are credentials.
    const std::string names = Text::join(wrong, ", ");
    if (protect)
        throw_exception("MissingParameter", "Password protection needs [_1] more parameters: [_2]",
                        {std::to_string(wrong.size()), names}, {{"name", names}});
    throw_exception("InvalidParameter", "Without password protection, [_1] parameters must not be given: [_2]",
                    {std::to_string(wrong.size()), names}, {{"name", names}});
}

}  // namespace Orvane::Binaries

namespace Orvane::APICommon::Pressduo {

namespace {
[[noreturn]] void refuse(std::string text) {
    throw_exception("InvalidParameter", "The instance ID “[_1]” is not a positive integer.", {text},
                    {{"name", "instance_id"}, {"value", text}});
}
}  // namespace

void validate_instance_id(std::int64_t id) {
    if (id == 0) throw_exception("MissingParameter", {{"name", "instance_id"}});
    if (id < 0) refuse(std::to_string(id));
}

std::int64_t validate_instance_id(std::string_view text) {
    if (text.empty()) throw_exception("MissingParameter", {{"name", "instance_id"}});
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // from_chars takes a leading "-"; only decimal digits are an id.
    if (text.front() == '-' || ec != std::errc() || end != text.data() + text.size()) refuse(std::string(text));
    // Zero parses without error and is left to the numeric overload, which reports it as missing.
    // So "0" throws MissingParameter, "007" returns 7, and "12x" or a number beyond the signed
    // 64-bit range has already been refused above.
    validate_instance_id(id);
    return id;
}

}  // namespace Orvane::APICommon::Pressduo
