// The result of a system-tool run with its success checks, for wrappers
// that judge a tool by its output as well as by its status.
//
//   Orvane::Binaries::Cmd::Response r({.stdout = out, .stderr = err, .error = failure,
//                                      .success_pattern = "^Complete!$"});
//   if (!r.has_success().success()) log(r.error());
#pragma once

#include <optional>
#include <string>

namespace Orvane::Binaries::Cmd {

class Response {
public:
    struct Fields {
        std::string stdout;
        std::string stderr;
        // Why the run failed; empty for a run that succeeded.
        std::string error;
        // The output of a good run matches this (Perl syntax, multi-line).
        std::optional<std::string> success_pattern;
        // The output of a run with warnings matches this.
        std::optional<std::string> warning_pattern;
    };

    explicit Response(Fields fields) : f_(std::move(fields)) {}

    // True while no error is set.
    bool success() const { return f_.error.empty(); }
    const std::string& error() const { return f_.error; }
    const std::string& stdout() const { return f_.stdout; }
    const std::string& stderr() const { return f_.stderr; }

    // Standard output; when standard error is not empty, standard output
    // without its last line end, a line end when it is not empty, then
    // standard error.
    std::string output() const;

    // For a successful run whose output does not match the success
    // pattern: the error becomes the output (or a fixed text when there is
    // none).
    Response& has_success();
    // For a successful run whose output matches the warning pattern: the
    // error becomes the output.
    Response& has_no_warnings();

private:
    Fields f_;
};

}  // namespace Orvane::Binaries::Cmd
