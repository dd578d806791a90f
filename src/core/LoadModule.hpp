// Loading components by name. Nothing is loaded from a directory at run
// time: every loadable component is compiled in and registered by name with
// a set-up function; loading runs the set-up once per process and records
// the component in the loaded-components table.
//
// Site-specific (custom) components are compiled in too, registered with
// register_custom_module; Custom::load_module prefers them over the built-in
// ones of the same name (or the other way round with builtin_first).
//
//   Orvane::LoadModule::register_module("Orvane::TaskProcessors::OvServicesTasks", &setup);
//   Orvane::LoadModule::load_module("Orvane::TaskProcessors::OvServicesTasks");
//     -> throws Orvane::Exception::ModuleLoadError when not registered
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"

namespace Orvane::LoadModule {

// The set-up of a component, given the import list (empty for the default
// set-up). It may throw: the load then fails and the component stays
// unloaded, so that a later load tries again.
using Setup = std::function<void(const std::vector<std::string>& imports)>;

// Registers a compiled-in component. Registering a name twice replaces the
// set-up (the last registration wins).
void register_module(std::string name, Setup setup);
// Registers a site-specific component (see Custom::load_module).
void register_custom_module(std::string name, Setup setup);

// Makes the component available and returns its name. An already loaded
// component returns at once with errno untouched. Throws a raw base
// exception for a name holding ".." or "/", InvalidParameter for an invalid
// name, and ModuleLoadError {module, error} when it is not registered or its
// set-up fails. errno is preserved.
std::string load_module(std::string_view name, const std::optional<std::vector<std::string>>& imports = std::nullopt);
// The same with an import list that arrives as data: every element must be
// a text (anything else is refused with a PlainError naming the list).
std::string load_module(std::string_view name, const Json& import_list);

// Quiet load: nullopt when already loaded, for an invalid name or on failure
// (these two warn), true on success. A failed load leaves no entry behind,
// so the next call tries again.
std::optional<bool> lazy_load_module(std::string_view name);

// Loads "Orvane::" + part unless loaded; warns and returns nullopt for an
// empty or invalid part or a failed load; true on success or when loaded.
std::optional<bool> loadmodule(std::string_view part);

bool orvane_namespace_module_is_loaded(std::string_view part);
bool module_is_loaded(std::string_view name);
// "\A[A-Za-z_]\w*(?:(?:'|::)\w+)*\z"; "'" is the old separator.
bool is_valid_module_name(std::string_view name);

namespace Custom {
// The directory of site-specific components.
std::string custom_modules_dir();
// As LoadModule::load_module, with the custom components searched first
// (last when builtin_first).
std::string load_module(std::string_view name, bool builtin_first = false);
// The names of the entries of the custom directory directly below the
// namespace ("Orvane::Notify::Provider" -> <dir>/Orvane/Notify/Provider).
std::vector<std::string> list_modules_for_namespace(std::string_view ns);
}  // namespace Custom

namespace Name {
// The entries of `dir` longer than the component suffix and ending in it,
// with the suffix removed, in directory order. A missing directory gives an
// empty list; IO::DirectoryOpenError / IO::DirectoryReadError {path, error}
// when it cannot be opened or read; a failing close only warns.
std::vector<std::string> get_module_names_from_directory(const std::string& dir);
}  // namespace Name

namespace Utils {
// The file suffix of a component (".ovm").
std::string_view component_suffix();
// "A::B::C" -> "A/B/C.ovm" (no second suffix); nullopt for an empty name.
std::optional<std::string> module_path(std::string_view name);
// The loader's standard not-found text for this component;
// ModuleLoadError::is_not_found compares against it.
std::string not_found_text(std::string_view name);
// 'a','b\'c': every element in single quotes, with a backslash before
// every backslash and single quote, joined with commas.
std::string quote_import_list(const std::vector<std::string>& imports);
}  // namespace Utils

}  // namespace Orvane::LoadModule
