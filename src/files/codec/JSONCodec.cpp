// The JSON reader and writer.
//
// Contents:
//   1. Byte classes shared by both directions
//   2. Reader: white space and comments, values, strings and escapes, numbers
//   3. Writer: scalars, strings, containers in the compact and pretty layouts
#include "files/codec/JSONCodec.hpp"

#include <locale.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/Exception.hpp"

namespace Orvane::JSON::Codec {
namespace {

// ==== 1. Byte classes =====================================================

inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }

// Bytes that end a run of plain string content, both when reading (the
// closing quote, an escape, a raw control character that JSON forbids) and
// when writing (what has to be escaped).
constexpr std::array<bool, 256> kStringStop = [] {
    // Bytes from 0x80 up are left false, as are "/" and 0x7F, so UTF-8 sequences run through both
    // reader and writer unexamined. Clearing an entry below 0x20 would let the reader accept a raw
    // control character and the writer emit one.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// These four are the white space of the JSON grammar. The look-ahead test in JSON.cpp uses a wider
// set that includes vertical tab and form feed, so the two functions are not interchangeable.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Prints the low 16 bits as four digits, 0xD83D as "U+D83D". That is enough for its callers, whose
// values come from four hex digits.
std::string hex_code(unsigned n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "U+";
    for (int shift = 12; shift >= 0; shift -= 4) s += digits[(n >> shift) & 0xf];
    return s;
}

// Chooses the shortest form for the code point: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC.
// Surrogates are not filtered here; unicode_escape refuses or combines them before it calls.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The C locale for the rare numbers that need strtod: the decimal point of
// JSON is always ".", whatever locale the process has switched to.
locale_t c_locale() {
    // Created on the first call and kept for the life of the process. Initialisation of a local
    // static is thread-safe, so concurrent first calls make one locale.
    static locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// ==== 2. Reader ===========================================================

class Reader {
public:
    // The reader keeps pointers into the text and no copy, so the text must outlive it. The text
    // need not end in a NUL byte, which is why each look at *p_ comes after a comparison with
    // end_.
    Reader(std::string_view text, const DecodeOptions& options)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), relaxed_(options.relaxed) {}

    // Accepts exactly one value with optional space around it. The last check is what rejects "1
    // 2", and also "01", where number() stops after the zero.
    Json run() {
        Json out;
        skip_space();
        value(out);
        skip_space();
        if (p_ != end_) fail("unexpected text after the JSON value");
        return out;
    }

private:
    [[noreturn]] void fail(const char* what) const { fail_at(what, p_); }

    // `where` may lie before p_, so that an error can point at the start of a token instead of the
    // place where scanning stopped. The offset counts bytes, not characters.
    [[noreturn]] void fail_at(const char* what, const char* where) const {
        size_t offset = static_cast<size_t>(where - begin_);
        std::string text = std::string(what) + " at byte offset " + std::to_string(offset);
        if (where == end_) text += " (end of the text)";
        throw Error(text, offset);
    }

    void skip_space() {
        // The loop is needed because space and comments may alternate. A comment is skipped up to
        // its line end, which the next round takes as ordinary space. In strict mode "#" is left
        // for the caller to reject.
        for (;;) {
            while (p_ != end_ && is_space(*p_)) ++p_;
            if (!relaxed_ || p_ == end_ || *p_ != '#') return;
            while (p_ != end_ && *p_ != '\n' && *p_ != '\r') ++p_;
        }
    }

    void enter() {
        // The count bounds the recursion through value(), and so the stack that a hostile or
        // damaged text can use. Only arrays and objects count: 512 nested brackets pass, the next
        // one fails. Error paths leave the counter raised, which is harmless because the exception
        // ends the parse.
        if (++depth_ > kMaxDepth) fail("JSON text nested deeper than 512 levels");
    }

    // Expects p_ on the first byte of the value, with space already skipped, and leaves it just
    // after the value. That one byte decides the type, so "+1" and ".5" are refused here.
    void value(Json& out) {
        if (p_ == end_) fail("expected a JSON value");
        switch (*p_) {
            case '{': object(out); return;
            case '[': array(out); return;
            case '"':
                // string_value() starts after the opening quote, for values as for object keys.
                ++p_;
                out = string_value();
                return;
            case 't': literal("true"); out = true; return;
            case 'f': literal("false"); out = false; return;
            case 'n': literal("null"); out = nullptr; return;
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                number(out);
                return;
            default: fail("expected a JSON value");
        }
    }

    void literal(std::string_view word) {
        // The length is compared first, so that the view never reaches beyond the text. What
        // follows the word is not examined: "nullx" passes here and fails in the caller at the
        // "x".
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            fail("expected a JSON value");
        p_ += word.size();
    }

    void object(Json& out) {
        enter();
        ++p_;
        out = Json::object();
        // Members go directly into the container held by `out`, so no finished subtree has to be
        // moved up a level.
        auto& members = *out.get_ptr<Json::object_t*>();
        skip_space();
        // An empty object is settled before the loop, which insists on a key. This also keeps
        // "{,}" an error in relaxed mode.
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') fail("expected a string as object key");
            ++p_;
            std::string key = string_value();
            skip_space();
            if (p_ == end_ || *p_ != ':') fail("expected ':' after an object key");
            ++p_;
            skip_space();
            // Parsed straight into its slot; a repeated key overwrites the
            // earlier value, so the last one wins.
            value(members[std::move(key)]);
            skip_space();
            if (p_ != end_ && *p_ == '}') break;
            if (p_ == end_ || *p_ != ',') fail("expected ',' or '}' after an object member");
            ++p_;
            skip_space();
            // Relaxed mode allows the closing brace right after a comma. In strict mode the loop
            // goes round and fails for want of a key.
            if (relaxed_ && p_ != end_ && *p_ == '}') break;
        }
        ++p_;
        --depth_;
    }

    void array(Json& out) {
        enter();
        ++p_;
        out = Json::array();
        auto& elements = *out.get_ptr<Json::array_t*>();
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return;
        }
        for (;;) {
            // The slot is added first and then filled in place. The reference from back() stays
            // valid during the recursion, because nested values grow their own containers and not
            // this one.
            elements.emplace_back();
            value(elements.back());
            skip_space();
            if (p_ != end_ && *p_ == ']') break;
            if (p_ == end_ || *p_ != ',') fail("expected ',' or ']' after an array element");
            ++p_;
            skip_space();
            // As in object(): strict mode goes on to value(), which rejects the "]" in "[1,]".
            if (relaxed_ && p_ != end_ && *p_ == ']') break;
        }
        ++p_;
        --depth_;
    }

