// The YAML reader on any text, and the writer against it: whatever the
// reader accepts, the writer dumps as text that reads back as the same
// tree, and dumping that tree again gives the same text.
#include "FuzzSupport.hpp"
#include "files/codec/YAML.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace Y = Orvane::YAML;
    const std::string_view text = text_of(data, size);
    // Small limits, so that alias bombs stay cheap and the limits are hit.
    const Y::Limits limits{.max_nodes = 20000, .max_alias_nodes = 5000, .max_depth = 64};
    std::vector<Orvane::Json> docs;
    accepted([&] { docs = Y::LoadAll(text, limits); });
    Orvane::Json one;
    accepted([&] { one = Y::Load(text, limits); });
    for (Orvane::Json& doc : docs) {
        const std::string dumped = Y::Dump(doc);
        Orvane::Json back;
        require(accepted([&] { back = Y::Load(dumped); }), "our own dump reads back");
        const std::string again = Y::Dump(back);
        require(again == dumped, "a dump of the read-back tree gives the same text");
    }
    return 0;
}
