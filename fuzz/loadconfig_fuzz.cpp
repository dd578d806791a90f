// The line-oriented configuration reader on any file contents, under the
// option sets its callers use: the first byte picks the delimiter and the
// flags, the rest is the file. A parse either succeeds with a map or says
// why it failed.
#include "FuzzSupport.hpp"
#include "config/LoadConfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace LC = Orvane::Config::LoadConfig;
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    static const char* const kDelimiters[] = {"=", ": ", R"(\s+)", ":"};
    LC::Options options{
        .delimiter = std::string(kDelimiters[pick & 3]),
        .allow_undef_values = (pick & 4) != 0,
        .use_reverse = (pick & 8) != 0,
        .use_hash_of_arr_refs = (pick & 16) != 0,
    };
    if (pick & 32) options.limit = 3;
    if (pick & 64) options.regexp_to_preprune = "^;";
    if (pick & 128) options.skip_keys = Orvane::Json::array({"a", "b"});
    auto fd = memfd_with(text_of(data + 1, size - 1));
    LC::ParseResult r = LC::parse_from_filehandle(fd.get(), options);
    require(r.conf.is_object(), "the result is a map");
    require(r.ok || !r.error.empty(), "a failed parse says why");
    if (options.use_hash_of_arr_refs && r.ok)
        for (const auto& [key, value] : r.conf.items()) require(value.is_array(), "every value is a list");
    return 0;
}