    // After the opening quote. Strings without escapes are copied once,
    // straight from the text; the others are decoded in a scratch buffer
    // that is reused across the whole document.
    std::string string_value() {
        const char* start = p_;
        while (p_ != end_ && !kStringStop[uc(*p_)]) ++p_;
        // The run may also have stopped at an escape, a control character or the end of the text.
        // Those cases go to the slower path below, which reports the errors.
        if (p_ != end_ && *p_ == '"') {
            std::string s(start, p_);
            ++p_;
            return s;
        }
        scratch_.assign(start, p_);
        rest_of_string(scratch_);
        // Returns a copy, not a move, so that the scratch buffer keeps its capacity for the next
        // string.
        return std::string(scratch_);
    }

    // Entered with p_ at the end or on a byte that stopped the plain run. Each round deals with
    // one such byte and then appends the plain run after it, so the round again begins on a stop
    // byte or at the end.
    void rest_of_string(std::string& out) {
        for (;;) {
            if (p_ == end_) fail("unterminated string");
            char c = *p_;
            if (c == '"') {
                ++p_;
                return;
            }
            // Of the three kinds of stop byte the quote is already handled, so anything but a
            // backslash is a raw control character.
            if (c != '\\') fail("control character in a string");
            ++p_;
            escape(out);
            const char* start = p_;
            while (p_ != end_ && !kStringStop[uc(*p_)]) ++p_;
            out.append(start, p_);
        }
    }

    // Starts just after the backslash and consumes the whole escape, including the second half of
    // a surrogate pair.
    void escape(std::string& out) {
        if (p_ == end_) fail("unterminated string");
        switch (*p_++) {
            case '"': out += '"'; return;
            case '\\': out += '\\'; return;
            case '/': out += '/'; return;
            case 'b': out += '\b'; return;
            case 'f': out += '\f'; return;
            case 'n': out += '\n'; return;
            case 'r': out += '\r'; return;
            case 't': out += '\t'; return;
            case 'u': unicode_escape(out); return;
            // p_ has passed both the backslash and the wrong character, so two back is where the
            // escape begins.
            default: fail_at("invalid escape in a string", p_ - 2);
        }
    }

    unsigned hex4() {
        if (end_ - p_ < 4) fail("invalid \\u escape");
        unsigned n = 0;
        for (int i = 0; i < 4; ++i) {
            char c = p_[i];
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else fail("invalid \\u escape");
            n = (n << 4) | d;
        }
        // The position moves only after all four digits have proved valid, so a failure is
        // reported at the first digit.
        p_ += 4;
        return n;
    }

