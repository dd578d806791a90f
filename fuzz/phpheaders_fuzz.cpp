// The theme and plugin file-header scanner: any text gives a record of known
// fields with trimmed one-line values, over the defaults.
#include <set>

#include "FuzzSupport.hpp"
#include "wptool/PhpHeaders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace H = Orvane::Quillbox::PhpHeaders;
    const std::string_view text = text_of(data, size);
    // A small limit, so that inputs cross it often.
    const std::size_t limit = size / 2;
    const Orvane::Json found = H::parse_fields(text, limit);
    std::set<std::string> fields;
    for (const auto& [key, field] : H::meta_map()) fields.insert(field);
    for (const auto& [field, value] : found.items()) {
        require(fields.count(field) == 1, "only mapped fields");
        const std::string v = value.get<std::string>();
        require(!v.empty(), "no empty value");
        require(v.find('\n') == std::string::npos, "one line");
        require(v.front() != ' ' && v.back() != ' ' && v.back() != '\r', "trimmed");
    }
    const Orvane::Json record = H::parse(text, limit);
    for (const auto& [field, value] : H::defaults().items()) require(record.contains(field), "defaults present");
    return 0;
}
