#include "os/Hostname.hpp"

#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "files/LoadFile.hpp"
#include "os/Uname.hpp"
#include "util/StringFunc.hpp"

namespace Orvane::Sys::Hostname {

namespace {

struct State {
    std::optional<std::string> name;
    Fallback fallback;
};

State& state() {
    static State s;
    return s;
}

std::string lower(std::string_view s) { return StringFunc::Case::ToLower(s); }

// The file's first line without its line end and surrounding blanks.
std::optional<std::string> from_file() {
    std::string path = Paths::under(Paths::Root::Etc, "hostname");
    auto text = LoadFile::loadfile(path);
    if (!text) return std::nullopt;
    std::string line = StringFunc::Trim::ws_trim(text->substr(0, text->find('\n')));
    if (line.empty()) return std::nullopt;
    return line;
}

std::optional<std::string> look_up() {
    const auto& node = Uname::get_uname_cached().nodename;
    if (!node.empty() && node.find('.') != std::string::npos) return lower(node);
    if (const auto& fb = state().fallback) {
        try {
            if (auto name = fb(); name && !name->empty()) return lower(*name);
        } catch (...) {
        }
    }
    if (auto name = from_file()) return lower(*name);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> gethostname(bool nocache) {
    State& s = state();
    if (!nocache && s.name) return s.name;
    if (nocache) Uname::clearcache();
    auto name = look_up();
    if (!name) {
        Debug::log_warn("The system could not determine the host name.");
        return std::nullopt;
    }
    s.name = name;
    return name;
}

std::string shorthostname() {
    auto name = gethostname();
    if (!name) return "";
    return name->substr(0, name->find('.'));
}

void set_fallback(Fallback fallback) { state().fallback = std::move(fallback); }

void clearcache() { state().name.reset(); }

}  // namespace Orvane::Sys::Hostname