    // A character outside the basic plane travels as two escapes, a lead
    // and a trail surrogate; each half alone is no character at all and is
    // refused rather than turned into bytes that are not UTF-8.
    void unicode_escape(std::string& out) {
        const char* at = p_ - 2;
        unsigned n = hex4();
        if ((n & 0xFC00) == 0xDC00)
            throw PlainError("The \\u escape of the trail surrogate " + hex_code(n) +
                             " has no lead surrogate before it (byte offset " + std::to_string(at - begin_) + ").");
        if ((n & 0xFC00) != 0xD800) {
            append_utf8(out, n);
            return;
        }
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
            throw PlainError("The \\u escape of the lead surrogate " + hex_code(n) +
                             " is not followed by a \\u escape (byte offset " + std::to_string(at - begin_) + ").");
        p_ += 2;
        unsigned trail = hex4();
        if ((trail & 0xFC00) != 0xDC00)
            throw PlainError("The \\u escape of the lead surrogate " + hex_code(n) + " is followed by " +
                             hex_code(trail) + ", not by a trail surrogate (byte offset " +
                             std::to_string(at - begin_) + ").");
        append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (trail - 0xDC00));
    }

    void digits() {
        // At least one digit is required, which rejects "1.", "1e" and a lone "-".
        if (p_ == end_ || !is_digit(*p_)) fail("expected a digit");
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }

    // First scans the token by the JSON grammar, then picks the type. Whole numbers stay exact
    // integers while they fit 64 bits; a fraction, an exponent or too many digits makes a double.
    // So 1 is an integer, and 1e0 is a double.
    void number(Json& out) {
        const char* start = p_;
        bool negative = *p_ == '-';
        if (negative) ++p_;
        uint64_t magnitude = 0;
        bool too_long = false;
        // A leading zero stands alone as the integer part, so a digit after it is left over for
        // the caller to refuse.
        if (p_ != end_ && *p_ == '0') {
            ++p_;
        } else {
            const char* first = p_;
            digits();
            for (const char* d = first; d != p_; ++d) {
                auto v = static_cast<uint64_t>(*d - '0');
                // Tests before multiplying, so the sum cannot wrap. For 18446744073709551615 the
                // last step compares 1844674407370955161 with a limit of the same value and
                // passes; with a final 6 the limit is one lower and the number is too long.
                if (magnitude > (UINT64_MAX - v) / 10) {
                    too_long = true;
                    break;
                }
                magnitude = magnitude * 10 + v;
            }
        }
        bool is_float = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            digits();
            is_float = true;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            digits();
            is_float = true;
        }
        if (!is_float && !too_long) {
            if (!negative) {
                out = magnitude;
                return;
            }
            // The magnitude of the smallest int64_t, 9223372036854775808, is one more than that
            // type can hold as a positive number. It therefore gets its own case, as negating a
            // cast value would not work. Larger negative magnitudes fall through to the double.
            constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
            if (magnitude < kMinMagnitude) {
                out = -static_cast<int64_t>(magnitude);
                return;
            }
            if (magnitude == kMinMagnitude) {
                out = INT64_MIN;
                return;
            }
        }
        double d = 0;
        // Works on the text in place and ignores the locale. The scan above has already fixed the
        // token's end, so the conversion must stop exactly at p_.
        auto [ptr, ec] = std::from_chars(start, p_, d);
        if (ec == std::errc::result_out_of_range) {
            // Far outside the range of a double: tiny values round to a
            // signed zero, huge ones cannot be represented at all.
            std::string token(start, p_);
            // from_chars leaves `d` unset for values out of range and does not say in which
            // direction; strtod_l does. "1e-400" gives 0.0 and is kept, "1e400" gives infinity and
            // is refused. The token is copied because strtod_l needs a terminating NUL.
            d = ::strtod_l(token.c_str(), nullptr, c_locale());
            if (!std::isfinite(d)) fail_at("number too large for a double", start);
        } else if (ec != std::errc() || ptr != p_) {
            fail_at("malformed number", start);
        }
        out = d;
    }

    // Used only to turn positions into byte offsets for messages.
    const char* const begin_;
    const char* p_;
    const char* const end_;
    const bool relaxed_;
    // The number of arrays and objects open at p_; each successful exit from object() or array()
    // lowers it again.
    unsigned depth_ = 0;
    // Holds only one string at a time. Its contents are copied out before the next string is read,
    // so nested values can share it.
    std::string scratch_;
};

// ==== 3. Writer ===========================================================

class Writer {
public:
    // Appends to the caller's string without clearing it, so text already there stays in front. If
    // an error is thrown midway, the part already written stays in the string too.
    Writer(std::string& out, const EncodeOptions& options) : out_(out), pretty_(options.pretty) {}

    void run(const Json& value) {
        write(value, 0);
        if (pretty_) out_ += '\n';
    }

private:
    void indent(unsigned level) { out_.append(3 * static_cast<size_t>(level), ' '); }

