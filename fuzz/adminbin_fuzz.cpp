// The admin-binary serialiser's reader on any text; what it reads, its
// writer dumps as text that loads back as the same value.
#include "FuzzSupport.hpp"
#include "files/codec/AdminBinSerializer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace A = Orvane::AdminBin::Serializer;
    const std::string_view text = text_of(data, size);
    (void)A::looks_like_serialized_data(text);
    for (bool safe : {false, true}) {
        Orvane::Json v;
        if (!accepted([&] { v = safe ? A::SafeLoad(text) : A::Load(text); })) continue;
        std::string dumped;
        if (!accepted([&] { dumped = A::Dump(v); })) continue;
        Orvane::Json back;
        require(accepted([&] { back = A::Load(dumped); }), "our own dump loads");
        require(back == v, "our own dump loads as the same value");
    }
    return 0;
}
