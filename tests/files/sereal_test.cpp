// The binary codec against the Debian Perl modules that write and read the
// same format: documents they write are decoded here, documents written here
// are decoded by them, and the refusals of the fixed decoder options hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "files/codec/Sereal.hpp"
#include "../support/Child.hpp"
#include "../support/Usage.hpp"

using Orvane::Json;
using namespace std::string_literals;
namespace fs = std::filesystem;
namespace Sereal = Orvane::Sereal;

namespace {

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/sereal_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

bool perl_modules_present() {
    return std::system("perl -MSereal::Encoder -MSereal::Decoder -MJSON::PP -e1 >/dev/null 2>&1") == 0;
}

#define REQUIRE_PERL_PEER()                                                                                 \
    if (!perl_modules_present())                                                                            \
    GTEST_SKIP() << "perl modules Sereal::Encoder/Sereal::Decoder are missing (scripts/install-deps installs " \
                    "libsereal-encoder-perl and libsereal-decoder-perl)"

// Runs a perl script with `input` on standard input; returns its standard
// output, failing the test when perl exits non-zero.
std::string run_perl(const std::string& script, std::string_view input = {}) {
    TempDir dir;
    spit(dir.path / "s.pl", script);
    spit(dir.path / "in", input);
    std::string cmd = "perl " + (dir.path / "s.pl").string() + " <" + (dir.path / "in").string() + " >" +
                      (dir.path / "out").string() + " 2>" + (dir.path / "err").string();
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << "perl failed: " << slurp(dir.path / "err") << "\nscript:\n" << script;
    return slurp(dir.path / "out");
}

// A document written by the peer encoder for a perl expression.
std::string peer_encode(const std::string& expr, int protocol = 5, const std::string& extra_opts = "") {
    return run_perl("use Sereal::Encoder qw(:all); binmode STDOUT; print Sereal::Encoder->new({protocol_version => " +
                    std::to_string(protocol) + extra_opts + "})->encode(" + expr + ");\n");
}

std::string hex_bytes(std::string_view s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) snprintf(buf, sizeof buf, "%02x ", c), out += buf;
    return out;
}

}  // namespace

TEST(SerealDecoder, ReadsWhatThePeerEncoderWritesInEveryProtocolVersion) {
    REQUIRE_PERL_PEER();
    struct Case {
        const char* perl;
        Json want;
    };
    const Case cases[] = {
        {"0", 0},
        {"15", 15},
        {"-1", -1},
        {"-16", -16},
        {"-17", -17},
        {"300", 300},
        {"-300", -300},
        {"18446744073709551615", 18446744073709551615ULL},
        {"-9223372036854775808", INT64_MIN},
        {"1.5", 1.5},
        {"0.1", 0.1},
        {"1e300", 1e300},
        {"undef", nullptr},
        {"\"\"", ""},
        {"'abc'", "abc"},
        {"'x' x 40", std::string(40, 'x')},
        {"\"caf\\x{e9}\\x{263a}\"", "caf\xc3\xa9\xe2\x98\xba"},  // a character string arrives as UTF-8
        {"\"\\xe9\"", "\xe9"},                                  // a byte string arrives as its bytes
        {"[]", Json::array()},
        {"{}", Json::object()},
        {"[1, [2, [3]], {a => undef}]", Json::parse(R"([1, [2, [3]], {"a": null}])")},
        {"[(7) x 20]", Json(std::vector<int>(20, 7))},
        {"{map { (\"k$_\" => $_) } 1..20}", [] {
             Json h = Json::object();
             for (int i = 1; i <= 20; ++i) h["k" + std::to_string(i)] = i;
             return h;
         }()},
        // Repeated hash keys come as copies of the first one.
        {"[{abcd => 1}, {abcd => 2}, {abcd => 3}]", Json::parse(R"([{"abcd":1},{"abcd":2},{"abcd":3}])")},
        // A shared array comes back as two equal copies; a scalar reference as its value.
        {"do { my $a = [1, 'two']; [$a, $a] }", Json::parse(R"([[1,"two"],[1,"two"]])")},
        {"do { my $s = 'v'; [\\$s, \\$s] }", Json::parse(R"(["v","v"])")},
        {"\\\\'deep'", "deep"},
    };
    for (int protocol = 1; protocol <= 5; ++protocol) {
        for (const Case& c : cases) {
            std::string doc = peer_encode(c.perl, protocol);
            Json got;
            ASSERT_NO_THROW(got = Sereal::Decoder::create().decode(doc))
                << c.perl << " protocol " << protocol << ": " << hex_bytes(doc);
            EXPECT_EQ(got, c.want) << c.perl << " protocol " << protocol << ": " << hex_bytes(doc);
        }
    }
}

