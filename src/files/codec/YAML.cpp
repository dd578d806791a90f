// YAML reading and writing.
//
// Contents:
//   1. Settings
//   2. Reader: libyaml events to a Json tree, with the node budget
//   3. Files
//   4. Boolean conversion
//   5. Writer
#include "files/codec/YAML.hpp"

#include <fcntl.h>
#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "files/LoadFile.hpp"
#include "files/UniqueFd.hpp"
#include "files/Write.hpp"
#include "util/UTF8Strict.hpp"

namespace Orvane::YAML {

// ---------------------------------------------------------------------------
// 1. Settings
// ---------------------------------------------------------------------------
namespace Syck {
namespace {
Settings g_settings;
std::once_flag g_once;
}  // namespace

void init() {
    std::call_once(g_once, [] {
        g_settings.sort_keys = true;
        g_settings.load_blessed = false;
    });
}

const Settings& settings() { return g_settings; }
}  // namespace Syck

namespace {

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kLocalBinaryTag = "!binary";

// ---- base64, for byte strings that are not text ----
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16 | std::uint32_t(std::uint8_t(in[i + 1])) << 8 |
                          std::uint8_t(in[i + 2]);
        out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
    }
    if (i < in.size()) {
        std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
        if (i + 1 < in.size()) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
        out += {kB64[v >> 18], kB64[(v >> 12) & 63]};
        out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Whitespace (YAML folds long binary scalars) is skipped; anything else
// outside the alphabet is refused.
std::optional<std::string> base64_decode(std::string_view in) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    bool padded = false;
    for (char c : in) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            padded = true;
            continue;
        }
        const char* p = std::strchr(kB64, c);
        if (!p || c == '\0' || padded) return std::nullopt;
        acc = (acc << 6) | std::uint32_t(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// 2. Reader
// ---------------------------------------------------------------------------
struct Parser {
    Parser(std::string_view text) {
        if (!yaml_parser_initialize(&p)) throw Error("YAML load error: the parser could not be set up (out of memory)");
        yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Parser() { yaml_parser_delete(&p); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    yaml_parser_t p;
};

struct Event {
    Event() = default;
    ~Event() {
        if (live) yaml_event_delete(&e);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t e{};
    bool live = false;
};

std::string where(const yaml_mark_t& m) {
    return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

class Builder {
public:
    explicit Builder(const Limits& limits) : limits_(limits) {}

    std::vector<Json> run(std::string_view text) {
        Syck::init();
        Parser parser(text);
        std::vector<Json> docs;
        for (;;) {
            Event ev;
            if (!yaml_parser_parse(&parser.p, &ev.e)) parse_failed(parser.p);
            ev.live = true;
            const yaml_event_t& e = ev.e;
            mark_ = e.start_mark;
            switch (e.type) {
                case YAML_STREAM_END_EVENT: return docs;
                case YAML_DOCUMENT_START_EVENT:
                    anchors_.clear();  // anchors belong to their document
                    root_.reset();
                    break;
                case YAML_DOCUMENT_END_EVENT:
                    docs.push_back(root_ ? std::move(*root_) : Json(nullptr));
                    break;
                case YAML_SCALAR_EVENT: scalar(e); break;
                case YAML_ALIAS_EVENT: alias(reinterpret_cast<const char*>(e.data.alias.anchor)); break;
                case YAML_SEQUENCE_START_EVENT:
                    open(Json::array(), reinterpret_cast<const char*>(e.data.sequence_start.anchor));
                    break;
                case YAML_MAPPING_START_EVENT:
                    open(Json::object(), reinterpret_cast<const char*>(e.data.mapping_start.anchor));
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: close(); break;
                default: break;
            }
        }
    }

private:
    struct Frame {
        Json value;
        std::optional<std::string> anchor;
        std::optional<std::string> key;  // a mapping's key waiting for its value
        std::size_t cost = 1;
    };
    struct Anchored {
        Json value;
        std::size_t cost;
    };

    [[noreturn]] void parse_failed(const yaml_parser_t& p) const {
        std::string msg = "YAML load error: ";
        msg += p.problem ? p.problem : "malformed document";
        msg += " at " + where(p.problem_mark);
        if (p.context) msg += std::string(" (") + p.context + " at " + where(p.context_mark) + ")";
        throw Error(msg);
    }
    [[noreturn]] void fail(const std::string& why) const {
        throw Error("YAML load error: " + why + " at " + where(mark_));
    }

    void charge(std::size_t cost, bool by_alias) {
        total_ += cost;
        if (total_ > limits_.max_nodes)
            fail("the document would build more than " + std::to_string(limits_.max_nodes) + " nodes");
        if (by_alias) {
            alias_total_ += cost;
            if (alias_total_ > limits_.max_alias_nodes)
                fail("aliases would copy more than " + std::to_string(limits_.max_alias_nodes) + " nodes");
        }
    }

    static std::optional<std::string> name(const char* anchor) {
        return anchor ? std::optional<std::string>(anchor) : std::nullopt;
    }

    void scalar(const yaml_event_t& e) {
        const auto& s = e.data.scalar;
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
        std::size_t cost = 1 + text.size() / 64;
        charge(cost, false);
        // Keys are text as written; the null forms apply to values.
        const bool is_key = !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key;
        Json v;
        if (!is_key && !s.tag && s.style == YAML_PLAIN_SCALAR_STYLE && (text.empty() || text == "~")) {
            v = nullptr;
        } else if (tag == kBinaryTag || tag == kLocalBinaryTag) {
            auto bytes = base64_decode(text);
            if (!bytes) fail("a binary scalar is not valid base64");
            v = std::move(*bytes);
        } else {
            v = std::string(text);
        }
        finish(std::move(v), name(reinterpret_cast<const char*>(s.anchor)), cost);
    }

    void alias(const char* anchor) {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end())
            fail(std::string("the alias *") + anchor +
                 " names no anchor defined before it (an anchor cannot be used inside its own node)");
        charge(it->second.cost, true);
        finish(Json(it->second.value), std::nullopt, it->second.cost);
    }

    void open(Json empty, const char* anchor) {
        if (static_cast<int>(stack_.size()) >= limits_.max_depth)
            fail("the data is nested deeper than " + std::to_string(limits_.max_depth) + " levels");
        charge(1, false);
        stack_.push_back(Frame{std::move(empty), name(anchor), std::nullopt, 1});
    }

    void close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        finish(std::move(f.value), std::move(f.anchor), f.cost);
    }

    // A completed node: remember it under its anchor, then place it in its
    // parent (or make it the document).
    void finish(Json v, std::optional<std::string> anchor, std::size_t cost) {
        if (anchor) {
            charge(cost, true);  // the kept copy is memory that aliases can multiply
            anchors_[*anchor] = Anchored{v, cost};
        }
        if (stack_.empty()) {
            root_ = std::move(v);
            return;
        }
        Frame& parent = stack_.back();
        parent.cost += cost;
        if (parent.value.is_array()) {
            parent.value.push_back(std::move(v));
        } else if (!parent.key) {
            if (v.is_null()) parent.key = std::string();  // an alias of a null value
            else if (v.is_string()) parent.key = v.get<std::string>();
            else fail("a mapping key must be a scalar, not a sequence or mapping");
        } else {
            parent.value[std::move(*parent.key)] = std::move(v);
            parent.key.reset();
        }
    }

    const Limits& limits_;
    std::vector<Frame> stack_;
    std::optional<Json> root_;
    std::unordered_map<std::string, Anchored> anchors_;
    std::size_t total_ = 0;
    std::size_t alias_total_ = 0;
    yaml_mark_t mark_{};
};

}  // namespace

std::vector<Json> LoadAll(std::string_view text, const Limits& limits) { return Builder(limits).run(text); }

Json Load(std::string_view text, const Limits& limits) {
    std::vector<Json> docs = LoadAll(text, limits);
    return docs.empty() ? Json(nullptr) : std::move(docs.front());
}

// ---------------------------------------------------------------------------
// 3. Files
// ---------------------------------------------------------------------------
Json LoadFile(const std::filesystem::path& path, std::source_location loc) {
    const std::string caller = std::string(loc.file_name()) + " line " + std::to_string(loc.line());
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        if (err == ENOENT)
            throw PlainError("The YAML file \"" + path.string() + "\" does not exist or is empty (called at " + caller +
                             ")");
        throw PlainError("The YAML file \"" + path.string() + "\" could not be opened: " + std::strerror(err));
    }
    std::string text;
    try {
        ::Orvane::LoadFile::ReadFast::read_all_fast(fd.get(), text);
    } catch (const std::exception& e) {
        throw PlainError("The YAML file \"" + path.string() + "\" could not be read: " + e.what());
    }
    if (text.empty())
        throw PlainError("The YAML file \"" + path.string() + "\" does not exist or is empty (called at " + caller + ")");
    try {
        return Load(text);
    } catch (const Error& e) {
        throw Error(path.string() + ": " + e.what());
    }
}

Json LoadFile(int fd, std::size_t max) {
    std::string text;
    if (max == 0) {
        ::Orvane::LoadFile::ReadFast::read_all_fast(fd, text);
    } else {
        while (text.size() < max)
            if (::Orvane::LoadFile::ReadFast::read_fast(fd, text, max - text.size(), text.size()) == 0) break;
    }
    return Load(text);
}

// ---------------------------------------------------------------------------
// 4. Boolean conversion
// ---------------------------------------------------------------------------
void convert_json_boolean(Json& data) {
    // An explicit stack: the data may be nested deeper than the call stack
    // would like.
    std::vector<Json*> todo{&data};
    while (!todo.empty()) {
        Json* v = todo.back();
        todo.pop_back();
        if (v->is_boolean()) *v = v->get<bool>() ? 1 : 0;
        else if (v->is_structured())
            for (Json& child : *v) todo.push_back(&child);
    }
}

// ---------------------------------------------------------------------------
// 5. Writer
// ---------------------------------------------------------------------------
namespace {

// Decodes the code point at s[i] (valid UTF-8 assumed); sets `len`.
std::uint32_t code_point(std::string_view s, std::size_t i, std::size_t& len) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return len = 1, c;
    std::uint32_t cp;
    if (c < 0xe0) len = 2, cp = c & 0x1f;
    else if (c < 0xf0) len = 3, cp = c & 0x0f;
    else len = 4, cp = c & 0x07;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return cp;
}

// Characters a YAML reader takes as they stand inside quotes: printable
// and not a line break of its own (NEL, LS, PS) nor a byte-order mark.
bool printable(std::uint32_t cp) {
    if (cp >= 0x20 && cp <= 0x7e) return true;
    if (cp < 0xa0) return false;
    if (cp == 0x2028 || cp == 0x2029 || cp == 0xfeff || cp == 0xfffe || cp == 0xffff) return false;
    return !(cp >= 0xd800 && cp <= 0xdfff);
}

bool all_printable(std::string_view s) {
    for (std::size_t i = 0, len = 0; i < s.size(); i += len)
        if (!printable(code_point(s, i, len))) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain text that some reader takes for another type. YAML 1.1 readers
// resolve booleans (y, n, yes, no, on, off, true, false), null, integers in
// bases 2, 8, 10, 16 and 60 (with "_" and, in older readers, "," between
// digits), floats (".5", "9.", "1_000.5", ".inf", ".nan"), dates and times,
// the merge key "<<" and the value key "="; YAML 1.2 readers add "0o17" and
// floats without a dot ("1e3"). Rather than match each of those forms, any
// text that starts like a number, a date or a time (a digit, or a sign or
// a dot before a digit) is quoted, and the words in any case.
bool reads_as_another_type(std::string_view s) {
    static constexpr std::string_view kWords[] = {"y",    "n",     "yes",  "no",    "on",   "off",  "true", "false",
                                                  "null", "~",     "<<",   "=",     ".inf", "+.inf", "-.inf", ".nan"};
    std::string lower(s);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (std::string_view w : kWords)
        if (lower == w) return true;
    if (s.empty() || is_digit(s[0])) return true;
    std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i < s.size() && s[i] == '.') ++i;
    return i > 0 && i < s.size() && is_digit(s[i]);
}

// A plain scalar must not start with an indicator, must not hold ": " or
// " #", must not have space at either end, and must read as this same text
// in every reader.
bool plain_ok(std::string_view s) {
    if (reads_as_another_type(s)) return false;
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
    if (s.starts_with("...")) return false;  // a document end marker
    if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
    return all_printable(s);
}

std::string double_quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
        std::uint32_t cp = code_point(s, i, len);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (printable(cp)) {
            out.append(s.substr(i, len));
        } else if (cp < 0x100) {
            out += {'\\', 'x', kHex[cp >> 4], kHex[cp & 15]};
        } else {
            out += {'\\', 'u', kHex[cp >> 12], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15], kHex[cp & 15]};
        }
    }
    return out + "\"";
}

