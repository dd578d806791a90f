#include "accounts/UIStatus.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "files/codec/JSON.hpp"
#include "util/Encoder.hpp"
#include "util/MagicRevision.hpp"

namespace Overdesk::UI {

namespace {

constexpr std::string_view kScriptOpen = "<script>if (window.setStatusLine) setStatusLine(";
constexpr std::string_view kScriptClose = ");</script>\n";
constexpr std::string_view kClearScript = "<script>if (window.clearStatusLine) clearStatusLine();</script>\n";

bool printing() { return state().method == METHOD_PRINT; }
bool scripts_suppressed() { return state().method == METHOD_HIDE; }

// Written at once, so that the browser or terminal shows the line while
// the operation runs.
void emit(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n' || text[i] == '\r') out += NEWLINE_REPLACEMENT;
        else out += text[i];
    }
    return out;
}

std::string json_text(const std::string& text) {
    try {
        return Orvane::JSON::SafeDump(Orvane::Json(text));
    } catch (const std::exception&) {
        return "\"\"";  // text that is no valid UTF-8 is not mirrored
    }
}

std::string print_or_return(std::string line) {
    if (printing()) emit(line);
    return line;
}

std::string close_block(std::string_view word, std::string_view icon) {
    State& s = state();
    bool nested = s.status_block_depth > 1;
    if (s.status_block_depth > 0) --s.status_block_depth;
    if (!html_mode()) return print_or_return((nested ? std::string(INDENT) : std::string()) + std::string(word) + "\n");
    std::string src = Orvane::Encoder::Tiny::safe_html_encode_str(Orvane::MagicRevision::calculate_magic_url(icon));
    return print_or_return(" <img class=\"statusicon\" src=\"" + src + "\" alt=\"\" /> " + std::string(word) +
                           "</div>\n");
}

}  // namespace

State& state() {
    static State s;
    return s;
}

bool html_mode() {
    if (state().nohtml || ::isatty(STDOUT_FILENO)) return false;
    const char* gw = std::getenv("GATEWAY_INTERFACE");
    return gw && std::string_view(gw).find("CGI") != std::string_view::npos;
}

std::string setstatus(std::string_view raw) {
    State& s = state();
    std::string text = one_line(raw);
    ++s.status_block_depth;
    bool nested = s.status_block_depth > 1;
    if (!html_mode())
        return print_or_return((nested ? std::string(INDENT) : std::string()) + text + std::string(PLAIN_ENDING) + "\n");
    if (!scripts_suppressed()) emit(std::string(kScriptOpen) + json_text(text) + std::string(kScriptClose));
    std::string line = nested ? "<div class=\"statusline\" style=\"margin-left: 2em\">" : "<div class=\"statusline\">";
    line += Orvane::Encoder::Tiny::safe_html_encode_str(text);
    line += PLAIN_ENDING;
    return print_or_return(std::move(line));
}

std::string setstatusdone() { return close_block(DONE_WORD, DONE_ICON); }
std::string setstatuserror() { return close_block(ERROR_WORD, ERROR_ICON); }

void clearstatus() {
    if (html_mode() && !scripts_suppressed()) emit(kClearScript);
}

}  // namespace Overdesk::UI
