// The free-form value tree of the whole system: JSON, YAML, serialised data,
// task arguments and metadata are all nlohmann::json, whose object keys sort
// bytewise so that every dump is deterministic. Strings hold bytes.
#pragma once

#include <nlohmann/json.hpp>

namespace Orvane {
using Json = nlohmann::json;
}  // namespace Orvane