std::string scalar_text(std::string_view s) {
    if (!UTF8::Strict::is_valid(s)) return "!!binary " + base64_encode(s);
    if (plain_ok(s)) return std::string(s);
    if (all_printable(s)) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    return double_quoted(s);
}

// YAML 1.1 readers take a number for a float only with a dot in it and a
// sign on its exponent: "1e+300" and "5e-324" would read back as text, so
// they become "1.0e+300" and "5.0e-324" (which YAML 1.2 reads as well).
std::string float_text(std::string text) {
    std::size_t e = text.find_first_of("eE");
    std::size_t mantissa_end = e == std::string::npos ? text.size() : e;
    if (text.find('.') == std::string::npos) {
        text.insert(mantissa_end, ".0");
        if (e != std::string::npos) e += 2;
    }
    if (e != std::string::npos && e + 1 < text.size() && text[e + 1] != '+' && text[e + 1] != '-')
        text.insert(e + 1, "+");
    return text;
}

bool is_block(const Json& v) { return v.is_structured() && !v.empty(); }

std::string inline_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return "~";
        case Json::value_t::boolean: return v.get<bool>() ? "1" : "0";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return v.dump();
        case Json::value_t::number_float: {
            double d = v.get<double>();
            if (std::isnan(d)) return ".nan";
            if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
            return float_text(v.dump());
        }
        case Json::value_t::string: return scalar_text(v.get_ref<const std::string&>());
        case Json::value_t::binary: {
            const auto& b = v.get_binary();
            return "!!binary " + base64_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        }
        case Json::value_t::array: return "[]";
        case Json::value_t::object: return "{}";
    }
    return "~";
}

