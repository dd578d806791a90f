// Turns a child process's wait status into facts, phrases and exceptions.
// The base of the command runner's result objects.
//
//   Orvane::ChildErrorStringifier s(status, "/usr/bin/tar");
//   if (auto text = s.autopsy()) log(*text);   // "“/usr/bin/tar” reported error code “2” when it ended."
//   s.die_if_error();                           // throws ProcessFailed::Error / ::Signal
//
// A status of -1 is what the system reports when the program could not be
// started at all; it is reported as such, never decoded as a signal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/Exception.hpp"

namespace Orvane {

class ChildErrorStringifier {
public:
    // The wait status as waitpid gives it (exit code in bits 8-15,
    // terminating signal in bits 0-6, core flag bit 7), or -1.
    explicit ChildErrorStringifier(int status, std::optional<std::string> program = std::nullopt);
    virtual ~ChildErrorStringifier() = default;
    ChildErrorStringifier(const ChildErrorStringifier&) = default;
    ChildErrorStringifier& operator=(const ChildErrorStringifier&) = default;

    int CHILD_ERROR() const { return status_; }
    // nullopt for status 0 (and -1); else the exit code, 0 when a signal ended the child.
    std::optional<int> error_code() const;
    // nullopt for status 0 (and -1); else the signal number, 0 after a normal exit.
    std::optional<int> signal_code() const;
    bool dumped_core() const;
    // "SIGKILL"; "UNKNOWN" for a number the system has no name for.
    std::string signal_name() const;
    // The errno name of the exit code ("ENOENT" for 2); "UNKNOWN" when there
    // is no exit code or no such name.
    std::string error_name() const;
    // True when the program could not be started (status -1, or marked so
    // by a subclass).
    bool exec_failed() const { return exec_failed_ || status_ == -1; }
    const std::optional<std::string>& program() const { return program_; }
    void set_program(std::string name) { program_ = std::move(name); }

    // The phrases that explain the status, joined; nullopt for status 0.
    std::optional<std::string> autopsy() const;
    // "SIGKILL (9)", "3", "OK" or "could not be started", with
    // " (core dumped)" when a core was dumped.
    std::string terse_autopsy() const;
    // ProcessFailed::Signal {program, signal_code} or ProcessFailed::Error
    // {program, error_code}, plus a subclass's extra metadata; null for status 0.
    virtual Exception::Ptr to_exception() const;
    // Throws to_exception() when there is one.
    const ChildErrorStringifier& die_if_error() const;

protected:
    void set_exec_failed(bool failed) { exec_failed_ = failed; }
    // For a subclass that learns the status after construction.
    void set_child_error(int status) { status_ = status; }
    // The subclass's own wording of the exit or signal phrase that opens
    // the autopsy; nothing: the base's.
    virtual std::optional<LocaleString> status_phrase_for_autopsy() const { return std::nullopt; }
    virtual std::vector<LocaleString> additional_phrases_for_autopsy() const { return {}; }
    virtual Json extra_error_args_for_die_if_error() const { return Json::object(); }

private:
    int status_;
    std::optional<std::string> program_;
    bool exec_failed_ = false;
};

}  // namespace Orvane
