// The cookie header reader: any header text gives a map, no name is empty,
// and no escape makes a NUL byte (a header from the environment holds none
// of its own).
#include "FuzzSupport.hpp"
#include "net/Cookies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    const std::string_view text = text_of(data, size);
    const auto map = Orvane::Cookies::get_cookie_hashref_from_string(text);
    if (text.find('\0') != std::string_view::npos) return 0;
    for (const auto& [name, value] : map) {
        require(!name.empty(), "no empty name");
        require(name.find('\0') == std::string::npos, "no NUL byte in a name");
        if (value) require(value->find('\0') == std::string::npos, "no NUL byte in a value");
    }
    return 0;
}
