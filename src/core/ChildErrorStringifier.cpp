/*
 * Splits a wait status with bit masks and presents the parts as a sentence text, a short label or
 * an exception. The statuses 0 and -1 are sorted out before any decoding, since -1 has every bit
 * set and would pass for a signal with a core dump. The sentence takes its wording from the
 * subclass hooks where they supply any, the exception takes extra metadata from them, and
 * die_if_error throws whatever to_exception gives.
 */
#include "core/ChildErrorStringifier.hpp"

#include <signal.h>
#include <string.h>

#include "core/Text.hpp"

namespace Orvane {

ChildErrorStringifier::ChildErrorStringifier(int status, std::optional<std::string> program)
    : status_(status), program_(std::move(program)) {}

// Status 512 gives (512 >> 8) & 0xff = 2. Status 9, a plain SIGKILL, gives 0 because the upper
// byte is empty.
std::optional<int> ChildErrorStringifier::error_code() const {
    if (status_ == 0 || status_ == -1) return std::nullopt;
    return (status_ >> 8) & 0xff;
}

std::optional<int> ChildErrorStringifier::signal_code() const {
    if (status_ == 0 || status_ == -1) return std::nullopt;
    return status_ & 127;
}

bool ChildErrorStringifier::dumped_core() const { return status_ != 0 && status_ != -1 && (status_ & 128) != 0; }

std::string ChildErrorStringifier::signal_name() const {
    int sig = signal_code().value_or(0);
    if (sig > 0) {
        // glibc returns the name without its "SIG" and null for real-time signals, which are named
        // by their distance from SIGRTMIN instead.
        if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
        if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    }
    return "UNKNOWN";
}

std::string ChildErrorStringifier::error_name() const {
    int code = error_code().value_or(0);
    if (code == 0) return "UNKNOWN";
    return Errno::get_name_for_errno_number(code).value_or("UNKNOWN");
}

std::optional<std::string> ChildErrorStringifier::autopsy() const {
    if (status_ == 0) return std::nullopt;
    std::vector<LocaleString> phrases;
    // The subclass is asked before the test for -1, so its wording also replaces the start-failure
    // phrase.
    if (auto own = status_phrase_for_autopsy()) {
        phrases.push_back(std::move(*own));
    } else if (status_ == -1) {
        phrases.emplace_back(program_ ? LocaleString("The system could not start “[_1]”.", {*program_})
                                      : LocaleString("The system could not start the subprocess."));
    } else if (int code = *error_code(); code != 0) {
        phrases.emplace_back(program_ ? LocaleString("“[_1]” reported error code “[_2]” when it ended.",
                                                     {*program_, std::to_string(code)})
                                      : LocaleString("The subprocess reported error code “[_1]” when it ended.",
                                                     {std::to_string(code)}));
    } else {
        // Reached only with a status other than 0 and -1, so signal_code() holds a value and can
        // be dereferenced.
        std::string number = std::to_string(*signal_code());
        phrases.emplace_back(program_ ? LocaleString("“[_1]” ended because of the signal “[_2]” ([_3]).",
                                                     {*program_, signal_name(), number})
                                      : LocaleString("The subprocess ended because of the signal “[_1]” ([_2]).",
                                                     {signal_name(), number}));
    }
    if (dumped_core()) phrases.emplace_back("The subprocess dumped its memory to a core file.");
    for (LocaleString& p : additional_phrases_for_autopsy()) phrases.push_back(std::move(p));
    std::vector<std::string> texts;
    for (const LocaleString& p : phrases) texts.push_back(p.to_string());
    return Text::join(texts, " ");
}

std::string ChildErrorStringifier::terse_autopsy() const {
    std::string text;
    if (status_ == -1) return "could not be started";
    // The signal is tested before the exit code. Status 137 is 128 + 9: the label becomes "SIGKILL
    // (9)" and the core flag then adds " (core dumped)".
    if (int sig = signal_code().value_or(0); sig != 0) text = signal_name() + " (" + std::to_string(sig) + ")";
    else if (int code = error_code().value_or(0); code != 0) text = std::to_string(code);
    else text = "OK";
    if (dumped_core()) text += " (core dumped)";
    return text;
}

Exception::Ptr ChildErrorStringifier::to_exception() const {
    if (status_ == 0) return nullptr;
    Json meta = Json::object();
    // The key is present even when no program name was given; its value is then JSON null.
    meta["program"] = program_ ? Json(*program_) : Json();
    Json extra = extra_error_args_for_die_if_error();
    if (status_ == -1) {
        for (auto it = extra.begin(); it != extra.end(); ++it) meta[it.key()] = it.value();
        return Exception::create("ProcessFailed::Error", "The system could not start “[_1]”.",
                                 {program_.value_or("the subprocess")}, std::move(meta));
    }
    std::string type;
    if (int sig = *signal_code(); sig != 0) {
        type = "ProcessFailed::Signal";
        meta["signal_code"] = sig;
    } else if (int code = *error_code(); code != 0) {
        type = "ProcessFailed::Error";
        meta["error_code"] = code;
    } else {
        // Neither a signal nor an exit code is left to report, as for status 128, where only the
        // core flag is set.
        return nullptr;
    }
    // Copied last, so a subclass's key replaces a base key of the same name.
    for (auto it = extra.begin(); it != extra.end(); ++it) meta[it.key()] = it.value();
    return Exception::create(type, std::move(meta));
}

const ChildErrorStringifier& ChildErrorStringifier::die_if_error() const {
    if (auto e = to_exception()) die(e);
    return *this;
}

}  // namespace Orvane
