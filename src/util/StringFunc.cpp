#include "util/StringFunc.hpp"

#include "core/Regex.hpp"

namespace Orvane::StringFunc {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string cut(std::string_view text, const std::string& pattern) {
    Regex re(pattern);
    auto m = re.search(text);
    if (!m) return std::string(text);
    std::string out(text.substr(0, m->start()));
    out += text.substr(m->end());
    return out;
}

}  // namespace

namespace Trim {

std::string ltrim(std::string_view text, std::string_view totrim) {
    return cut(text, "\\A[" + std::string(totrim) + "]+");
}

std::string rtrim(std::string_view text, std::string_view totrim) {
    return cut(text, "[" + std::string(totrim) + "]+\\z");
}

std::string trim(std::string_view text, std::string_view totrim) { return rtrim(ltrim(text, totrim), totrim); }

std::string begintrim(std::string_view text, std::string_view prefix) {
    return std::string(text.starts_with(prefix) ? text.substr(prefix.size()) : text);
}

std::string endtrim(std::string_view text, std::string_view suffix) {
    return std::string(text.ends_with(suffix) ? text.substr(0, text.size() - suffix.size()) : text);
}

std::string ws_trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::string& ws_trim_in_place(std::string& text) {
    text = ws_trim(text);
    return text;
}

std::vector<std::string>& ws_trim_array(std::vector<std::string>& list) {
    for (auto& s : list) ws_trim_in_place(s);
    return list;
}

std::map<std::string, std::string>& ws_trim_hash_values(std::map<std::string, std::string>& map) {
    for (auto& [key, value] : map) ws_trim_in_place(value);
    return map;
}

}  // namespace Trim

namespace Case {

std::string ToUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace Case

}  // namespace Orvane::StringFunc
