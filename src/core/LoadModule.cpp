#include "core/LoadModule.hpp"

#include <cstdio>
#include <map>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Regex.hpp"

namespace Orvane::LoadModule {
namespace {

constexpr std::string_view kSuffix = ".pm";

struct Registry {
    std::map<std::string, Setup, std::less<>> setups;
    // The loaded-components table, keyed by relative path.
    std::map<std::string, bool, std::less<>> loaded;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Turns the old apostrophe separator into "::".
std::string canonical(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\'') out += "::";
        else out += c;
    }
    return out;
}

void logger_warn(const std::string& text) {
    ErrnoGuard keep;
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

void register_module(std::string name, Setup setup) { registry().setups[canonical(name)] = std::move(setup); }

bool is_valid_module_name(std::string_view name) {
    static const Regex kName(R"(\A[A-Za-z_]\w*(?:(?:'|::)\w+)*\z)");
    return !name.empty() && kName.matches(name);
}

namespace Utils {
std::optional<std::string> module_path(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::string path;
    std::string c = canonical(name);
    for (size_t i = 0; i < c.size(); ++i) {
        if (c.compare(i, 2, "::") == 0) {
            path += '/';
            ++i;
        } else {
            path += c[i];
        }
    }
    if (!path.ends_with(kSuffix)) path += kSuffix;
    return path;
}

std::string not_found_text(std::string_view name) {
    return "Can't locate " + module_path(name).value_or("") + " in the compiled-in components";
}
}  // namespace Utils

bool module_is_loaded(std::string_view name) {
    auto path = Utils::module_path(name);
    if (!path) return false;
    auto it = registry().loaded.find(*path);
    return it != registry().loaded.end() && it->second;
}

std::string load_module(std::string_view name, const std::optional<std::vector<std::string>>& imports) {
    // Names that reach into the loader's own machinery are refused at once.
    if (name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos)
        throw_raw("Orvane::Exception", "Refused to load the module “" + std::string(name) + "”.");
    if (module_is_loaded(name)) return std::string(name);

    ErrnoGuard keep;
    if (!is_valid_module_name(name))
        throw_exception("InvalidParameter", "“[_1]” is not a valid module name.", {std::string(name)});

    std::string c = canonical(name);
    std::string path = *Utils::module_path(c);
    auto it = registry().setups.find(c);
    if (it == registry().setups.end()) {
        throw_exception("ModuleLoadError", Json{{"module", std::string(name)}, {"error", Utils::not_found_text(c)}});
    }
    try {
        it->second(imports.value_or(std::vector<std::string>{}));
    } catch (const std::exception& e) {
        throw_exception("ModuleLoadError", Json{{"module", std::string(name)}, {"error", get_string(e)}});
    }
    registry().loaded[path] = true;
    return std::string(name);
}

std::optional<bool> lazy_load_module(std::string_view name) {
    if (module_is_loaded(name)) return std::nullopt;
    ErrnoGuard keep;
    if (!is_valid_module_name(name)) {
        logger_warn("Invalid module name: " + std::string(name));
        return std::nullopt;
    }
    try {
        load_module(name);
    } catch (const std::exception& e) {
        if (auto p = Utils::module_path(name)) registry().loaded.erase(*p);
        logger_warn("Failed to load the module “" + std::string(name) + "”: " + get_string(e));
        return std::nullopt;
    }
    return true;
}

std::optional<bool> loadmodule(std::string_view part) {
    if (part.empty()) {
        logger_warn("loadmodule: no module given");
        return std::nullopt;
    }
    if (orvane_namespace_module_is_loaded(part)) return true;
    return lazy_load_module("Orvane::" + std::string(part));
}

bool orvane_namespace_module_is_loaded(std::string_view part) {
    return module_is_loaded("Orvane::" + std::string(part));
}

}  // namespace Orvane::LoadModule
