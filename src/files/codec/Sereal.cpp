// The binary serialisation codec.
//
// Contents:
//   1. Tags and header constants
//   2. Decoder: header, items, shared items, limits
//   3. Encoder
//
// The decoder reads untrusted bytes (a child may have been compromised after
// dropping privileges), so every length and offset is checked against the
// document before it is used, back-references may only point backwards, and
// the expansion of shared items is charged against a fixed budget.
#include "files/codec/Sereal.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "util/UTF8Strict.hpp"

static_assert(std::endian::native == std::endian::little, "the codec copies little-endian floats directly");

namespace Orvane::Sereal {

// ---------------------------------------------------------------------------
// 1. Tags and header constants
// ---------------------------------------------------------------------------
namespace {

enum Tag : unsigned char {
    POS_0 = 0x00,
    NEG_16 = 0x10,
    VARINT = 0x20,
    ZIGZAG = 0x21,
    FLOAT = 0x22,
    DOUBLE = 0x23,
    LONG_DOUBLE = 0x24,
    UNDEF = 0x25,
    BINARY = 0x26,
    STR_UTF8 = 0x27,
    REFN = 0x28,
    REFP = 0x29,
    HASH = 0x2a,
    ARRAY = 0x2b,
    OBJECT = 0x2c,
    OBJECTV = 0x2d,
    ALIAS = 0x2e,
    COPY = 0x2f,
    WEAKEN = 0x30,
    REGEXP = 0x31,
    OBJECT_FREEZE = 0x32,
    OBJECTV_FREEZE = 0x33,
    NO = 0x34,
    YES = 0x35,
    FLOAT_128 = 0x38,
    CANONICAL_UNDEF = 0x39,
    FALSE_ = 0x3a,
    TRUE_ = 0x3b,
    PAD = 0x3f,
    ARRAYREF_0 = 0x40,
    HASHREF_0 = 0x50,
    SHORT_BINARY_0 = 0x60,
    TRACK_FLAG = 0x80,
};

constexpr std::string_view kMagicV1 = "=srl";
constexpr std::string_view kMagicV3 = "=\xF3rl";
constexpr std::string_view kMagicUtf8 = "=\xC3\xB3rl";
constexpr int kWriteVersion = 5;
constexpr int kHighestVersion = 5;

// ---- What the decoded tree costs ----
// The expansion budget is charged what the tree takes in memory, so that
// no document makes the decoder use much more than the budget. A Json value
// is a slot inside its parent's storage; a string, array or map also owns a
// heap block of its own (and a long string a second one for its bytes), a
// map member is a tree node holding its key and value slot. malloc rounds
// each block up to 16 bytes beyond an 8-byte header, 32 bytes at least.
constexpr std::size_t heap_block(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }
constexpr std::size_t kSlot = sizeof(Json);
// The bytes a std::string keeps inside itself before it needs a buffer.
constexpr std::size_t kInlineChars = 15;
std::size_t text_cost(std::size_t n) { return n > kInlineChars ? heap_block(n + 1) : 0; }
std::size_t string_cost(std::size_t n) { return heap_block(sizeof(Json::string_t)) + text_cost(n); }
std::size_t array_cost(std::size_t count) {
    return heap_block(sizeof(Json::array_t)) + (count > 0 ? heap_block(count * kSlot) : 0);
}
constexpr std::size_t kObjectCost = heap_block(sizeof(Json::object_t));
// A red-black tree node: colour and three links, then the member.
constexpr std::size_t kMemberCost = heap_block(4 * sizeof(void*) + sizeof(Json::object_t::value_type));
// An entry of the table of tracked items, beside the copy it keeps: a hash
// node (link, key, value) and its share of the bucket array.
constexpr std::size_t kTrackedEntryCost = heap_block(2 * sizeof(void*) + kSlot + sizeof(std::size_t)) + 2 * sizeof(void*);
// Nested items of any kind (including chains of references, which do not
// count as depth) beyond this are refused to keep the decoder's own stack
// bounded.
constexpr int kMaxFrames = 3000;

// ---------------------------------------------------------------------------
// 2. Decoder
// ---------------------------------------------------------------------------
class Reader {
public:
    Reader(std::string_view doc, const DecoderOptions& options) : doc_(doc), opt_(options) {}

