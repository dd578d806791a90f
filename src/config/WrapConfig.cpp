#include "config/WrapConfig.hpp"

#include <cstdlib>
#include <string>

namespace Orvane::Wrap::Config {
namespace {

// The first `limit` characters: a byte that continues a UTF-8 sequence
// stays with the character it belongs to, so no sequence is cut in two.
std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        if (!continuation && ++count > limit) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

}  // namespace

Json safe_hashref_of_allowed_env() {
    Json out = Json::object();
    for (auto name : ALLOWED_ENV) {
        const char* value = std::getenv(std::string(name).c_str());
        out[std::string(name)] = value && *value ? first_characters(value, MAX_VALUE_LENGTH) : std::string(UNSET_VALUE);
    }
    return out;
}

}  // namespace Orvane::Wrap::Config
