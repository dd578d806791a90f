#include "os/CmdResponse.hpp"

#include "core/Regex.hpp"

namespace Orvane::Binaries::Cmd {

std::string Response::output() const {
    if (f_.stderr.empty()) return f_.stdout;
    std::string out = f_.stdout;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty()) out += '\n';
    return out + f_.stderr;
}

Response& Response::has_success() {
    if (!success() || !f_.success_pattern) return *this;
    std::string out = output();
    if (!Regex(*f_.success_pattern, Regex::Multiline).matches(out))
        f_.error = out.empty() ? "The command gave no output where its success message was expected." : out;
    return *this;
}

Response& Response::has_no_warnings() {
    if (!success() || !f_.warning_pattern) return *this;
    std::string out = output();
    if (Regex(*f_.warning_pattern, Regex::Multiline).matches(out)) f_.error = out;
    return *this;
}

}  // namespace Orvane::Binaries::Cmd