TEST(SerealDecoder, ReadsBooleansAndDeduplicatedStrings) {
    REQUIRE_PERL_PEER();
    EXPECT_EQ(Sereal::Decoder::create().decode(peer_encode("[!!1, !!0]")), Json::parse("[true,false]"));
    EXPECT_EQ(Sereal::Decoder::create().decode(peer_encode("['abcd', 'abcd', 'abcd']", 5, ", dedupe_strings => 1")),
              Json::parse(R"(["abcd","abcd","abcd"])"));
    EXPECT_EQ(Sereal::Decoder::create().decode(peer_encode("['abcd', 'abcd']", 5, ", aliased_dedupe_strings => 1")),
              Json::parse(R"(["abcd","abcd"])"));
}

TEST(SerealEncoder, WritesWhatThePeerDecoderReadsWithTheSafeOptions) {
    REQUIRE_PERL_PEER();
    Json big = Json::object();
    for (int i = 0; i < 40; ++i) big["key" + std::to_string(i)] = Json::array({i, -i * 1000, std::string(i, 'z')});
    Json value = {
        {"ints", {0, 15, 16, -1, -16, -17, 300, -300, INT64_MAX, INT64_MIN}},
        {"unsigned", 18446744073709551615ULL},
        {"floats", {1.5, 0.1, -2.25e-10}},
        {"undef", nullptr},
        {"bools", {true, false}},
        {"text", {"", "plain", std::string(100, 'a'), "caf\xc3\xa9\xe2\x98\xba"}},
        {"bytes", "\xff\xfe"},
        {"nested", {{"a", {{"b", {{"c", Json::array()}}}}}, {"e", Json::object()}}},
        {"big", big},
        {"caf\xc3\xa9", "utf8 key"},
    };
    // The peer decodes with the options that refuse objects and bad UTF-8,
    // then prints canonical JSON as UTF-8 and the UTF-8 flag of each text.
    std::string out = run_perl(R"(
        use Sereal::Decoder; use JSON::PP;
        binmode STDIN; local $/; my $doc = <STDIN>;
        my $d = Sereal::Decoder->new({refuse_snappy => 1, validate_utf8 => 1, no_bless_objects => 1,
                                      refuse_objects => 1, max_recursion_depth => 100});
        my $v = $d->decode($doc);
        print JSON::PP->new->canonical->utf8->encode($v), "\n";
        print utf8::is_utf8($v->{text}[3]) ? "chars" : "bytes", " ", utf8::is_utf8($v->{bytes}) ? "chars" : "bytes", "\n";
    )",
                               Sereal::Encoder().encode(value));
    auto nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    Json seen = Json::parse(out.substr(0, nl));
    // What the peer holds, in JSON: booleans are 1 and "", bytes above 0x7f
    // show as the characters of those code points.
    Json want = value;
    want["bools"] = Json::array({1, ""});
    want["bytes"] = "\xc3\xbf\xc3\xbe";
    EXPECT_EQ(seen, want);
    EXPECT_EQ(out.substr(nl + 1), "chars bytes\n");
}

TEST(SerealCodec, ReadsBackWhatItWrites) {
    Json value = Json::parse(R"({"a":[1,2,{"b":null}],"c":"d","e":-5,"f":2.5,"g":true,"h":[]})");
    EXPECT_EQ(Sereal::Decoder::create().decode(Sereal::Encoder().encode(value)), value);
    for (const Json& scalar : {Json(nullptr), Json(0), Json(""), Json("x"), Json(false)})
        EXPECT_EQ(Sereal::Decoder::create().decode(Sereal::Encoder().encode(scalar)), scalar);
}

namespace {

// The decoder's message for `doc`, or "" when it decoded.
std::string refusal(std::string_view doc, Sereal::DecoderOptions options = Sereal::Decoder::REQUIRED_OPTIONS) {
    try {
        Sereal::Decoder(options).decode(doc);
        return "";
    } catch (const Sereal::Error& e) {
        return e.what();
    }
}

std::string nested_arrays(int depth) {
    std::string doc = "=\xF3rl\x05\x00"s;
    for (int i = 0; i < depth; ++i) doc += '\x41';  // ARRAYREF_1
    return doc + '\x01';
}

}  // namespace

