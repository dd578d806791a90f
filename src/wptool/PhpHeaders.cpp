/*
 * Collects the comment bodies of a PHP or CSS text and reads "Key: value" lines out of them into a
 * JSON record. The text is cut to the limit, normalised, split by comment_blocks, and each block
 * is then read line by line in parse_fields, which looks the lowered key up in meta_map. parse
 * lays the result over a copy of defaults. The two static tables are built on first use and only
 * read afterwards, so calls share no changing state.
 */
#include "wptool/PhpHeaders.hpp"

#include <cctype>

namespace Orvane::Quillbox::PhpHeaders {

// Keys must be written in lower case, because parse_fields lowers a key before the lookup. "plugin
// name" and "theme name" both fill "name", so a caller reads one field for either kind of file.
const std::map<std::string, std::string>& meta_map() {
    static const std::map<std::string, std::string> map = {
        {"author", "author"},
        {"author uri", "author_uri"},
        {"description", "description"},
        {"domain path", "domain_path"},
        {"license", "license"},
        {"license uri", "license_uri"},
        {"plugin name", "name"},
        {"plugin uri", "plugin_uri"},
        {"requires at least", "requires_at_least"},
        {"requires php", "requires_php"},
        {"status", "status"},
        {"tags", "tags"},
        {"tested up to", "tested_up_to"},
        {"text domain", "text_domain"},
        {"theme name", "name"},
        {"theme uri", "theme_uri"},
        {"update uri", "update_uri"},
        {"version", "version"},
    };
    return map;
}

// Smaller than the set of fields meta_map can fill: "tags", "status" or "theme_uri", for example,
// appear in a parsed record only when the file sets them, so callers must allow for their absence.
const Json& defaults() {
    static const Json d = {
        {"name", ""},        {"version", ""},     {"description", ""},
        {"author", ""},      {"author_uri", ""},  {"license", ""},
        {"text_domain", ""}, {"requires_at_least", ""}, {"requires_php", ""},
    };
    return d;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_left(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return s;
}
std::string_view trim_right(std::string_view s) {
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The text as the scanner reads it: no byte-order mark, LF line ends.
std::string normalised(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF is dropped; a lone CR stays in the text and does not end
        // a line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

}  // namespace

// A small state machine over the text: code, a quoted string (with
// backslash escapes), a block comment, a line comment. Line comments on
// consecutive lines (only blanks between them) make one block, as a
// header written with "//" or "#" reads as one.
std::vector<std::string> comment_blocks(std::string_view input) {
    const std::string text = normalised(input);
    std::vector<std::string> blocks;
    std::string line_block;
    bool in_line_block = false;
    // The flag, not the text, says whether a block is open, so an empty "//" still yields a block.
    // The clear puts the moved-from string back into a known state.
    auto end_line_block = [&] {
        if (in_line_block) blocks.push_back(std::move(line_block));
        line_block.clear();
        in_line_block = false;
    };

    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        char c = text[i];
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            end_line_block();
            std::size_t body = i + 2;
            if (body < n && text[body] == '*' && !(body + 1 < n && text[body + 1] == '/')) ++body;  // "/**"
            std::size_t close = text.find("*/", body);
            if (close == std::string::npos) {
                blocks.emplace_back(text.substr(body));
                break;
            }
            blocks.emplace_back(text.substr(body, close - body));
            i = close + 2;
            continue;
        }
        if ((c == '/' && i + 1 < n && text[i + 1] == '/') || c == '#') {
            std::size_t body = i + (c == '#' ? 1 : 2);
            std::size_t eol = text.find('\n', body);
            std::string_view piece =
                std::string_view(text).substr(body, eol == std::string::npos ? std::string::npos : eol - body);
            if (in_line_block) line_block += '\n';
            line_block += piece;
            in_line_block = true;
            if (eol == std::string::npos) break;
            i = eol + 1;
            // The block goes on only when the next line, after blanks, is
            // another line comment.
            std::size_t next = i;
            while (next < n && (text[next] == ' ' || text[next] == '\t')) ++next;
            bool more = next < n && (text[next] == '#' || (text[next] == '/' && next + 1 < n && text[next + 1] == '/'));
            // A blank line ends the run: "// a", an empty line and "// b" give two blocks, without
            // the empty line one block "a" and "b" joined by LF.
            if (!more) end_line_block();
            else i = next;
            continue;
        }
        if (c == '\'' || c == '"') {
            end_line_block();
            // A backslash skips the character after it, so an escaped quote does not end the
            // string. With no closing quote j runs to or past n, and the outer loop ends.
            std::size_t j = i + 1;
            while (j < n && text[j] != c) j += text[j] == '\\' ? 2 : 1;
            i = j + 1;
            continue;
        }
        if (!is_blank(c)) end_line_block();
        ++i;
    }
    // Needed for a line comment that ends the text without a newline, since the break above leaves
    // its block open.
    end_line_block();
    return blocks;
}

Json parse_fields(std::string_view text, std::size_t limit) {
    Json found = Json::object();
    const auto& map = meta_map();
    // The limit counts raw bytes, before the byte-order mark and CRs are removed.
    for (const std::string& block : comment_blocks(text.substr(0, limit))) {
        std::string_view rest = block;
        for (;;) {
            std::size_t eol = rest.find('\n');
            std::string_view line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);

            // The first colon splits the line, so a value may hold colons itself: "Version: 1:2"
            // gives the value "1:2".
            std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view key = trim_right(line.substr(0, colon));
                std::string_view value = trim_right(trim_left(line.substr(colon + 1)));
                // For " * Plugin Name: Foo" the blanks go first, then the stars, then the blank
                // behind them, leaving "Plugin Name", which is lowered and stored as "name" with
                // the value "Foo".
                key = trim_left(key);
                while (!key.empty() && key.front() == '*') key.remove_prefix(1);
                key = trim_left(key);
                if (!key.empty() && !value.empty()) {
                    std::string lower(key);
                    // The cast to unsigned char is required: std::tolower is undefined for
                    // negative values, which bytes above 127 can be.
                    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    // A later line for the same field replaces the earlier one.
                    if (auto it = map.find(lower); it != map.end()) found[it->second] = std::string(value);
                }
            }
            if (eol == std::string_view::npos) break;
        }
        // Tested only between blocks, so a block is always read to its end. Five distinct fields
        // do not stop the scan, six do.
        if (found.size() > ENOUGH_FIELDS) break;
    }
    return found;
}

Json parse(std::string_view text, std::size_t limit) {
    Json record = defaults();
    // Kept in a named variable because items() refers to the object it iterates over.
    const Json found = parse_fields(text, limit);
    for (auto& [k, v] : found.items()) record[k] = v;
    return record;
}

}  // namespace Orvane::Quillbox::PhpHeaders