    Json run() {
        header();
        return item(false);
    }

private:
    [[noreturn]] void fail(const std::string& why, std::size_t at) const {
        throw Error("Sereal document refused: " + why + " at offset " + std::to_string(at) + " of input");
    }
    [[noreturn]] void truncated() const { fail("unexpected end of input", pos_); }

    unsigned char byte() {
        if (pos_ >= doc_.size()) truncated();
        return static_cast<unsigned char>(doc_[pos_++]);
    }

    std::uint64_t varint() {
        std::size_t at = pos_;
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            unsigned char b = byte();
            if (shift == 63 && (b & 0x7e)) fail("varint overflows 64 bits", at);
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        fail("varint is longer than 10 bytes", at);
    }

    // A length that must fit in the rest of the document.
    std::size_t length(std::size_t at) {
        std::uint64_t n = varint();
        if (n > doc_.size() - pos_) fail("length " + std::to_string(n) + " runs past the end of input", at);
        return static_cast<std::size_t>(n);
    }

    std::string_view take(std::size_t n) {
        if (n > doc_.size() - pos_) truncated();
        std::string_view s = doc_.substr(pos_, n);
        pos_ += n;
        return s;
    }

    // Every charge is made before the memory it stands for is allocated, so
    // a document that asks for more than the budget is refused before the
    // decoder has spent it. `tree_` is what the tree itself holds (it gives
    // a tracked item's cost, which every copy of it costs again); `used_`
    // adds the copies kept for later references.
    void charge(std::size_t cost, std::size_t at) {
        tree_ += cost;
        charge_kept(cost, at);
    }
    void charge_kept(std::size_t cost, std::size_t at) {
        if (cost > opt_.max_expanded_bytes - std::min(used_, opt_.max_expanded_bytes))
            fail("the decoded data would exceed " + std::to_string(opt_.max_expanded_bytes) + " bytes", at);
        used_ += cost;
    }

    // ---- Header ----
    void header() {
        std::string_view magic = doc_.substr(0, 4);
        if (doc_.substr(0, kMagicUtf8.size()) == kMagicUtf8)
            fail("the document was re-encoded as UTF-8 text (its header is mangled)", 0);
        if (magic != kMagicV1 && magic != kMagicV3) fail("not a Sereal document (bad magic)", 0);
        pos_ = 4;
        unsigned char vt = byte();
        version_ = vt & 0x0f;
        int type = vt >> 4;
        if (version_ == 0 || version_ > kHighestVersion)
            fail("unsupported protocol version " + std::to_string(version_), 4);
        if ((magic == kMagicV1) != (version_ < 3))
            fail("protocol version " + std::to_string(version_) + " does not match the document's magic", 4);
        switch (type) {
            case 0: break;
            case 1:
            case 2:
                if (opt_.refuse_snappy)
                    fail("the document is compressed with Snappy, and this decoder refuses Snappy-compressed input", 4);
                fail("the document is compressed with Snappy, which this decoder does not read", 4);
            case 3: fail("the document is compressed with zlib, which this decoder does not read", 4);
            case 4: fail("the document is compressed with zstd, which this decoder does not read", 4);
            default: fail("unknown document type " + std::to_string(type), 4);
        }
        std::size_t at = pos_;
        std::size_t suffix = length(at);  // user data and flags: not used here
        take(suffix);
        body_ = pos_;
        if (body_ >= doc_.size()) fail("the document has no body", body_);
    }

