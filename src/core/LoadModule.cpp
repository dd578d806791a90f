// Loading compiled-in components by name.
//
// Contents:
//   1. The registries and the loaded-components table
//   2. Names and paths
//   3. load_module and its quiet variants
//   4. Custom components and directory listings
#include "core/LoadModule.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"

namespace Orvane::LoadModule {

// ---------------------------------------------------------------------------
// 1. The registries and the loaded-components table
// ---------------------------------------------------------------------------
namespace {

constexpr std::string_view kSuffix = ".ovm";

// Both setup maps are keyed by the "::" spelling of a name, while the loaded table is keyed by
// path. The table does not say which map a component came from, so a name loaded from one counts
// as loaded for the other too.
struct Registry {
    std::map<std::string, Setup, std::less<>> builtin;
    std::map<std::string, Setup, std::less<>> custom;
    // The loaded-components table, keyed by relative path. Only successful
    // loads add entries.
    std::set<std::string, std::less<>> loaded;
};

Registry& registry() {
    // Built on first use, so a registration made during static initialisation of another source
    // file already finds live maps.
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

// Warnings of the quiet loaders: through the process's logger when one is
// in use, and always on standard error.
void logger_warn(const std::string& text) {
    ErrnoGuard keep;
    // Asking has_logger first matters because Debug::logger() would create the default logger just
    // for this warning. Output 0 keeps the logger off the terminal, since the line below prints
    // there itself.
    if (Debug::has_logger()) {
        try {
            Debug::logger()->logger({.message = text, .level = "warn", .output = 0});
        } catch (...) {
        }
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

// The key is made canonical here and again at lookup, so "Orvane'Text" and "Orvane::Text" meet in
// one entry.
void register_module(std::string name, Setup setup) { registry().builtin[canonical(name)] = std::move(setup); }
void register_custom_module(std::string name, Setup setup) { registry().custom[canonical(name)] = std::move(setup); }

// ---------------------------------------------------------------------------
// 2. Names and paths
// ---------------------------------------------------------------------------
bool is_valid_module_name(std::string_view name) {
    // The \z anchor also refuses a name with a trailing newline. "A'B::C" passes; "1A", "A::" and
    // "A:B" do not.
    static const Regex kName(R"(\A[A-Za-z_]\w*(?:(?:'|::)\w+)*\z)");
    return !name.empty() && kName.matches(name);
}

namespace Utils {
std::string_view component_suffix() { return kSuffix; }

std::optional<std::string> module_path(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::string path;
    std::string c = canonical(name);
    for (size_t i = 0; i < c.size(); ++i) {
        // At the last character compare sees a shorter piece, which cannot match, so no bounds
        // check is needed. For "A::B" the match at index 1 writes "/" and skips the second colon,
        // giving "A/B".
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
    return "The component “" + module_path(name).value_or("") + "” is not compiled into this program";
}

std::string quote_import_list(const std::vector<std::string>& imports) {
    std::string out;
    for (const std::string& item : imports) {
        if (!out.empty()) out += ',';
        out += '\'';
        for (char c : item) {
            if (c == '\\' || c == '\'') out += '\\';
            out += c;
        }
        out += '\'';
    }
    return out;
}
}  // namespace Utils

bool module_is_loaded(std::string_view name) {
    auto path = Utils::module_path(name);
    // An empty name has no path and so counts as not loaded.
    return path && registry().loaded.count(*path) > 0;
}

bool orvane_namespace_module_is_loaded(std::string_view part) {
    return !part.empty() && module_is_loaded("Orvane::" + std::string(part));
}

// ---------------------------------------------------------------------------
// 3. load_module and its quiet variants
// ---------------------------------------------------------------------------
namespace {

// The order in which the two maps are searched. Plain load_module uses BuiltinOnly, so a component
// registered only as custom is reached through Custom::load_module alone.
enum class Search { BuiltinOnly, CustomFirst, BuiltinFirst };

// Expects a canonical name and returns null when no searched map has it. The pointer leads into a
// std::map node, which stays in place when a running set-up registers further components.
const Setup* find_setup(const std::string& name, Search search) {
    auto in = [&](const std::map<std::string, Setup, std::less<>>& table) -> const Setup* {
        auto it = table.find(name);
        return it == table.end() ? nullptr : &it->second;
    };
    switch (search) {
        case Search::BuiltinOnly: return in(registry().builtin);
        case Search::CustomFirst: {
            const Setup* s = in(registry().custom);
            return s ? s : in(registry().builtin);
        }
        case Search::BuiltinFirst: {
            const Setup* s = in(registry().builtin);
            return s ? s : in(registry().custom);
        }
    }
    return nullptr;
}

// The common path of all loaders: check the name, look in the loaded table, find the set-up, run
// it, record the path. It returns the name as the caller spelled it, not the canonical form.
std::string load(std::string_view name, const std::vector<std::string>& imports, Search search) {
    // Names that reach into paths are refused before anything else.
    if (name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos)
        throw_raw("Orvane::Exception", "Refused to load the module “" + std::string(name) + "”.");
    // This comes before the ErrnoGuard and the name pattern, so repeated loads cost one table
    // lookup. The import list is ignored here: a loaded component is not set up again for a
    // different list.
    if (module_is_loaded(name)) return std::string(name);

    ErrnoGuard keep;
    if (!is_valid_module_name(name))
        throw_exception("InvalidParameter", "“[_1]” is not a valid module name.", {std::string(name)});

    std::string c = canonical(name);
    // The dereference relies on the validity check above: a valid name is not empty, and only an
    // empty name has no path.
    std::string path = *Utils::module_path(c);
    const Setup* setup = find_setup(c, search);
    if (!setup)
        throw_exception("ModuleLoadError", Json{{"module", std::string(name)}, {"error", Utils::not_found_text(c)}});
    // Only exceptions derived from std::exception become ModuleLoadError; anything else a set-up
    // throws passes through unchanged. Both ways skip the insert below.
    try {
        (*setup)(imports);
    } catch (const std::exception& e) {
        std::string error = get_string(e);
        if (!imports.empty()) error += " (import list: " + Utils::quote_import_list(imports) + ")";
        throw_exception("ModuleLoadError", Json{{"module", std::string(name)}, {"error", error}});
    }
    // Recorded only after the set-up returns, so during its own set-up a component still counts as
    // not loaded.
    registry().loaded.insert(path);
    return std::string(name);
}

}  // namespace

std::string load_module(std::string_view name, const std::optional<std::vector<std::string>>& imports) {
    return load(name, imports.value_or(std::vector<std::string>{}), Search::BuiltinOnly);
}

std::string load_module(std::string_view name, const Json& import_list) {
    std::vector<std::string> imports;
    // A null list means the same as an empty one, the default set-up.
    if (!import_list.is_null()) {
        bool plain = import_list.is_array();
        // Numbers and booleans pass as well as strings, and are turned into text below; null,
        // arrays and objects are refused. The whole list is checked before any element is
        // converted.
        if (plain)
            for (const Json& item : import_list) plain = plain && !item.is_structured() && !item.is_null();
        if (!plain)
            throw PlainError("load_module(" + std::string(name) + "): the import list must hold only texts: " +
                             import_list.dump(-1, ' ', false, Json::error_handler_t::replace));
        for (const Json& item : import_list) imports.push_back(Text::to_text(item));
    }
    return load(name, imports, Search::BuiltinOnly);
}

std::optional<bool> lazy_load_module(std::string_view name) {
    // Being loaded already gives nullopt, not true, so callers can tell that this call did no
    // work. Failures give nullopt too, but with a warning.
    if (module_is_loaded(name)) return std::nullopt;
    ErrnoGuard keep;
    // Checked here although load checks again: a name with ".." or "/" also fails the pattern, so
    // it ends in this short warning instead of an exception text.
    if (!is_valid_module_name(name)) {
        logger_warn("Invalid module name “" + std::string(name) + "”.");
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
        logger_warn("loadmodule: no module given.");
        return std::nullopt;
    }
    // Needed because lazy_load_module answers nullopt for a loaded component, while this function
    // reports true for it.
    if (orvane_namespace_module_is_loaded(part)) return true;
    return lazy_load_module("Orvane::" + std::string(part));
}

// ---------------------------------------------------------------------------
// 4. Custom components and directory listings
// ---------------------------------------------------------------------------
namespace Custom {

std::string custom_modules_dir() { return Paths::under(Paths::Root::Var, "custom_components"); }

std::string load_module(std::string_view name, bool builtin_first) {
    // The search order matters only for the first load of a name; after that the loaded table
    // answers, whichever map supplied the set-up.
    return load(name, {}, builtin_first ? Search::BuiltinFirst : Search::CustomFirst);
}

std::vector<std::string> list_modules_for_namespace(std::string_view ns) {
    std::string rel;
    std::string c = canonical(ns);
    // The same separator walk as in module_path, but without the suffix, because the result names
    // a directory. An empty namespace lists the custom directory itself.
    for (size_t i = 0; i < c.size(); ++i) {
        if (c.compare(i, 2, "::") == 0) {
            rel += '/';
            ++i;
        } else {
            rel += c[i];
        }
    }
    return Name::get_module_names_from_directory(custom_modules_dir() + "/" + rel);
}

}  // namespace Custom

namespace Name {

std::vector<std::string> get_module_names_from_directory(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());  // glibc opens it close-on-exec
    if (!d) {
        // errno still belongs to opendir here. A missing directory is the normal case of a site
        // without custom components in that namespace.
        if (errno == ENOENT) return names;
        throw_exception("IO::DirectoryOpenError", Json{{"path", dir}, {"error", errno}});
    }
    while (true) {
        // readdir returns null both at the end and on error, and leaves errno alone at the end.
        // Clearing it before each call is what tells the two apart.
        errno = 0;
        struct dirent* ent = ::readdir(d);
        if (!ent) break;
        std::string_view entry(ent->d_name);
        // The strict size test drops an entry named just ".ovm", which would give an empty name.
        // "Foo.ovm" gives "Foo".
        if (entry.size() > kSuffix.size() && entry.ends_with(kSuffix))
            names.emplace_back(entry.substr(0, entry.size() - kSuffix.size()));
    }
    // Saved before closedir can overwrite errno. The error is thrown only after closing, so a
    // failed read does not leak the directory handle.
    int read_error = errno;
    if (::closedir(d) != 0) {
        int close_error = errno;
        Debug::log_warn("The system failed to close the directory “" + dir + "”: " + std::strerror(close_error));
    }
    if (read_error != 0) throw_exception("IO::DirectoryReadError", Json{{"path", dir}, {"error", read_error}});
    return names;
}

}  // namespace Name

}  // namespace Orvane::LoadModule
