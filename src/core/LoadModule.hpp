// Loading components by name. Nothing is loaded from a directory at run
// time: every loadable component is compiled in and registered by name with
// a set-up function; loading runs the set-up once per process.
//
//   Orvane::LoadModule::register_module("Orvane::TaskQueue::Plugin::OvServicesTasks", &setup);
//   Orvane::LoadModule::load_module("Orvane::TaskQueue::Plugin::OvServicesTasks");
//     -> throws Orvane::Exception::ModuleLoadError when not registered
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::LoadModule {

// The set-up of a component, given the import list (empty for the default
// set-up). It may throw: the load then fails.
using Setup = std::function<void(const std::vector<std::string>& imports)>;

// Registers a compiled-in component. Registering a name twice replaces the
// set-up (the last registration wins).
void register_module(std::string name, Setup setup);

// Makes the component available and returns its name. Throws on a bad name,
// a bad import list or a failed load (ModuleLoadError).
std::string load_module(std::string_view name, const std::optional<std::vector<std::string>>& imports = std::nullopt);

// Quiet load: nullopt when already loaded or on failure (warns), true on success.
std::optional<bool> lazy_load_module(std::string_view name);

// Loads "Orvane::" + part unless loaded; warns and returns nullopt on failure.
std::optional<bool> loadmodule(std::string_view part);

bool orvane_namespace_module_is_loaded(std::string_view part);
bool module_is_loaded(std::string_view name);
bool is_valid_module_name(std::string_view name);

namespace Utils {
// "A::B::C" -> "A/B/C" + the component suffix; nullopt for an empty name.
std::optional<std::string> module_path(std::string_view name);
// The loader's standard not-found text for this component ("Can't locate ...");
// ModuleLoadError::is_not_found compares against it.
std::string not_found_text(std::string_view name);
}  // namespace Utils

}  // namespace Orvane::LoadModule
