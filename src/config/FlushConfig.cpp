/*
 * Turns a JSON map into line-oriented text and writes it either as a replacement of a path or over
 * an open descriptor. Both flushConfig forms run preconditions and then serialize_or_warn before
 * any byte goes out, so a refused key or value leaves the target as it was. serialize reports a
 * refusal by throwing, and serialize_or_warn turns that into a logged warning and an empty result.
 * The whole text is built in memory first, and no state is kept between calls.
 */
#include "config/FlushConfig.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "files/Write.hpp"

namespace Orvane::Config::FlushConfig {
namespace {

constexpr std::string_view kOrigin = "Orvane::Config::FlushConfig: ";
// The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would end
// before it.
constexpr std::string_view kLineBreakers("\r\n\0", 3);

[[noreturn]] void refuse(const std::string& key, const std::string& what) {
    throw_exception("InvalidParameter", "The configuration key “[_1]” cannot be written: [_2]", {key, what},
                    Json{{"name", key}, {"value", what}});
}

// A key holding the delimiter would come back cut short, since the reader splits at the first one:
// with "=", key "a=b" and value "c" would read as key "a" and value "b=c".
void check_key(const std::string& key, std::string_view delimiter) {
    if (key.empty()) refuse(key, "the key is empty.");
    if (key.find_first_of(kLineBreakers) != std::string::npos) refuse(key, "the key holds a line break or NUL.");
    if (key.find(delimiter) != std::string::npos) refuse(key, "the key holds the delimiter.");
}

void append_line(std::string& out, const std::string& key, std::string_view delimiter, const Json& value) {
    out += key;
    // Null writes the bare key while an empty string writes "key=", so the two stay distinct in
    // the file. LoadConfig keeps a bare key only under allow_undef_values.
    if (!value.is_null()) {
        std::string text = Text::to_text(value);
        if (text.find_first_of(kLineBreakers) != std::string::npos) refuse(key, "the value holds a line break or NUL.");
        out += delimiter;
        out += text;
    }
    out += '\n';
}

bool preconditions(bool has_target, const Json& map, const Options& options) {
    // Tested first, so this request throws even when a missing target or a wrong data type would
    // only earn a warning.
    if (options.no_overwrite)
        throw_exception("Unsupported", "flushConfig cannot keep an existing file (no_overwrite).");
    if (!has_target) {
        Debug::log_warn(std::string(kOrigin) + "No file or handle was given to write to.");
        return false;
    }
    if (!map.is_object()) {
        Debug::log_warn(std::string(kOrigin) + "The data to write is a “" + map.type_name() + "”, not a map.");
        return false;
    }
    return true;
}

std::optional<std::string> serialize_or_warn(const Json& map, std::string_view delimiter,
                                             std::optional<std::string_view> header, const Options& options) {
    try {
        return serialize(map, options.sort, delimiter, header, options.allow_array_values);
    } catch (const Exception& e) {
        Debug::log_warn(std::string(kOrigin) + e.to_string());
        return std::nullopt;
    }
}

}  // namespace

std::string serialize(const Json& map, bool do_sort, std::string_view delimiter,
                      std::optional<std::string_view> header, bool allow_array_values) {
    if (delimiter.empty()) throw_exception("InvalidParameter", Json{{"name", "delimiter"}, {"value", ""}});
    // The reader would take such a delimiter as a pattern and split the
    // lines elsewhere, so the file would not read back as this map.
    if (LoadConfig::delimiter_is_pattern(delimiter))
        throw_exception("InvalidParameter",
                        "The delimiter “[_1]” cannot be written: the reader would take it as a pattern.",
                        {std::string(delimiter)}, Json{{"name", "delimiter"}, {"value", std::string(delimiter)}});
    std::string out;
    if (header) {
        out += *header;
        if (!header->empty() && !header->ends_with('\n')) out += '\n';
    }
    std::vector<std::string> keys;
    for (const auto& [k, v] : map.items()) keys.push_back(k);
    if (do_sort) std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
        check_key(key, delimiter);
        const Json& value = map.at(key);
        if (value.is_array() && allow_array_values) {
            // A null element is written as an empty string, so its line keeps the delimiter:
            // [null, "x"] under "k" with "=" gives "k=" and "k=x". An empty list writes no line at
            // all.
            for (const auto& element : value) append_line(out, key, delimiter, element.is_null() ? Json("") : element);
        } else if (value.is_array() || value.is_object()) {
            refuse(key, std::string("the value is a ") + value.type_name() + ".");
        } else {
            append_line(out, key, delimiter, value);
        }
    }
    return out;
}

bool flushConfig(const std::string& path, const Json& map, std::string_view delimiter,
                 std::optional<std::string_view> header, const Options& options) {
    if (!preconditions(!path.empty(), map, options)) return false;
    auto text = serialize_or_warn(map, delimiter, header, options);
    if (!text) return false;
    mode_t mode = 0644;
    struct stat st;
    // An explicit mode may carry the set-id and sticky bits, but bits taken over from an existing
    // file are cut to 0777, so a file of mode 04755 is rewritten as 0755.
    if (options.perms) mode = *options.perms & 07777;
    else if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
    return FileUtils::Write::overwrite_no_exceptions(path, *text, {.mode = mode});
}

bool flushConfig(int fd, const Json& map, std::string_view delimiter, std::optional<std::string_view> header,
                 const Options& options) {
    if (!preconditions(fd >= 0, map, options)) return false;
    auto text = serialize_or_warn(map, delimiter, header, options);
    if (!text) return false;
    FileUtils::Write::write_fh(fd, *text);
    return true;
}

}  // namespace Orvane::Config::FlushConfig
