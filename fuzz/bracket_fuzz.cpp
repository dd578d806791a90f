// Bracket notation: any phrase either compiles or is refused with the
// notation's own error, and a compiled phrase renders with a few fixed
// arguments (numbers, a text, a list), in every output context, without
// failing underneath.
#include "FuzzSupport.hpp"
#include "locale/BracketNotation.hpp"
#include "locale/LocaleData.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace BN = Orvane::BracketNotation;
    static const auto locale = Orvane::LocaleData::for_tag("en");
    static const std::vector<BN::Value> args = {
        BN::Value(3),
        BN::Value(1.5),
        BN::Value("a <b> & c"),
        BN::Value(-2),
        BN::Value::array({1, "two"}),
        BN::Value(1700000000),
        BN::Value(nullptr),
    };
    const std::string_view phrase = text_of(data, size);
    (void)BN::needs_compiling(phrase);
    std::shared_ptr<const BN::CompiledPhrase> compiled;
    if (!accepted([&] { compiled = BN::compile(phrase, {}); })) return 0;
    require(compiled != nullptr, "a compiled phrase");
    require(BN::source_of(*compiled) == phrase, "the source is kept");
    for (const auto context :
         {BN::OutputContext::Plain, BN::OutputContext::Html, BN::OutputContext::Ansi}) {
        BN::RenderEnv env{.data = *locale,
                          .context = context,
                          .language_tag = "en",
                          .time_zone = "UTC",
                          .now = 1700000000.0};
        (void)accepted([&] { (void)BN::render(*compiled, env, args); });
    }
    return 0;
}
