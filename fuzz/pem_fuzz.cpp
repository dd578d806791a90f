// PEM text: splitting never invents text (every block is part of the
// input), a block's label is on its BEGIN line, and the stripped body holds
// no line end or blank.
#include "FuzzSupport.hpp"
#include "net/PEM.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace PEM = Orvane::PEM;
    const std::string_view text = text_of(data, size);
    for (const auto& block : PEM::split(text)) {
        require(text.find(block) != std::string_view::npos, "a block is part of the input");
        if (const auto label = PEM::label(block)) {
            require(block.find(*label) != std::string::npos, "the label is in the block");
        }
        (void)PEM::is_private_key(block);
        (void)PEM::is_certificate(block);
    }
    if (const auto body = PEM::strip_pem_formatting(text)) {
        require(!body->empty(), "a body is not empty");
        require(body->find_first_of("\r\n \t") == std::string::npos,
                "no line end or blank in a body");
    }
    (void)PEM::label(text);
    return 0;
}