    // ---- Offsets of shared items ----
    // Protocol 1 counts from the start of the document, later ones from the
    // start of the body with its first byte at 1. A target must lie before
    // the tag that names it, so no chain of references can loop.
    std::size_t target(std::size_t tag_at) {
        std::uint64_t off = varint();
        std::uint64_t pos = version_ == 1 ? off : (off == 0 ? std::numeric_limits<std::uint64_t>::max() : body_ + off - 1);
        if (pos < body_ || pos >= tag_at) fail("offset " + std::to_string(off) + " does not point backwards into the body", tag_at);
        return static_cast<std::size_t>(pos);
    }

    Json shared(std::size_t tag_at) {
        std::size_t pos = target(tag_at);
        auto it = tracked_.find(pos);
        if (it == tracked_.end()) {
            if (in_progress_.count(pos)) fail("the data refers to itself, which a tree cannot hold", tag_at);
            fail("back-reference to an item that was not marked for reuse", tag_at);
        }
        charge(it->second.cost, tag_at);
        return it->second.value;
    }

    // ---- Items ----
    struct Frame {
        explicit Frame(Reader& r, std::size_t at) : r_(r) {
            if (++r_.frames_ > kMaxFrames) r_.fail("the data is nested too deeply", at);
        }
        ~Frame() { --r_.frames_; }
        Reader& r_;
    };

    void enter_container(std::size_t at) {
        if (++depth_ > opt_.max_recursion_depth)
            fail("reached the recursion limit (" + std::to_string(opt_.max_recursion_depth) + ")", at);
    }

    [[noreturn]] void refuse_object(std::size_t at) {
        fail("the document holds an object, and this decoder refuses objects", at);
    }

    void check_utf8(std::string_view bytes, bool utf8, std::size_t at) const {
        if (utf8 && opt_.validate_utf8 && !UTF8::Strict::is_valid(bytes)) fail("invalid UTF-8 in a string marked as UTF-8", at);
    }

    Json string_value(std::string_view bytes, bool utf8, std::size_t at) {
        check_utf8(bytes, utf8, at);
        charge(string_cost(bytes.size()), at);
        return Json(std::string(bytes));
    }

    template <class T>
    Json float_value() {
        T v;
        std::string_view raw = take(sizeof(T));
        std::memcpy(&v, raw.data(), sizeof(T));
        return Json(static_cast<double>(v));
    }

    Json array(std::size_t count, std::size_t at) {
        enter_container(at);
        if (count > doc_.size() - pos_) fail("array count runs past the end of input", at);
        charge(array_cost(count), at);
        Json a = Json::array();
        a.get_ref<Json::array_t&>().reserve(count);
        for (std::size_t i = 0; i < count; ++i) a.push_back(item(false));
        --depth_;
        return a;
    }

    Json hash(std::size_t count, std::size_t at) {
        enter_container(at);
        if (count > (doc_.size() - pos_) / 2) fail("hash count runs past the end of input", at);
        charge(kObjectCost, at);
        Json h = Json::object();
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t key_at = pos_;
            std::string key = hash_key(false);
            charge(kMemberCost + text_cost(key.size()), key_at);
            h[std::move(key)] = item(false);
        }
        --depth_;
        return h;
    }

    // A hash key (or class name): a string tag or a copy of one.
    std::string hash_key(bool in_copy) {
        std::size_t at = pos_;
        unsigned char tag = byte() & ~TRACK_FLAG;
        if (tag >= SHORT_BINARY_0) return std::string(take(tag & 0x1f));
        if (tag == BINARY) return std::string(take(length(at)));
        if (tag == STR_UTF8) {
            std::string_view bytes = take(length(at));
            check_utf8(bytes, true, at);
            return std::string(bytes);
        }
        if (tag == COPY && !in_copy) {
            std::size_t pos = target(at);
            std::size_t back = pos_;
            pos_ = pos;
            std::string key = hash_key(true);
            pos_ = back;
            return key;
        }
        fail("a hash key must be a string", at);
    }

