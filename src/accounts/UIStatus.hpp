// Progress lines for long administrative operations: "Rebuilding the maps
// ..." then "Done", as plain text on a terminal or, under the web server,
// as HTML with a script that mirrors the line in the page's status bar.
//
//   Overdesk::UI::setstatus("Rebuilding the maps");
//   ... work ...
//   Overdesk::UI::setstatusdone();
//
// HTML is used unless `nohtml` is set, standard output is a terminal, or
// GATEWAY_INTERFACE is missing or does not hold "CGI". The status text is
// always shown as text: in HTML it is escaped.
#pragma once

#include <string>
#include <string_view>

namespace Overdesk::UI {

// `method`: METHOD_PRINT prints every line; METHOD_HIDE returns the lines
// and prints no scripts; any other value returns the lines (scripts are
// still printed).
inline constexpr std::string_view METHOD_PRINT = "print";
inline constexpr std::string_view METHOD_HIDE = "hide";
inline constexpr std::string_view NEWLINE_REPLACEMENT = " ";
inline constexpr std::string_view PLAIN_ENDING = " ...";
inline constexpr std::string_view DONE_WORD = "Done";
inline constexpr std::string_view ERROR_WORD = "Error";
inline constexpr std::string_view INDENT = "  ";
// The icons' addresses, made cache-proof with Orvane::MagicRevision.
inline constexpr std::string_view DONE_ICON = "/images/status-done.png";
inline constexpr std::string_view ERROR_ICON = "/images/status-error.png";

struct State {
    std::string method = std::string(METHOD_PRINT);
    bool nohtml = false;
    int status_block_depth = 0;
};
// The process's UI state.
State& state();

// True when the lines are HTML (see above).
bool html_mode();

// Opens a status block. Returns the status line (printed too when
// `method` is METHOD_PRINT).
std::string setstatus(std::string_view text);
// Close the innermost block with the done or error word.
std::string setstatusdone();
std::string setstatuserror();
// In HTML, unless METHOD_HIDE, prints the script that clears the status bar.
void clearstatus();

}  // namespace Overdesk::UI
