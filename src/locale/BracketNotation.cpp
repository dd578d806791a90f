// Contents
//   1. The compiled form
//   2. Errors and excerpts
//   3. The compiler
//   4. Values, references and the call of a method
//   5. The renderer
//   6. The methods (BracketMethods.cpp holds their bodies)
#include "locale/BracketNotation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "locale/BracketMethods.hpp"
#include "util/Encoder.hpp"

namespace Orvane {

namespace {
// Runs during static initialisation. The comma expression discards the result of register_type and
// yields true, so the constant exists just to trigger the registration, under the same type name
// that compile_error and method_failed throw with.
const bool kErrorRegistered = (Exception::register_type("Locale::BracketNotation", "Orvane::Exception",
                                                        [] { return ExceptionAccess::make<BracketNotationError>(); }),
                               true);
}  // namespace

namespace BracketNotation {

// ---------------------------------------------------------------------------
// 1. The compiled form
// ---------------------------------------------------------------------------

class CompiledPhrase {
public:
    // Kept beside the nodes because rendering still needs it: “_0” resolves to it, and render
    // errors quote it.
    std::string source;
    std::vector<detail::Node> nodes;
    // A copy, so it can outlive the policy object given to compile(). Call::allowed reads it at
    // render time.
    MethodPolicy policy;  // for method names that arrive as arguments
};

const std::string& source_of(const CompiledPhrase& phrase) { return phrase.source; }

// A comma isn't in the set because it has a meaning just inside a group. “~” is, even without
// brackets: “a~~b” has to be compiled to come out as “a~b”.
bool needs_compiling(std::string_view phrase) { return phrase.find_first_of("[]~") != std::string_view::npos; }

// ---------------------------------------------------------------------------
// 2. Errors and excerpts
// ---------------------------------------------------------------------------

namespace {

constexpr size_t kPhraseShown = 120;
constexpr size_t kExcerptSide = 30;

// UTF-8 continuation bytes have the bit pattern 10xxxxxx, so masking the top two bits separates
// them from ASCII and lead bytes.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Moves `pos` back to the start of the UTF-8 character it falls in.
size_t char_start(std::string_view s, size_t pos) {
    while (pos > 0 && pos < s.size() && is_continuation(static_cast<unsigned char>(s[pos]))) --pos;
    return pos;
}

// Counts the bytes that begin a character. The caret line needs characters, not bytes, to line up
// under text with multi-byte characters.
size_t code_points(std::string_view s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

// Each replaced byte becomes exactly one space, so the length and the column computed from the
// unflattened phrase still match the printed line, and the excerpt stays on one line.
std::string flatten_space(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return out;
}

}  // namespace

// The limit is in bytes and excludes the ellipsis. When byte 120 falls inside a character, the cut
// moves back to that character's start, so no partial UTF-8 sequence reaches the message or the
// metadata.
std::string detail::bounded_phrase(std::string_view phrase) {
    if (phrase.size() <= kPhraseShown) return std::string(phrase);
    return std::string(phrase.substr(0, char_start(phrase, kPhraseShown))) + "…";
}

namespace {

// "  …xt [_1 more…" and a caret under the byte at `offset`.
std::string excerpt_with_caret(std::string_view phrase, size_t offset) {
    // Both ends are moved back to character starts. For offset 50 in a 200-byte ASCII phrase,
    // `from` is 20 and `to` is 80, with an ellipsis on both sides.
    size_t from = offset > kExcerptSide ? char_start(phrase, offset - kExcerptSide) : 0;
    size_t to = std::min(phrase.size(), offset + kExcerptSide);
    to = char_start(phrase, to);
    std::string head = from > 0 ? "…" : "";
    std::string line = "  " + head + flatten_space(phrase.substr(from, to - from)) + (to < phrase.size() ? "…" : "");
    // The column counts the two-space indent, the leading ellipsis if present (one character,
    // though three bytes) and the characters before the offset. In the ASCII case with offset 50
    // and `from` 20 that is 2 + 1 + 30 = 33 spaces before the caret.
    size_t column = 2 + code_points(head) + code_points(phrase.substr(from, offset - from));
    return line + "\n" + std::string(column, ' ') + "^";
}

}  // namespace

[[noreturn]] void detail::compile_error(std::string_view phrase, size_t offset, std::string_view reason) {
    Json meta = {{"phrase", bounded_phrase(phrase)}, {"offset", offset}};
    throw_raw("Locale::BracketNotation",
              fmt::format("The phrase “{}” does not compile: {} at offset {}:\n{}", bounded_phrase(phrase), reason, offset,
                          excerpt_with_caret(phrase, offset)),
              std::move(meta));
}

// ---------------------------------------------------------------------------
// 3. The compiler
// ---------------------------------------------------------------------------

const std::set<std::string>& denied_methods() {
    static const std::set<std::string> denied = {
        "maketext", "makevar",   "makethis_base", "lextext",   "get_handle", "get_non_singleton_handle",
        "new",      "init",      "fail_with",     "encoding",  "lexicon",    "whitelist",
        "blacklist", "language_tag", "get_language_tag", "failure_handler_auto",
    };
    return denied;
}

const std::set<std::string>& method_names() {
    // Built from the method table on first use and then shared, so a method added to the table
    // appears here and in default_allow_list() without a second list to maintain.
    static const std::set<std::string> names = [] {
        std::set<std::string> out;
        for (const auto& [name, _] : detail::methods()) out.insert(name);
        return out;
    }();
    return names;
}

const std::set<std::string>& default_allow_list() { return method_names(); }

bool is_allowed(std::string_view method, const MethodPolicy& policy) {
    // Names with a leading underscore are the handle's internals.
    if (method.empty() || method.front() == '_' || denied_methods().count(std::string(method))) return false;
    // The deny-list has already been applied, so an allow-list can't bring a denied name back.
    // Without an allow-list this returns true even for names that don't exist; check_method tests
    // existence separately.
    return !policy.allow_list || policy.allow_list->count(std::string(method));
}

namespace {

using detail::ArgSpec;
using detail::Node;
using detail::Piece;
using detail::Ref;

// One comma-separated part of a group: its characters with escapes resolved,
// and which of them were escaped (those never start a reference).
struct RawPart {
    std::string text;
    // Runs parallel to `text`, one flag per byte. Both must grow together, since reference_at
    // indexes them with the same position.
    std::vector<bool> escaped;
    // Byte offset in the phrase of the part's first character. For later parts, offset - 1 is the
    // comma before it.
    size_t offset = 0;
};

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A reference starting at `pos` of `part` ("_12", "_-3", "_*"): its length,
// or 0. It must stand alone: no word character right before or after it.
size_t reference_at(const RawPart& part, size_t pos, Ref& ref) {
    const std::string& s = part.text;
    if (s[pos] != '_' || part.escaped[pos]) return 0;
    // Looks at the resolved text, so an escaped word character right before the underscore also
    // prevents a reference.
    if (pos > 0 && is_word(s[pos - 1])) return 0;
    size_t i = pos + 1;
    auto unescaped = [&](size_t k) { return k < s.size() && !part.escaped[k]; };
    if (unescaped(i) && s[i] == '*') {
        ref = {Ref::All, 0};
        ++i;
    } else {
        bool from_end = unescaped(i) && s[i] == '-';
        if (from_end) ++i;
        size_t digits = i;
        while (unescaped(i) && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        // Nine digits is the most that fits an int whatever the digits are, so std::stoi below
        // can't overflow. A longer run is left as literal text rather than reported.
        if (i == digits || i - digits > 9) return 0;
        int n = std::stoi(s.substr(digits, i - digits));
        // Zero means the phrase itself, with or without the minus sign. As a result, Index and
        // FromEnd references have n >= 1, which resolve() relies on when it subtracts.
        if (n == 0) ref = {Ref::Phrase, 0};
        else ref = {from_end ? Ref::FromEnd : Ref::Index, n};
    }
    if (i < s.size() && is_word(s[i])) return 0;
    return i - pos;
}

// Splits a part into alternating literals and references. “file _1 of _2” becomes four pieces:
// “file ”, reference 1, “ of ”, reference 2. An argument that is just “_1” becomes a single
// reference piece, the shape Call::value tests for to pass on the value with its type.
ArgSpec make_arg(const RawPart& part) {
    ArgSpec arg;
    arg.raw = part.text;
    std::string literal;
    for (size_t i = 0; i < part.text.size();) {
        Ref ref;
        if (size_t n = reference_at(part, i, ref)) {
            if (!literal.empty()) arg.pieces.push_back({std::move(literal), std::nullopt});
            literal.clear();
            arg.pieces.push_back({"", ref});
            i += n;
        } else {
            literal += part.text[i++];
        }
    }
    // An empty argument still gets one empty literal piece, so `pieces` is not empty and
    // group_node can look at pieces[0] after checking the argument alone.
    if (!literal.empty() || arg.pieces.empty()) arg.pieces.push_back({std::move(literal), std::nullopt});
    return arg;
}

// The length must match the whole part. “_1 ” with a trailing space is therefore not a reference
// group; it is taken as a method name and rejected for its leading underscore.
std::optional<Ref> whole_reference(const RawPart& part) {
    Ref ref;
    if (!part.text.empty() && reference_at(part, 0, ref) == part.text.size()) return ref;
    return std::nullopt;
}

class Compiler {
public:
    // Holds a view and a reference, so the phrase and the policy must outlive the object.
    // compile() uses it as a temporary within one statement.
    Compiler(std::string_view phrase, const MethodPolicy& policy) : phrase_(phrase), policy_(policy) {}

    std::vector<Node> run() {
        std::string text;
        for (size_t i = 0; i < phrase_.size(); ++i) {
            char c = phrase_[i];
            if (c == '~') {
                if (i + 1 == phrase_.size()) fail(i, "a “~” at the end has nothing to escape");
                // Takes one byte. If a multi-byte character is escaped, its remaining bytes follow
                // as ordinary text, since none of them can equal an ASCII bracket or tilde.
                text += phrase_[++i];
            } else if (c == ']') {
                fail(i, "a “]” closes no group");
            } else if (c == '[') {
                // Pending text is flushed before the group adds its node, because render() outputs
                // nodes in order.
                if (!text.empty()) nodes_.push_back(text_node(std::move(text)));
                text.clear();
                // group() returns the offset of the “]”, and the loop's ++i then steps past it.
                // Otherwise that bracket would be reported as closing no group.
                i = group(i);
            } else {
                text += c;
            }
        }
        if (!text.empty()) nodes_.push_back(text_node(std::move(text)));
        // Moves the member out, so run() can be used once per Compiler.
        return std::move(nodes_);
    }

private:
    [[noreturn]] void fail(size_t offset, std::string_view reason) const { detail::compile_error(phrase_, offset, reason); }

    static Node text_node(std::string text) {
        Node n;
        n.kind = Node::Text;
        n.text = std::move(text);
        return n;
    }

    // Reads the group opened at `open`; returns the offset of its "]".
    size_t group(size_t open) {
        std::vector<RawPart> parts(1);
        parts.back().offset = open + 1;
        size_t i = open + 1;
        for (;; ++i) {
            // Reported at the opening bracket, not at the end of the phrase, so the caret points
            // at the group that needs closing.
            if (i >= phrase_.size()) fail(open, "a “[” is never closed");
            char c = phrase_[i];
            if (c == ']') break;
            if (c == '[') fail(i, "a “[” opens a group inside a group (write “~[” for a literal one)");
            if (c == ',') {
                parts.emplace_back();
                parts.back().offset = i + 1;
                continue;
            }
            bool escaped = false;
            // Comes after the tests for “]”, “[” and “,”, so the character read here skips them
            // and is added as plain text. In “[join,~,,_1]” the first argument is a literal comma.
            if (c == '~') {
                if (i + 1 == phrase_.size()) fail(i, "a “~” at the end has nothing to escape");
                c = phrase_[++i];
                escaped = true;
            }
            parts.back().text += c;
            parts.back().escaped.push_back(escaped);
        }
        nodes_.push_back(group_node(open, parts));
        return i;
    }

    Node group_node(size_t open, const std::vector<RawPart>& parts) {
        Node n;
        n.offset = open;
        if (auto ref = whole_reference(parts[0])) {
            // Points at the comma: in “[_1,x]” parts[1] starts at offset 4, so the error is at 3.
            if (parts.size() > 1) fail(parts[1].offset - 1, fmt::format("the reference “{}” takes no arguments", parts[0].text));
            n.kind = Node::Reference;
            n.ref = *ref;
            return n;
        }
        const std::string& name = parts[0].text;
        // Must precede check_method, which reads name.front().
        if (name.empty()) fail(open, "the group has an empty method name");
        check_method(open, name);
        n.kind = Node::Call;
        n.name = name;
        // Stores a pointer into the method table, so rendering needs no lookup by name.
        // check_method has already established that the entry exists, so at() doesn't throw.
        n.method = &detail::methods().at(name);
        for (size_t k = 1; k < parts.size(); ++k) n.args.push_back(make_arg(parts[k]));
        // "[output,strong,...]" calls output_strong: check it now when the name is written out.
        if (name == "output" && !n.args.empty() && n.args[0].pieces.size() == 1 && !n.args[0].pieces[0].ref) {
            std::string target = "output_" + n.args[0].raw;
            // A target missing from the table is no compile error, since “output” gives the text
            // for an unknown name. A name supplied through a reference isn't known until
            // rendering, which is what the policy copy in the compiled phrase is for.
            if (detail::methods().count(target)) check_method(open, target);
        }
        return n;
    }

    void check_method(size_t open, const std::string& name) const {
        bool known = detail::methods().count(name) > 0;
        if (known && is_allowed(name, policy_)) return;
        // Denied names and names with a leading underscore are reported as not allowed even when
        // the table has no such method; other unknown names are reported as nonexistent.
        if (!known && !denied_methods().count(name) && name.front() != '_')
            fail(open, fmt::format("the method “{}” does not exist", detail::bounded_phrase(name)));
        fail(open, fmt::format("the method “{}” is not allowed", detail::bounded_phrase(name)));
    }

    std::string_view phrase_;
    const MethodPolicy& policy_;
    std::vector<Node> nodes_;
};

}  // namespace

std::shared_ptr<const CompiledPhrase> compile(std::string_view phrase, const MethodPolicy& policy) {
    auto out = std::make_shared<CompiledPhrase>();
    out->source = std::string(phrase);
    out->nodes = Compiler(phrase, policy).run();
    out->policy = policy;
    return out;
}

// ---------------------------------------------------------------------------
// 4. Values, references and the call of a method
// ---------------------------------------------------------------------------

namespace {

void append_text(std::string& out, const Value& value) {
    switch (value.type()) {
        case Json::value_t::string: out += value.get_ref<const std::string&>(); break;
        case Json::value_t::null: break;
        case Json::value_t::boolean: out += value.get<bool>() ? "1" : ""; break;
        case Json::value_t::number_integer: out += fmt::format("{}", value.get<int64_t>()); break;
        case Json::value_t::number_unsigned: out += fmt::format("{}", value.get<uint64_t>()); break;
        case Json::value_t::number_float: out += fmt::format("{}", value.get<double>()); break;
        case Json::value_t::array: {
            bool first = true;
            // Recursive, so nested lists read as one: [[1,2],3] gives “1, 2, 3”. A null item adds
            // no text but keeps its separator.
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_text(out, item);
            }
            break;
        }
        // The replace handler substitutes invalid UTF-8 inside objects; the default handler would
        // throw in the middle of rendering.
        default: out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

const Value& null_value() {
    static const Value null;
    return null;
}

}  // namespace

std::string value_text(const Value& value) {
    std::string out;
    append_text(out, value);
    return out;
}

std::string escape_html(std::string_view text) { return Encoder::Tiny::safe_html_encode_str(text); }

bool is_safe_address(std::string_view address) {
    size_t start = 0;
    while (start < address.size() && static_cast<unsigned char>(address[start]) <= 0x20) ++start;
    std::string scheme;
    // Collects up to the first colon, in lower case, skipping tabs and line breaks wherever they
    // occur, so “ Java\tScript:x” yields “javascript:”. The cap of 16 exceeds the longest scheme
    // compared (11 characters) and keeps long addresses from being copied.
    for (size_t i = start; i < address.size() && scheme.size() < 16; ++i) {
        char c = address[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == ':') break;
    }
    return scheme != "javascript:" && scheme != "data:";
}

// The pointer returned refers to an element of `args`, the shared null or `scratch`, so the caller
// must keep `scratch` alive while using it. With three arguments, “_-1” is args[2] and “_-4” is
// null.
const Value* detail::Call::resolve(const Ref& ref, Value& scratch) const {
    switch (ref.kind) {
        case Ref::Index:
            return static_cast<size_t>(ref.n) <= args.size() ? &args[static_cast<size_t>(ref.n) - 1] : &null_value();
        case Ref::FromEnd:
            return static_cast<size_t>(ref.n) <= args.size() ? &args[args.size() - static_cast<size_t>(ref.n)]
                                                             : &null_value();
        case Ref::All: scratch = Value::array(); for (const auto& a : args) scratch.push_back(a); return &scratch;
        case Ref::Phrase: scratch = phrase.source; return &scratch;
    }
    return &null_value();
}

// Clamped at zero, because an unsigned subtraction would wrap if `shift` exceeded the number of
// arguments.
size_t detail::Call::size() const { return node.args.size() > shift ? node.args.size() - shift : 0; }

Value detail::Call::value(size_t i) const {
    i += shift;
    if (i >= node.args.size()) return nullptr;
    const ArgSpec& arg = node.args[i];
    if (arg.pieces.size() == 1 && arg.pieces[0].ref) {
        Value scratch;
        // Returns a copy, which is needed because the pointer may refer to the local `scratch`.
        return *resolve(*arg.pieces[0].ref, scratch);
    }
    // text() adds `shift` itself, so it is taken off again here.
    return text(i - shift);
}

std::string detail::Call::text(size_t i) const {
    i += shift;
    if (i >= node.args.size()) return "";
    std::string out;
    for (const Piece& p : node.args[i].pieces) {
        if (!p.ref) {
            out += p.text;
            continue;
        }
        Value scratch;
        append_text(out, *resolve(*p.ref, scratch));
    }
    return out;
}

// Returns a reference into the compiled phrase, or to a static empty string past the end, so it
// stays valid as long as the phrase does.
const std::string& detail::Call::raw(size_t i) const {
    static const std::string empty;
    i += shift;
    return i < node.args.size() ? node.args[i].raw : empty;
}

bool detail::Call::allowed(std::string_view method) const { return is_allowed(method, phrase.policy); }

// ---------------------------------------------------------------------------
// 5. The renderer
// ---------------------------------------------------------------------------

namespace {

[[noreturn]] void method_failed(const CompiledPhrase& phrase, const Node& node, const std::string& error) {
    Json meta = {{"phrase", detail::bounded_phrase(phrase.source)}, {"offset", node.offset}, {"method", node.name}};
    throw_raw("Locale::BracketNotation",
              fmt::format("The phrase “{}” failed in its method “{}” at offset {}: {}", detail::bounded_phrase(phrase.source),
                          node.name, node.offset, error),
              std::move(meta));
}

}  // namespace

std::string render(const CompiledPhrase& phrase, const RenderEnv& env, std::span<const Value> args) {
    std::string out;
    // A size estimate to save reallocations; the output may grow beyond it.
    out.reserve(phrase.source.size() + 16 * args.size());
    for (const Node& node : phrase.nodes) {
        switch (node.kind) {
            case Node::Text: out += node.text; break;
            case Node::Reference: {
                // `shift` keeps its default of 0. The Call is built here just to reach resolve(),
                // as a reference node has no arguments of its own.
                detail::Call call{env, phrase, node, args};
                Value scratch;
                append_text(out, *call.resolve(node.ref, scratch));
                break;
            }
            case Node::Call: {
                detail::Call call{env, phrase, node, args};
                try {
                    out += node.method->fn(call);
                } catch (const Exception& e) {
                    // An error already of this type passes through unchanged, so its own message
                    // and metadata survive. Other exceptions are wrapped with the phrase, method
                    // and offset.
                    if (e.is_a("Locale::BracketNotation")) throw;
                    method_failed(phrase, node, e.to_en_string_no_id());
                } catch (const std::exception& e) {
                    method_failed(phrase, node, e.what());
                }
                break;
            }
        }
    }
    return out;
}

}  // namespace BracketNotation
}  // namespace Orvane
