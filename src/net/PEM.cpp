/*
 * Cuts PEM text with regular expressions and does not decode the base64; the key and certificate
 * tests rest on the label of the first BEGIN line in the text they are given.
 */
#include "net/PEM.hpp"

#include "core/Regex.hpp"

namespace Orvane::PEM {

std::vector<std::string> split(std::string_view text) {
    // The line ends between two blocks, LF or CRLF.
    static const Regex kBetween(R"((?<=-) [\r\n]+ (?=-))", Regex::Extended);
    std::vector<std::string> blocks;
    size_t from = 0;
    // The pattern needs a dash on both sides, so a line end after a BEGIN line or within the
    // base64 body does not match and stays in its block.
    for (const auto& m : kBetween.search_all(text)) {
        blocks.emplace_back(text.substr(from, m.start() - from));
        from = m.end();
    }
    // What follows the last cut is a block too, and a final line end stays in it.
    if (from < text.size()) blocks.emplace_back(text.substr(from));
    return blocks;
}

std::optional<std::string> strip_pem_formatting(std::string_view text) {
    static const Regex kBlock(R"(-+BEGIN[^\n]+-+\s*([^-]+)\s*-+END[^\n]+-+)");
    auto m = kBlock.search(text);
    if (!m) return std::nullopt;
    std::string body;
    for (char c : m->group(1))
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body.push_back(c);
    if (body.empty()) return std::nullopt;
    return body;
}

std::optional<std::string> label(std::string_view block) {
    static const Regex kBegin(R"(-----BEGIN ([A-Z0-9 ]+)-----)");
    auto m = kBegin.search(block);
    if (!m) return std::nullopt;
    return std::string(m->group(1));
}

bool is_private_key(std::string_view block) {
    auto l = label(block);
    return l && (*l == "PRIVATE KEY" || *l == "RSA PRIVATE KEY" || *l == "EC PRIVATE KEY");
}

bool is_certificate(std::string_view block) { return label(block) == "CERTIFICATE"; }

}  // namespace Orvane::PEM
