// Mix-ins that make classes encode as JSON.
//
// Any class with a `Json TO_JSON() const` member converts to Json (and so
// encodes) as what that member returns, wherever it stands in a tree:
//
//   struct Task : Orvane::Hash::JSONable { Task() { fields_["command"] = "restart"; } };
//   Orvane::JSON::Dump(Json{{"task", Task()}});          // {"task":{"command":"restart"}}
//
// Orvane::Hash::JSONable gives a record class (its fields held in one Json
// object) that member; Orvane::Interface::JSON gives a class the codec's
// entry points as members.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.hpp"
#include "files/codec/JSON.hpp"

namespace Orvane {

template <class T>
concept HasTOJSON = requires(const T& object) {
    { object.TO_JSON() } -> std::convertible_to<Json>;
};

namespace Hash {
// A record whose fields are one Json object. TO_JSON returns a copy of the
// fields as a plain object, so the record encodes as a JSON object.
class JSONable {
public:
    Json TO_JSON() const { return fields_; }

protected:
    JSONable() = default;
    ~JSONable() = default;
    Json fields_ = Json::object();
};
}  // namespace Hash

namespace Interface {
// The codec's entry points as members of a class.
class JSON {
public:
    // Canonical text (sorted keys); pretty canonical text.
    std::string to_json(const Json& data) const { return Orvane::JSON::canonical_dump(data); }
    std::string to_json_pretty(const Json& data) const { return Orvane::JSON::pretty_canonical_dump(data); }
    // No text gives null; text that does not decode gives null too.
    Json from_json(const std::optional<std::string_view>& text) const {
        if (!text) return nullptr;
        try {
            return Orvane::JSON::Load(*text);
        } catch (...) {
            return nullptr;
        }
    }
    Json true_value() const { return Orvane::JSON::true_value(); }
    Json false_value() const { return Orvane::JSON::false_value(); }

protected:
    JSON() = default;
    ~JSON() = default;
};
}  // namespace Interface

}  // namespace Orvane

// Conversion into the value tree for every class with TO_JSON.
template <Orvane::HasTOJSON T>
struct nlohmann::adl_serializer<T, void> {
    static void to_json(nlohmann::json& j, const T& object) { j = object.TO_JSON(); }
};
