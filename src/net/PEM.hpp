// PEM text: bundles split into their blocks, a block's label and base64 body.
// Line ends may be LF or CRLF.
//
//   auto blocks = Orvane::PEM::split(bundle);     // key, certificate, CA...
//   Orvane::PEM::label(blocks[0]);                 // "PRIVATE KEY"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::PEM {

// The blocks of concatenated PEM text, split at every run of line ends
// between the end line of one block and the begin line of the next.
std::vector<std::string> split(std::string_view text);

// The base64 body of the first block without its line ends and blanks;
// nullopt when there is no block or its body is empty.
std::optional<std::string> strip_pem_formatting(std::string_view text);

// The label of the block's BEGIN line ("CERTIFICATE"); nullopt for none.
std::optional<std::string> label(std::string_view block);

// Labels of private keys ("PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY").
bool is_private_key(std::string_view block);
bool is_certificate(std::string_view block);

}  // namespace Orvane::PEM