TEST(SerealDecoder, RefusesWhatTheSafeOptionsRefuse) {
    REQUIRE_PERL_PEER();
    struct Case {
        const char* name;
        std::string doc;
        const char* message;
        bool peer_refuses = true;  // false where a tree holds less than the peer's data
    };
    const Case cases[] = {
        {"snappy", peer_encode("['a' x 64]", 5, ", compress => SRL_SNAPPY, compress_threshold => 0"),
         "refuses Snappy-compressed input"},
        {"zlib", peer_encode("['a' x 64]", 5, ", compress => SRL_ZLIB, compress_threshold => 0"),
         "compressed with zlib, which this decoder does not read"},
        {"object", peer_encode("bless({a => 1}, 'Some::Class')"), "refuses objects"},
        {"repeated class", peer_encode("[bless({}, 'K'), bless({}, 'K')]"), "refuses objects"},
        {"regexp", peer_encode("qr/x+/i"), "refuses objects"},
        {"depth 101", peer_encode("do { my $x = 1; $x = [$x] for 1..101; $x }"), "recursion limit (100)"},
        {"hash depth 101", peer_encode("do { my $x = 1; $x = {k => $x} for 1..101; $x }"), "recursion limit (100)"},
        {"cycle", peer_encode("do { my $a = []; push @$a, $a; $a }"), "refers to itself", false},
        // A string marked as UTF-8 holding a lone continuation byte.
        {"bad utf8", "=\xF3rl\x05\x00\x27\x02\xc3\x28"s, "invalid UTF-8"},
        {"surrogate", "=\xF3rl\x05\x00\x27\x03\xed\xa0\x80"s, "invalid UTF-8", false},
        {"utf8 key", "=\xF3rl\x05\x00\x51\x27\x01\xff\x01"s, "invalid UTF-8", false},
        {"truncated", "=\xF3rl\x05\x00\x26\x05" "abc"s, "runs past the end"},
        {"no body", "=\xF3rl\x05\x00"s, "no body"},
        {"bad magic", "=xrl\x05\x00\x01"s, "bad magic"},
        {"re-encoded magic", "=\xC3\xB3rl\x05\x00\x01"s, "re-encoded as UTF-8"},
        {"old magic, new version", "=srl\x05\x00\x01"s, "does not match"},
        {"future version", "=\xF3rl\x07\x00\x01"s, "unsupported protocol version 7"},
        {"forward reference", "=\xF3rl\x05\x00\x42\x29\x03\x01"s, "does not point backwards"},
        {"untracked reference", "=\xF3rl\x05\x00\x42\x01\x29\x02"s, "not marked for reuse"},
        {"copy of a copy", "=\xF3rl\x05\x00\x43\x61x\x2f\x02\x2f\x04"s, "another copy"},
        {"huge array count", "=\xF3rl\x05\x00\x28\x2b\xff\xff\xff\xff\x0f"s, "runs past the end"},
        {"non-string key", "=\xF3rl\x05\x00\x51\x01\x01"s, "hash key must be a string"},
        {"reserved tag", "=\xF3rl\x05\x00\x36"s, "unsupported tag 0x36"},
    };
    for (const Case& c : cases) {
        std::string msg = refusal(c.doc);
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.name << ": got \"" << msg << "\" for " << hex_bytes(c.doc);
        // The peer with the same options refuses the same documents.
        if (c.peer_refuses && std::string_view(c.name) != "zlib") {
            std::string peer = run_perl(R"(
                use Sereal::Decoder; binmode STDIN; local $/; my $doc = <STDIN>;
                my $d = Sereal::Decoder->new({refuse_snappy => 1, validate_utf8 => 1, no_bless_objects => 1,
                                              refuse_objects => 1, max_recursion_depth => 100});
                print eval { $d->decode($doc); 1 } ? "decoded" : "refused";
            )",
                                        c.doc);
            EXPECT_EQ(peer, "refused") << c.name;
        }
    }
    // The limits are exact: 100 levels pass.
    EXPECT_EQ(refusal(nested_arrays(100)), "");
    EXPECT_NE(refusal(nested_arrays(101)).find("recursion limit (100)"), std::string::npos);
}

