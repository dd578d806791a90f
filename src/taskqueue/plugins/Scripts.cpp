/*
 * Turns a program name and an argument list into a finished run: options() describes it, SafeRun
 * runs it, check() throws if it failed, and the caller gets text or a yes or no.
 */
#include "taskqueue/plugins/Scripts.hpp"

#include "config/ConfigFiles.hpp"
#include "core/Text.hpp"

namespace Orvane::TaskProcessors::Scripts {

std::string path(const std::string& name) { return ConfigFiles::server_task_script(name); }

SafeRun::Options options(const std::string& name, std::vector<std::string> args) {
    return {.program = path(name), .args = std::move(args)};
}

void check(const SafeRun::Object& run, bool stderr_captured) {
    Exception::Ptr error = run.to_exception();
    if (!error) return;
    std::string err = stderr_captured ? run.stderr() : std::string();
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    // Trailing newlines and spaces are gone by now, so 1500 remaining bytes lose their first 500
    // and keep the last 1000 behind the ellipsis.
    if (err.size() > kErrorExcerpt) err = "…" + err.substr(err.size() - kErrorExcerpt);
    throw PlainError(get_string(*error) + (err.empty() ? "" : ": " + err));
}

std::string run_or_die(const std::string& name, std::vector<std::string> args) {
    SafeRun::Object run = SafeRun::Object::run(options(name, std::move(args)));
    check(run);
    return run.stdout();
}

bool answers_yes(const std::string& name, std::vector<std::string> args) {
    SafeRun::Object run = SafeRun::Object::run(options(name, std::move(args)));
    // Code 1 means no only if the program started and no signal ended it; code 2, say, goes on to
    // check(), which throws.
    if (!run.exec_failed() && run.signal_code().value_or(0) == 0 && run.error_code() == 1) return false;
    check(run);
    return true;
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    for (auto& line : Text::split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(std::move(line));
    }
    return out;
}

}  // namespace Orvane::TaskProcessors::Scripts
