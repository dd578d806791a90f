// A message catalogue file on any bytes: it opens, or is treated as missing,
// and every look-up in an open one (the reserved keys and a key taken from
// the input) stays within the file. The first byte is the length of the
// key that follows it; the file is the rest.
#include <string>

#include "FuzzSupport.hpp"
#include "locale/Catalogue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace L = Orvane::LocaleCatalogue;
    static const std::string path = [] {
        quiet_logs();
        return work_dir() + "/catalogue.cdb";
    }();
    if (size == 0) return 0;
    const std::string_view rest = text_of(data + 1, size - 1);
    const std::string_view key = rest.substr(0, data[0]);
    const std::string_view file = rest.substr(key.size());
    write_file(path, file);
    const auto cat = L::Catalogue::open(path);
    if (!cat) return 0;
    (void)cat->is_auto();
    for (const auto& value : {cat->version(), cat->encoding(), cat->lookup(key), cat->lookup("")})
        require(!value || value->size() <= file.size(), "a value lies within the file");
    return 0;
}