    Json item(bool in_copy) {
        Frame frame(*this, pos_);
        std::size_t at = pos_;
        unsigned char raw = byte();
        while ((raw & ~TRACK_FLAG) == PAD) {
            at = pos_;
            raw = byte();
        }
        const bool track = (raw & TRACK_FLAG) && !in_copy;
        if (track) in_progress_.insert(at);
        std::size_t tree_before = tree_;
        Json v = item_body(static_cast<unsigned char>(raw & ~TRACK_FLAG), at, in_copy);
        if (track) {
            in_progress_.erase(at);
            std::size_t cost = tree_ - tree_before;
            charge_kept(kTrackedEntryCost + cost, at);  // the copy kept in the table
            tracked_[at] = Tracked{v, cost};
        }
        return v;
    }

    Json item_body(unsigned char tag, std::size_t at, bool in_copy) {
        if (tag < NEG_16) return Json(std::int64_t(tag));
        if (tag < VARINT) return Json(std::int64_t(tag) - 32);
        if (tag >= SHORT_BINARY_0) return string_value(take(tag & 0x1f), false, at);
        if (tag >= HASHREF_0) return hash(tag & 0x0f, at);
        if (tag >= ARRAYREF_0) return array(tag & 0x0f, at);
        switch (tag) {
            case VARINT: return Json(varint());
            case ZIGZAG: {
                std::uint64_t u = varint();
                return Json(static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1)));
            }
            case FLOAT: return float_value<float>();
            case DOUBLE: return float_value<double>();
            case LONG_DOUBLE:
                static_assert(sizeof(long double) == 16, "x86-64 long double is stored in 16 bytes");
                return float_value<long double>();
            case FLOAT_128:
                // Quad precision has no portable C++ type here; the value
                // keeps only the double precision of its leading bits.
                return quad_value();
            case UNDEF:
            case CANONICAL_UNDEF: return Json(nullptr);
            case TRUE_:
            case YES: return Json(true);
            case FALSE_:
            case NO: return Json(false);
            case BINARY: return string_value(take(length(at)), false, at);
            case STR_UTF8: return string_value(take(length(at)), true, at);
            // A reference becomes the value it refers to.
            case REFN:
            case WEAKEN: return item(in_copy);
            case REFP:
            case ALIAS: return shared(at);
            case ARRAY: return array(length(at), at);
            case HASH: return hash(length(at), at);
            case COPY: {
                if (in_copy) fail("a copy refers to another copy", at);
                std::size_t pos = target(at);
                std::size_t back = pos_;
                pos_ = pos;
                Json v = item(true);
                pos_ = back;
                return v;
            }
            case OBJECT:
            case OBJECT_FREEZE:
                if (opt_.refuse_objects) refuse_object(at);
                hash_key(in_copy);  // class name, dropped: objects decode as plain data
                return item(in_copy);
            case OBJECTV:
            case OBJECTV_FREEZE:
                if (opt_.refuse_objects) refuse_object(at);
                target(at);
                return item(in_copy);
            case REGEXP: {
                if (opt_.refuse_objects) refuse_object(at);
                Json pattern = item(in_copy);
                item(in_copy);  // modifiers
                return pattern;
            }
            default: fail("unsupported tag 0x" + hex(tag), at);
        }
    }

    Json quad_value() {
        // IEEE binary128, little-endian: sign and 15-bit exponent in the top
        // 16 bits, 112 bits of fraction below.
        std::string_view raw = take(16);
        std::uint64_t lo, hi;
        std::memcpy(&lo, raw.data(), 8);
        std::memcpy(&hi, raw.data() + 8, 8);
        bool negative = hi >> 63;
        int exp = static_cast<int>((hi >> 48) & 0x7fff);
        std::uint64_t frac_hi = hi & 0xffffffffffffULL;  // top 48 fraction bits
        double mant = 1.0 + static_cast<double>(frac_hi) / 281474976710656.0 +
                      static_cast<double>(lo >> 11) / 281474976710656.0 / 9007199254740992.0;
        double v;
        if (exp == 0x7fff) v = (frac_hi | lo) ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
        else if (exp == 0) v = 0.0;  // subnormal quads are far below double range
        else v = std::ldexp(mant, exp - 16383);
        return Json(negative ? -v : v);
    }

    static std::string hex(unsigned char c) {
        const char* d = "0123456789abcdef";
        return {d[c >> 4], d[c & 15]};
    }

    std::string_view doc_;
    const DecoderOptions& opt_;
    std::size_t pos_ = 0;
    std::size_t body_ = 0;
    int version_ = 0;
    int depth_ = 0;
    int frames_ = 0;
    std::size_t tree_ = 0;
    std::size_t used_ = 0;
    struct Tracked {
        Json value;
        std::size_t cost;
    };
    std::unordered_map<std::size_t, Tracked> tracked_;
    std::unordered_set<std::size_t> in_progress_;
};

