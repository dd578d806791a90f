/*
 * Implements the loose-value rules and the split and join helpers without any shared state. Both
 * split overloads end in one template, which cuts at each separator and only afterwards trims
 * empty fields from the end. The Json truth test switches on the stored type and hands strings to
 * the text overload, so both follow one rule.
 */
#include "core/Text.hpp"

namespace Orvane::Text {

bool truthy(std::string_view text) { return !(text.empty() || text == "0"); }

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return truthy(value.get_ref<const std::string&>());
        case Json::value_t::discarded: return false;
        default: return true;
    }
}

namespace {

template <class Sep>
std::vector<std::string> split_impl(std::string_view text, Sep sep, size_t seplen, KeepEmpty keep) {
    // seplen is passed separately because a char separator has no size. With ',' and
    // KeepEmpty::No, "a,,b," is first cut into "a", "", "b", "" and then loses only the last
    // field.
    std::vector<std::string> out;
    if (text.empty()) {
        if (keep == KeepEmpty::Yes) out.emplace_back();
        return out;
    }
    size_t pos = 0;
    while (true) {
        size_t next = text.find(sep, pos);
        if (next == std::string_view::npos) {
            out.emplace_back(text.substr(pos));
            break;
        }
        out.emplace_back(text.substr(pos, next - pos));
        pos = next + seplen;
    }
    if (keep == KeepEmpty::No)
        while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

}  // namespace

std::vector<std::string> split(std::string_view text, char sep, KeepEmpty keep) {
    return split_impl(text, sep, 1, keep);
}

std::vector<std::string> split(std::string_view text, std::string_view sep, KeepEmpty keep) {
    // An empty separator gives one field per byte. It must not reach split_impl, where find would
    // match at pos forever without advancing.
    if (sep.empty()) {
        std::vector<std::string> out;
        for (char c : text) out.emplace_back(1, c);
        return out;
    }
    return split_impl(text, sep, sep.size(), keep);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string to_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "";
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::boolean: return value.get<bool>() ? "1" : "";
        // The replace handler substitutes invalid UTF-8 inside nested strings; the default handler
        // would throw while a message is being built.
        default: return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace Orvane::Text
