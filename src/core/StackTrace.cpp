/*
 * Turns the current call stack into loggable text and hides secret values in traces and in JSON
 * metadata. safe_longmess drives the trace path: capture collects addresses, symbolize renders
 * them line by line through pretty_frame, and sanitize_longmess masks by examining the finished
 * text. The metadata path is separate: mask_sensitive walks a Json value and asks is_sensitive_key
 * about the keys it meets. Both paths splice the same key list into their patterns as regex
 * alternatives, so a key added there takes effect in both.
 */
#include "core/StackTrace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "core/Regex.hpp"
#include "core/Text.hpp"

namespace Orvane::StackTrace {

std::vector<void*> capture(size_t max_frames) {
    std::vector<void*> frames(max_frames);
    int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    frames.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return frames;
}

namespace {

// "binary(mangled+0x1c) [0x...]" -> "demangled(...) [binary+0x1c]"
std::string pretty_frame(const char* raw) {
    std::string line(raw);
    size_t open = line.find('(');
    size_t plus = line.find('+', open == std::string::npos ? 0 : open);
    // An address without a symbol, such as "binary(+0x1c) [0x...]", has its plus right after the
    // bracket and is returned unchanged.
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
    std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    // A name that does not demangle, such as the C symbol main, is kept: "binary(main+0x1c)
    // [0x...]" gives "main [binary+0x1c]".
    std::string fn = (status == 0 && name) ? name.get() : mangled;
    return fn + " [" + line.substr(0, open) + line.substr(plus, line.find(')', plus) - plus) + "]";
}

}  // namespace

std::string symbolize(const std::vector<void*>& frames, size_t skip) {
    if (frames.size() <= skip) return {};
    // backtrace_symbols returns one malloc'd block that also holds the strings, so only the array
    // is freed, never its entries.
    std::unique_ptr<char*, decltype(&std::free)> syms(
        ::backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
    std::string out;
    if (!syms) return out;
    for (size_t i = skip; i < frames.size(); ++i) {
        out += "  at ";
        out += pretty_frame(syms.get()[i]);
        out += '\n';
    }
    return out;
}

namespace {
// Keys whose values are secrets: in frame arguments (quoted) and in metadata.
constexpr const char* kSensitiveKeys = "pass|password|passwd|pw|secret|token|api_token|key|private_key";
}  // namespace

bool is_sensitive_key(std::string_view key) {
    // Anchored at both ends, so "Token" matches but "token_id" does not.
    static const Regex kKey(std::string(R"(\A(?:)") + kSensitiveKeys + R"()\z)", Regex::Caseless);
    return kKey.matches(key);
}

Json mask_sensitive(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        // A sensitive key hides its whole value, even a nested map or list; other values are
        // descended into.
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = is_sensitive_key(it.key()) ? Json(std::string(kMask)) : mask_sensitive(it.value());
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& v : value) out.push_back(mask_sensitive(v));
        return out;
    }
    return value;
}

std::string sanitize_longmess(std::string_view trace) {
    // Frames whose arguments may hold secrets.
    static const Regex kSensitiveKey(std::string(R"(['"](?:)") + kSensitiveKeys + R"()['"])");
    static const Regex kFrame(R"(^[ \t]*(?:at )?([^\(]+)\()");
    // Whole function names: everything in the authentication namespaces, and
    // the password functions wherever they are.
    static const Regex kSensitiveFunction(
        R"(\A(?:Orvane::(?:Auth|Password|Crypt)::\S+|(?:\S+::)?(?:set_password|check_password|verify_password|crypt|login|authenticate))\z)");
    std::string out;
    // Empty fields are kept so that blank lines survive; the one newline too many is removed after
    // the loop.
    for (const std::string& line : Text::split(trace, '\n', Text::KeepEmpty::Yes)) {
        bool mask = kSensitiveKey.matches(line);
        if (!mask) {
            if (auto m = kFrame.search(line)) mask = kSensitiveFunction.matches(m->group(1));
        }
        if (mask) {
            // Masking runs from the first opening to the last closing bracket, which covers nested
            // ones: "f(g(1), 2) [x]" becomes "f(__MASKED__) [x]".
            size_t open = line.find('(');
            size_t close = line.rfind(')');
            if (open != std::string::npos && close != std::string::npos && close > open)
                out += line.substr(0, open + 1) + std::string(kMask) + line.substr(close);
            else
                out += line;
        } else {
            out += line;
        }
        out += '\n';
    }
    if (!out.empty()) out.pop_back();
    return out;
}

std::string safe_longmess(std::string_view text) {
    std::string out(text);
    out += '\n';
    // The skip of 1 drops the innermost address, normally the frame of capture itself.
    out += sanitize_longmess(symbolize(capture(), 1));
    return out;
}

}  // namespace Orvane::StackTrace