// ---------------------------------------------------------------------------
// 3. Encoder
// ---------------------------------------------------------------------------
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void put_tag(std::string& out, unsigned char tag) { out.push_back(static_cast<char>(tag)); }

void put_string(std::string& out, std::string_view s) {
    if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) && UTF8::Strict::is_valid(s)) {
        put_tag(out, STR_UTF8);
        put_varint(out, s.size());
    } else if (s.size() < 32) {
        put_tag(out, static_cast<unsigned char>(SHORT_BINARY_0 + s.size()));
    } else {
        put_tag(out, BINARY);
        put_varint(out, s.size());
    }
    out.append(s);
}

void put_int(std::string& out, std::int64_t v) {
    if (v >= 0 && v < 16) put_tag(out, static_cast<unsigned char>(POS_0 + v));
    else if (v >= -16 && v < 0) put_tag(out, static_cast<unsigned char>(32 + v));
    else if (v > 0) put_tag(out, VARINT), put_varint(out, static_cast<std::uint64_t>(v));
    else {
        put_tag(out, ZIGZAG);
        auto u = static_cast<std::uint64_t>(v);
        put_varint(out, (u << 1) ^ static_cast<std::uint64_t>(v >> 63));
    }
}

// Maps and arrays as references to them, short forms for up to 15 members.
void put_container_head(std::string& out, std::size_t n, unsigned char short_base, unsigned char long_tag) {
    if (n < 16) {
        put_tag(out, static_cast<unsigned char>(short_base + n));
    } else {
        put_tag(out, REFN);
        put_tag(out, long_tag);
        put_varint(out, n);
    }
}

void put_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: put_tag(out, UNDEF); break;
        case Json::value_t::boolean: put_tag(out, v.get<bool>() ? TRUE_ : FALSE_); break;
        case Json::value_t::number_integer: put_int(out, v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            if (u < 16) put_tag(out, static_cast<unsigned char>(u));
            else put_tag(out, VARINT), put_varint(out, u);
            break;
        }
        case Json::value_t::number_float: {
            double d = v.get<double>();
            char raw[8];
            std::memcpy(raw, &d, 8);
            put_tag(out, DOUBLE);
            out.append(raw, 8);
            break;
        }
        case Json::value_t::string: put_string(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::binary: {
            const auto& b = v.get_binary();
            put_tag(out, BINARY);
            put_varint(out, b.size());
            out.append(reinterpret_cast<const char*>(b.data()), b.size());
            break;
        }
        case Json::value_t::array:
            put_container_head(out, v.size(), ARRAYREF_0, ARRAY);
            for (const Json& e : v) put_value(out, e);
            break;
        case Json::value_t::object:
            put_container_head(out, v.size(), HASHREF_0, HASH);
            for (const auto& [k, e] : v.items()) {
                put_string(out, k);
                put_value(out, e);
            }
            break;
    }
}

}  // namespace

Json Decoder::decode(std::string_view document) const { return Reader(document, options_).run(); }

std::string Encoder::encode(const Json& value) const {
    std::string out(kMagicV3);
    out.push_back(static_cast<char>(kWriteVersion));  // raw document, protocol 5
    out.push_back('\0');                               // no header suffix
    put_value(out, value);
    return out;
}

}  // namespace Orvane::Sereal