    // `depth` is 1 for the outermost container, so both directions share the same limit: what the
    // writer accepts is not too deep for the reader.
    void enter(unsigned depth) {
        if (depth > kMaxDepth) throw Error("data nested deeper than 512 levels cannot be encoded as JSON", 0);
    }

    template <class T>
    void integer(T v) {
        // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters
        // each. to_chars adds no NUL, so the length comes from the returned pointer.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }

    void floating(double v) {
        // JSON has no notation for NaN or the infinities. They become null, so they do not read
        // back as numbers, and the conversion below is only given finite values.
        if (!std::isfinite(v)) {
            out_ += "null";
            return;
        }
        // The shortest text that reads back as the same double, with ".0"
        // on integral values so that they stay doubles when read again.
        char buf[64];
        char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, end);
    }

    // Copies plain runs in one piece and escapes the single bytes between them. Bytes from 0x80 up
    // are written unchanged and are not checked, so the output is valid UTF-8 only if the input
    // was.
    void string(const std::string& s) {
        out_ += '"';
        const char* p = s.data();
        const char* end = p + s.size();
        while (p != end) {
            const char* start = p;
            while (p != end && !kStringStop[uc(*p)]) ++p;
            out_.append(start, p);
            if (p == end) break;
            unsigned char c = uc(*p++);
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default: {
                    static const char hex[] = "0123456789abcdef";
                    char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                    out_.append(esc, sizeof esc);
                }
            }
        }
        out_ += '"';
    }

    // `depth` counts the containers around this value; a container passes on its own level, one
    // higher. Strings and containers are reached by pointer, which avoids copying subtrees.
    void write(const Json& v, unsigned depth) {
        using T = Json::value_t;
        switch (v.type()) {
            case T::null: out_ += "null"; return;
            case T::boolean: out_ += v.get<bool>() ? "true" : "false"; return;
            case T::number_integer: integer(v.get<Json::number_integer_t>()); return;
            case T::number_unsigned: integer(v.get<Json::number_unsigned_t>()); return;
            case T::number_float: floating(v.get<double>()); return;
            case T::string: string(*v.get_ptr<const Json::string_t*>()); return;
            case T::array: array(*v.get_ptr<const Json::array_t*>(), depth + 1); return;
            case T::object: object(*v.get_ptr<const Json::object_t*>(), depth + 1); return;
            case T::binary: throw Error("a binary value cannot be encoded as JSON", 0);
            case T::discarded: throw Error("a discarded value cannot be encoded as JSON", 0);
        }
    }

    void array(const Json::array_t& elements, unsigned depth) {
        // Checked before the test for emptiness, so an empty array counts as a level just as it
        // does in the reader.
        enter(depth);
        if (elements.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const Json& e : elements) {
            if (!first) out_ += ',';
            first = false;
            // Elements are indented by their container's level and the closing bracket by one
            // less, which puts it under the line that opened it. At level 2 that is six spaces for
            // elements and three for the bracket.
            if (pretty_) {
                out_ += '\n';
                indent(depth);
            }
            write(e, depth);
        }
        if (pretty_) {
            out_ += '\n';
            indent(depth - 1);
        }
        out_ += ']';
    }

    void object(const Json::object_t& members, unsigned depth) {
        enter(depth);
        if (members.empty()) {
            out_ += "{}";
            return;
        }
        out_ += '{';
        bool first = true;
        // Members are written in the container's own order and nothing is sorted here; the sorted
        // output that the front promises rests on Json::object_t.
        for (const auto& [key, value] : members) {
            if (!first) out_ += ',';
            first = false;
            if (pretty_) {
                out_ += '\n';
                indent(depth);
            }
            // Keys pass through the same escaping as string values, so a quote or line break in a
            // key cannot break the text.
            string(key);
            if (pretty_) out_ += " : ";
            else out_ += ':';
            write(value, depth);
        }
        if (pretty_) {
            out_ += '\n';
            indent(depth - 1);
        }
        out_ += '}';
    }

    // Refers to the caller's string, which must outlive the writer.
    std::string& out_;
    const bool pretty_;
};

}  // namespace

// The reader lives for this one call. The result holds its own copies of all strings, so the text
// may go away afterwards.
Json decode(std::string_view text, const DecodeOptions& options) { return Reader(text, options).run(); }

void encode_to(std::string& out, const Json& value, const EncodeOptions& options) { Writer(out, options).run(value); }

// Builds the text in a local string, so when encoding throws, the partial output vanishes with it,
// unlike with encode_to.
std::string encode(const Json& value, const EncodeOptions& options) {
    std::string out;
    encode_to(out, value, options);
    return out;
}

}  // namespace Orvane::JSON::Codec
