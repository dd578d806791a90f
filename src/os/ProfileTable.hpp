// The data behind Orvane::OS: the registered property names and, per
// profile class, the cells it sets. A property is looked up in the class,
// then in its parents, up to Orvane::OS::Linux.
//
//   const auto* cls = Orvane::OS::Table::find_class("Orvane::OS::Rhel9");
//   auto found = Orvane::OS::Table::resolve(*cls, "packages_required");
//   found->owner->name;   // "Orvane::OS::Rhel9" (a computed cell)
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"

namespace Orvane::OS {
class Profile;
}

namespace Orvane::OS::Table {

// The registered names, sorted bytewise and unique (checked when compiled).
std::span<const std::string_view> property_names();
bool is_property(std::string_view name);

struct ProfileClass;

enum class CellKind {
    Value,     // a fixed value
    Abstract,  // must be supplied by a subclass: asking throws
    Pattern,   // a regular-expression text
    Computed,  // an operation on the profile
};

using Compute = Json (*)(const Profile& self, const ProfileClass& owner);

struct Cell {
    CellKind kind = CellKind::Value;
    Json value;                // Value and Pattern
    Compute compute = nullptr;  // Computed
};

struct ProfileClass {
    std::string name;                     // "Orvane::OS::Rhel9"
    const ProfileClass* parent = nullptr;  // null for Orvane::OS::Linux
    std::map<std::string, Cell, std::less<>> cells;
};

// The profile class of that full name; null when there is none.
const ProfileClass* find_class(std::string_view name);
// Every profile class, root first.
std::vector<const ProfileClass*> classes();

struct Found {
    const Cell* cell;
    const ProfileClass* owner;  // the class that sets it
};
// The cell that answers `property` for `cls`; nullopt when neither it nor a
// parent sets it.
std::optional<Found> resolve(const ProfileClass& cls, std::string_view property);

}  // namespace Orvane::OS::Table
