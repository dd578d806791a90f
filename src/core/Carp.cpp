#include "core/Carp.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/WriteAll.hpp"
#include "util/Encoder.hpp"
#include "util/TimeLocal.hpp"

namespace Orvane::Carp {
namespace {

struct State {
    bool enabled = false;
    bool busy = false;  // a report or callback is running: warnings are silenced
    bool fatal_done = false;
    int count = 0;
    Callback before_any, before_die, after_die;
};

State& state() {
    static State s;
    return s;
}

void run_silenced(const Callback& cb) {
    if (!cb) return;
    try {
        cb();
    } catch (...) {
        // A failing callback must not turn a report into a second failure.
    }
}

// Writes the stamped line and, where the user should see it, the notice;
// before a warning's notice the first callback runs (a fatal error has run
// it already, before its own).
void report(const std::string& trace, bool ignorable, bool is_fatal) {
    State& s = state();
    ++s.count;
    std::string program = Logger::find_progname();
    write_all_fd(STDERR_FILENO, "[" + Time::Local::localtime2timestamp() + "] " + (program.empty() ? "-" : program) +
                                " [" + std::to_string(::getpid()) + "]: " + trace + "\n");
    OutputFormat f = OUTPUT_FORMAT();
    if (f == OutputFormat::None || f == OutputFormat::Json || ::getenv("ORVANE_PHPENGINE")) return;
    if (ignorable && !VERBOSE()) return;
    if (!is_fatal) run_silenced(s.before_any);
    std::string notice;
    if (f == OutputFormat::Html && SHOW_TRACE()) {
        notice = "<div class=\"orvane-error\" id=\"orvane-error-" + std::to_string(s.count) + "\"><pre>" +
                 Encoder::Tiny::safe_html_encode_str(trace) + "</pre></div>\n";
    } else if (f == OutputFormat::Html) {
        notice = is_fatal ? "<p class=\"orvane-error\">The system encountered an error. Its details are in the error log.</p>\n"
                          : "<p class=\"orvane-warning\">The system logged a warning.</p>\n";
    } else {
        notice = is_fatal ? "The system encountered an error. Its details are in the error log.\n"
                          : "The system logged a warning.\n";
    }
    std::fflush(stdout);
    write_all_fd(STDOUT_FILENO, notice);
}

void terminate_handler() {
    std::exception_ptr error = std::current_exception();
    // An exception that leaves a noexcept function may end the program before
    // anything made it current; while it is still in flight, it is the last
    // one the system threw.
    if (!error && std::uncaught_exceptions() > 0) error = last_thrown();
    fatal(error);
    std::fflush(nullptr);
    std::_Exit(255);
}

}  // namespace

OutputFormat& OUTPUT_FORMAT() {
    static OutputFormat f = OutputFormat::None;
    return f;
}
bool& SHOW_TRACE() {
    static bool on = false;
    return on;
}
bool& VERBOSE() {
    static bool on = false;
    return on;
}

void enable(Callback before_any, Callback before_die, Callback after_die) {
    State& s = state();
    s.before_any = std::move(before_any);
    s.before_die = std::move(before_die);
    s.after_die = std::move(after_die);
    if (!s.enabled) std::set_terminate(terminate_handler);
    s.enabled = true;
}

bool is_enabled() { return state().enabled; }

void warn(std::string_view text) {
    State& s = state();
    if (s.busy) return;
    ErrnoGuard keep;
    s.busy = true;
    try {
        bool ignorable = text.starts_with(IGNORABLE_PREFIX);
        report(safe_longmess(text), ignorable, false);
    } catch (...) {
    }
    s.busy = false;
}

void warn(const Exception& error) {
    std::string text;
    try {
        text = error.to_locale_string();
    } catch (...) {
        text = error.class_name();
    }
    warn(text);
}

void fatal(const std::exception_ptr& error) {
    State& s = state();
    if (s.fatal_done) return;
    s.fatal_done = true;
    ErrnoGuard keep;
    s.busy = true;
    run_silenced(s.before_any);
    run_silenced(s.before_die);
    Callback after = s.after_die;
    std::string text;
    if (!error) {
        text = "The program ended without an error object.";
    } else {
        try {
            std::rethrow_exception(error);
        } catch (const Exception& e) {
            try {
                text = e.to_locale_string();
            } catch (...) {
                text = e.class_name();
            }
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "unknown error";
        }
    }
    try {
        report(safe_longmess(text), false, true);
    } catch (...) {
    }
    run_silenced(after);
    s.busy = false;
}

int error_count() { return state().count; }

}  // namespace Orvane::Carp
