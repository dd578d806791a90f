// libFuzzer target for the JSON reader and writer. Every input must either
// be refused with the codec's own errors, or decode to a tree that the
// writer turns into text that reads back as the same tree, in both layouts
// and both grammars; on valid UTF-8, acceptance must match nlohmann's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/Exception.hpp"
#include "files/codec/JSON.hpp"
#include "files/codec/JSONCodec.hpp"
#include "util/UTF8Strict.hpp"

namespace {

bool valid_utf8(std::string s) {
    try {
        Orvane::UTF8::Strict::decode(s);
        return true;
    } catch (const Orvane::PlainError&) {
        return false;
    }
}

void round_trip(const Orvane::Json& v) {
    using namespace Orvane::JSON;
    if (Codec::decode(Codec::encode(v)) != v) std::abort();
    if (Codec::decode(Codec::encode(v, {.pretty = true})) != v) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Orvane::JSON;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool strict_ok = false;
    for (bool relaxed : {false, true}) {
        try {
            Orvane::Json v = Codec::decode(text, {.relaxed = relaxed});
            if (!relaxed) strict_ok = true;
            round_trip(v);
        } catch (const Codec::Error&) {
        } catch (const Orvane::PlainError&) {
        }
    }
    // On valid UTF-8 both parsers must agree, except where nesting may pass
    // our depth limit (nlohmann has none), a byte-order mark (nlohmann skips
    // it) or a NUL byte (nlohmann takes it as the end of the text).
    if (size < 4096 && !text.starts_with("\xef\xbb\xbf") && text.find('\0') == std::string_view::npos &&
        valid_utf8(std::string(text))) {
        size_t opens = 0;
        for (char c : text) opens += c == '[' || c == '{';
        if (opens <= Codec::kMaxDepth && Orvane::Json::accept(text) != strict_ok) std::abort();
    }
    return 0;
}
