// Human labels for TLS key types ("rsa-2048" → "RSA, 2,048-bit"), and the
// key types offered as an account's default.
//
//   std::string label = Orvane::SSL::KeyTypeLabel::to_label("ecdsa-prime256v1");   // "ECDSA, P-256"
//   for (const auto& [type, label] : Orvane::SSL::DefaultKey::Constants::OPTIONS_AND_LABELS()) ...
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Orvane::SSL {

namespace KeyTypeLabel {
// "<algorithm>-<detail>": the algorithm in capitals, then ", ", then the RSA
// modulus size as a localised "N-bit" or the ECDSA curve's common name.
// InvalidParameter {name "type", value} for a type without "-", an unknown
// algorithm or an unknown curve.
std::string to_label(std::string_view type);
}  // namespace KeyTypeLabel

namespace DefaultKey::Constants {
// The four key types offered as the default key type, in the order shown.
const std::vector<std::string>& OPTIONS();
// The option that means "whatever the system's default is".
inline constexpr std::string_view USER_SYSTEM = "system";
// Each option with its label, in order.
std::vector<std::pair<std::string, std::string>> OPTIONS_AND_LABELS();
// A localised sentence about each option.
std::map<std::string, std::string> KEY_DESCRIPTIONS();
}  // namespace DefaultKey::Constants

}  // namespace Orvane::SSL