TEST(SerealDecoder, ObjectsDecodeAsPlainDataWhenOnlyBlessingIsOff) {
    REQUIRE_PERL_PEER();
    Sereal::DecoderOptions lenient = Sereal::Decoder::REQUIRED_OPTIONS;
    lenient.refuse_objects = false;
    EXPECT_EQ(Sereal::Decoder(lenient).decode(peer_encode("[bless({a => 1}, 'K'), bless([2], 'K')]")),
              Json::parse(R"([{"a":1},[2]])"));
}

namespace {

void put_varint(std::string& out, std::size_t v) {
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    out += static_cast<char>(v);
}

// An array of levels where each level is a tracked array of `refs`
// back-references to the level before: `levels` levels would expand to
// refs^levels leaves.
std::string bomb(int levels, int refs = 2) {
    std::string body = "\x28\x2b";  // REFN ARRAY
    put_varint(body, levels);
    std::size_t prev = body.size() + 1;
    body += "\xc2\x01\x01";  // level 0: tracked [1, 1]
    for (int i = 1; i < levels; ++i) {
        std::size_t here = body.size() + 1;
        body += static_cast<char>(0xc0 + refs);  // tracked ARRAYREF_<refs>
        for (int r = 0; r < refs; ++r) body += '\x29', put_varint(body, prev);
        prev = here;
    }
    return "=\xF3rl\x05\x00"s + body;
}

}  // namespace

TEST(SerealDecoder, CapsTheExpansionOfSharedItems) {
    Sereal::DecoderOptions small_budget = Sereal::Decoder::REQUIRED_OPTIONS;
    small_budget.max_expanded_bytes = 1 << 20;
    std::string msg = refusal(bomb(41), small_budget);
    EXPECT_NE(msg.find("would exceed 1048576 bytes"), std::string::npos) << msg;
    // A few levels of the same shape decode to the full tree.
    EXPECT_EQ(Sereal::Decoder::create().decode(bomb(3)), Json::parse("[[1,1],[[1,1],[1,1]],[[[1,1],[1,1]],[[1,1],[1,1]]]]"));
}

// How much more than the bytes asked for the allocator takes for the
// decoder's many small blocks: AddressSanitizer adds red zones and larger
// chunk headers to every one.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kAllocatorSlack = 2.0;
#else
constexpr double kAllocatorSlack = 1.25;
#endif

TEST(SerealDecoder, RefusesASmallDocumentAskingForAnExponentialTreeBeforeSpendingTheMemory) {
    const std::size_t budget = Sereal::Decoder::REQUIRED_OPTIONS.max_expanded_bytes;
    struct Case {
        std::string name;
        std::string doc;
    };
    std::vector<Case> cases = {
        {"15 back-references a level", bomb(10, 15)},
        {"pairs of back-references", bomb(40)},
    };
    // The peer's own form: each level a tracked array holding a reference
    // to the level below and a back-reference to it.
    if (perl_modules_present())
        cases.push_back({"peer's nested pairs",
                         peer_encode("do { my $x = [1, 2]; $x = [$x, $x] for 1..24; $x }")});
    for (const Case& c : cases) {
        ASSERT_LT(c.doc.size(), 600u) << c.name;
        auto r = OrvaneTest::run_child([&] {
            OrvaneTest::Usage before = OrvaneTest::usage_now();
            std::string msg = refusal(c.doc);
            OrvaneTest::Usage after = OrvaneTest::usage_now();
            std::printf("%ld %.3f %s", after.peak_rss_kib - before.peak_rss_kib, after.cpu_seconds - before.cpu_seconds,
                        msg.c_str());
            return 0;
        });
        ASSERT_EQ(r.exit_code(), 0) << c.name << ": " << r.err;
        long growth_kib = 0;
        double cpu = 0;
        int used = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "%ld %lf %n", &growth_kib, &cpu, &used), 2) << r.out;
        std::string msg = r.out.substr(static_cast<std::size_t>(used));
        EXPECT_NE(msg.find("would exceed " + std::to_string(budget) + " bytes"), std::string::npos) << c.name << ": " << msg;
        // What the decoder allocates stays within the budget, give or take
        // the allocator's own overhead (larger under AddressSanitizer).
        EXPECT_LT(static_cast<double>(growth_kib) * 1024, kAllocatorSlack * static_cast<double>(budget))
            << c.name << ": peak grew by " << growth_kib / 1024 << " MiB";
        EXPECT_LT(cpu, 20.0) << c.name;
    }
}
