#include "util/FilesystemNodeName.hpp"

#include <string>

#include "core/Exception.hpp"

namespace Orvane::Validate::FilesystemNodeName {
namespace {

[[noreturn]] void refuse_character(std::string_view name, std::string character, std::string_view shown) {
    throw_exception("InvalidParameter", "The name “[_1]” contains the forbidden character “[_2]”.",
                    {std::string(name), std::string(shown)},
                    Json{{"name", std::string(name)}, {"value", std::string(name)},
                         {"characters", Json::array({character})}});
}

}  // namespace

void validate_or_die(std::string_view name) {
    if (name.empty()) throw_exception("Empty", Json{{"name", "name"}});
    if (name == "." || name == "..")
        throw_exception("InvalidParameter", "The name “[_1]” is reserved for a directory entry.", {std::string(name)},
                        Json{{"name", std::string(name)}, {"value", std::string(name)}});
    if (name.size() > MAX_NAME_LENGTH)
        throw_exception("Limit", "The name “[_1]” is longer than [_2] bytes.",
                        {std::string(name), std::to_string(MAX_NAME_LENGTH)},
                        Json{{"name", std::string(name)}, {"limit", MAX_NAME_LENGTH}});
    if (name.find('/') != std::string_view::npos) refuse_character(name, "/", "/");
    if (name.find('\0') != std::string_view::npos) refuse_character(name, std::string(1, '\0'), "\\0");
}

bool is_valid(std::string_view name) {
    try {
        validate_or_die(name);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace Orvane::Validate::FilesystemNodeName