// libyaml reads a key written in the short "key: value" form only when it
// spans at most 1024 characters; longer keys take the explicit "? key" form.
constexpr std::size_t kSimpleKeyMax = 1000;

void block(std::string& out, const Json& v, std::size_t indent);

// The value after "key:" or "-": on the same line, or as a block below.
void entry(std::string& out, const Json& v, std::size_t indent) {
    if (is_block(v)) {
        out += '\n';
        block(out, v, indent + 2);
    } else {
        out += ' ';
        out += inline_value(v);
        out += '\n';
    }
}

void block(std::string& out, const Json& v, std::size_t indent) {
    const std::string pad(indent, ' ');
    if (v.is_object()) {
        for (const auto& [k, e] : v.items()) {
            std::string key = scalar_text(k);
            if (key.size() <= kSimpleKeyMax) {
                out += pad + key + ":";
            } else {
                out += pad + "? " + key + "\n" + pad + ":";
            }
            entry(out, e, indent);
        }
        return;
    }
    for (const Json& e : v) {
        if (is_block(e)) {
            // The compact form: the item's first line follows the dash.
            std::string inner;
            block(inner, e, indent + 2);
            out += pad + "- ";
            out.append(inner, indent + 2);
        } else {
            out += pad + "-";
            entry(out, e, indent);
        }
    }
}

}  // namespace

std::string dump_documents(std::span<const Json* const> documents) {
    Syck::init();
    std::string out;
    for (const Json* d : documents) {
        if (is_block(*d)) {
            out += "---\n";
            block(out, *d, 0);
        } else {
            out += "--- " + inline_value(*d) + "\n";
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Files written
// ---------------------------------------------------------------------------
void DumpFile(const std::string& path, std::span<const Json> documents) {
    std::vector<const Json*> docs;
    for (const Json& d : documents) docs.push_back(&d);
    FileUtils::Write::dump_file(path, dump_documents(docs));
}

}  // namespace Orvane::YAML
