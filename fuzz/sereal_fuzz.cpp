// The binary serialisation decoder on any bytes, with the options the panel
// decodes with and with the permissive defaults; what it accepts, the
// encoder writes as bytes that decode to the same value.
#include "FuzzSupport.hpp"
#include "files/codec/Sereal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace S = Orvane::Sereal;
    const std::string_view bytes = text_of(data, size);
    const S::Decoder strict = S::Decoder::create();
    const S::Decoder loose(S::DecoderOptions{.max_recursion_depth = 200, .max_expanded_bytes = 1 << 20});
    for (const S::Decoder* decoder : {&strict, &loose}) {
        Orvane::Json v;
        if (!accepted([&] { v = decoder->decode(bytes); })) continue;
        std::string encoded;
        if (!accepted([&] { encoded = S::Encoder().encode(v); })) continue;  // not every tree encodes
        Orvane::Json back;
        // Read back by the same decoder: the nesting and the texts it took
        // it must take again.
        require(accepted([&] { back = decoder->decode(encoded); }), "our own encoding decodes");
        // Compared as CBOR, in which a NaN equals itself.
        require(Orvane::Json::to_cbor(back) == Orvane::Json::to_cbor(v), "our own encoding decodes to the same value");
    }
    return 0;
}
