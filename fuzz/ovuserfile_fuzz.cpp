// The per-user key/value record on any file contents: the reader never
// fails for what the file holds, and gives a record.
#include "FuzzSupport.hpp"
#include "config/LoadOvUserFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace LU = Orvane::Config::LoadOvUserFile;
    const std::string_view text = text_of(data, size);
    require(accepted([&] { (void)LU::parse_ovuser_file_buffer(text); }), "a buffer always parses");
    auto fd = memfd_with(text);
    require(accepted([&] { (void)LU::parse_ovuser_file(fd.get()); }), "a file always parses");
    return 0;
}
