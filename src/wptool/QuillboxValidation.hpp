// Argument checks of the management tool's data-copy and staging operations,
// and the panel API's check of an instance id. Each throws the first problem
// it finds as a parameter exception (MissingParameter, InvalidParameter)
// and fills in the defaults of the optional fields, so that the caller sends
// exactly what was checked.
//
//   Json args = {{"instance_id", "17"}, {"target_instance_id", "18"}, {"publish_files", 1}};
//   Orvane::Binaries::Quillbox::Validation::validate_copy_data_args_or_die(args, false);
//   // args["publish_database"] is now 0, args["replace_modified_files"] "" or 0/1 ...
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/Json.hpp"
#include "wptool/Quillbox.hpp"

namespace Orvane::Binaries {

class Quillbox::Validation {
public:
    // The three ways the tool copies a database.
    static constexpr std::string_view DATABASE_COPY_TYPES[] = {"all", "structure", "data"};
    // The two flags of step 6 (create_restore_point and the background run).
    static constexpr std::string_view COPY_FLAGS[] = {"create_restore_point", "async"};
    // The staging site's protection credentials.
    static constexpr std::string_view STAGING_PASSWORD_FIELDS[] = {"password_protection_username",
                                                                   "password_protection_password"};

    // `args` must be a record. With skip_target_id, target_instance_id is
    // not required.
    static void validate_copy_data_args_or_die(Json& args, bool skip_target_id = true);
    static void validate_create_staging_args_or_die(Json& args);

    // A boolean field: absent (null) becomes 0; "", 0 and 1 (as numbers,
    // texts or JSON booleans) pass as 0/1 ("" stays ""); anything else throws
    // InvalidParameter naming the field and the choices 0 and 1.
    static void validate_boolean_or_die(Json& args, std::string_view field);
    // An instance id field: empty throws MissingParameter, anything but
    // decimal digits, or 0, InvalidParameter naming value and field.
    static void validate_instance_id_field_or_die(const Json& args, std::string_view field);

    // The integer a loose id holds (a JSON integer or a text of decimal
    // digits, optionally negative); nullopt for anything else.
    static std::optional<std::int64_t> id_of(const Json& value);
};

}  // namespace Orvane::Binaries

namespace Orvane::APICommon::Pressduo {

// An instance id the panel's API accepts: a positive integer. 0 and an
// empty text throw MissingParameter; a negative id, or a text that is not
// decimal digits or overflows, throws InvalidParameter naming it.
void validate_instance_id(std::int64_t id);
std::int64_t validate_instance_id(std::string_view id);

}  // namespace Orvane::APICommon::Pressduo
