// The YAML reader and writer: documents compared with Python's YAML library
// reading them with its base loader (every scalar text), the writer's output
// read back here and there, the refusals of libyaml and of the node budget,
// and the file entry points on real files and pipes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "FilesTestSupport.hpp"
#include "files/UniqueFd.hpp"
#include "files/Umask.hpp"
#include "files/codec/YAML.hpp"
#include "core/Regex.hpp"

using Orvane::Json;
namespace YAML = Orvane::YAML;
using FilesTest::TempDir;

namespace {

bool python_yaml_present() { return std::system("/usr/bin/python3 -c 'import yaml' >/dev/null 2>&1") == 0; }

#define REQUIRE_PYTHON_YAML() \
    if (!python_yaml_present()) GTEST_SKIP() << "python3-yaml is missing (scripts/install-deps installs it)"

// Runs Python with `reader`, a function `read(text)` giving a JSON value,
// on each of `texts`: the list of what it gave, {"error": text} where the
// YAML library refused a text.
Json python_read_each(const std::string& reader, const std::vector<std::string>& texts) {
    TempDir dir;
    FilesTest::write_plain(dir / "in.json", Json(texts).dump());
    FilesTest::write_plain(dir / "load.py", "import sys, json, yaml\n" + reader + R"(
out = []
for text in json.load(open(sys.argv[1], encoding='utf-8')):
    try:
        out.append(read(text))
    except yaml.YAMLError as e:
        out.append({'error': str(e)})
print(json.dumps(out))
)");
    std::string cmd = "/usr/bin/python3 " + (dir / "load.py") + " " + (dir / "in.json") + " >" + (dir / "out.json");
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return Json::parse(FilesTest::read_plain(dir / "out.json"));
}

// Each text read by the base loader, as a list of its documents; the plain
// `~` and plain empty values that this reader makes null are made null there
// too.
Json python_load_all(const std::vector<std::string>& texts) {
    return python_read_each(R"(
from yaml.nodes import ScalarNode, SequenceNode
STR = 'tag:yaml.org,2002:str'
def conv(n, key=False):
    if isinstance(n, ScalarNode):
        if not key and n.style is None and n.tag == STR and n.value in ('', '~'):
            return None
        return n.value
    if isinstance(n, SequenceNode):
        return [conv(c) for c in n.value]
    if any(not isinstance(k, ScalarNode) for k, _ in n.value):
        raise yaml.YAMLError('a mapping key that is not a scalar')
    return {conv(k, True): conv(v) for k, v in n.value}
def read(text):
    return [conv(n) for n in yaml.compose_all(text, Loader=yaml.BaseLoader)]
)",
                            texts);
}

// Each text read with Python's safe loader, which resolves plain scalars
// by the YAML 1.1 rules: {"type": Python type name, "text": the value as
// text (a float as its shortest repr)}, a mapping as {"type": "dict",
// "items": [[key, value], ...]} of those.
Json python_safe_load(const std::vector<std::string>& texts) {
    return python_read_each(R"(
def desc(v):
    if isinstance(v, str):
        return {'type': 'str', 'text': v}
    if isinstance(v, dict):
        return {'type': 'dict', 'items': [[desc(k), desc(x)] for k, x in v.items()]}
    return {'type': type(v).__name__, 'text': repr(v)}
def read(text):
    return desc(yaml.safe_load(text))
)",
                            texts);
}

// What a YAML 1.2 reader with the core schema resolves a plain scalar to
// (the core schema's own patterns, as YAML 1.2 writes them down).
std::string core_schema_type(const std::string& plain) {
    static const Orvane::Regex kNull(R"(\A(?:null|Null|NULL|~|)\z)");
    static const Orvane::Regex kBool(R"(\A(?:true|True|TRUE|false|False|FALSE)\z)");
    static const Orvane::Regex kInt(R"(\A(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)\z)");
    static const Orvane::Regex kFloat(
        R"(\A(?:[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))\z)");
    if (kNull.matches(plain)) return "null";
    if (kBool.matches(plain)) return "bool";
    if (kInt.matches(plain)) return "int";
    if (kFloat.matches(plain)) return "float";
    return "str";
}

// The scalar text of a one-scalar document as the writer writes it.
std::string written_scalar(const Json& value) {
    std::string text = YAML::SafeDump(value);
    EXPECT_TRUE(text.starts_with("--- ") && text.ends_with("\n")) << text;
    return text.substr(4, text.size() - 5);
}

std::string load_error(std::string_view text, const YAML::Limits& limits = {}) {
    try {
        YAML::LoadAll(text, limits);
    } catch (const YAML::Error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(YAMLLoad, AgreesWithThePythonBaseLoader) {
    REQUIRE_PYTHON_YAML();
    const std::vector<std::string> docs = {
        "a: 1\nb: two\n",
        "- 1\n- [x, y]\n- {k: v, e: }\n",
        "outer:\n  inner:\n    - a\n    -\n      deep: ~\n  other: ''\n",
        "--- 5\n--- six\n...\n--- [7]\n",
        "plain: multi\n  line value\nliteral: |\n  one\n  two\nfolded: >\n  one\n  two\n\n  three\n",
        "keep: |+\n  kept\n\nstrip: |-\n  stripped\n",
        "sq: 'it''s'\ndq: \"tab\\there \\u00e9 \\x41 \\\\ \\\"\"\n",
        "base: &b {x: 1, y: [1, 2]}\ncopy: *b\nlist: [*b, *b]\n",
        "? complex key\n: value\n? [only, scalars]\n",  // the second key is a list: both loaders must refuse
        "tags: !!int 5\nlocal: !thing value\nseq: !!seq [a]\n",
        "nulls: [~, '~', \"\", , null, Null]\nempty:\n",
        "~: tilde key\n'': empty key\n",
        "<<: {merged: no}\nown: yes\n",
        "# only a comment\n",
        "",
        "text: caf\xc3\xa9 \xe2\x98\xba\n",
        "%YAML 1.1\n---\nversion: directive\n",
        "flow: {a: [1, {b: c}], 'q': \"d\"}\n",
        "dup: 1\ndup: 2\n",
        "spaces: '  lead and trail  '\n",
    };
    Json want = python_load_all(docs);
    ASSERT_EQ(want.size(), docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE("document: " + docs[i]);
        if (want[i].is_object()) {
            EXPECT_NE(load_error(docs[i]), "") << "python refused it: " << want[i]["error"];
            continue;
        }
        std::vector<Json> got;
        ASSERT_NO_THROW(got = YAML::LoadAll(docs[i]));
        EXPECT_EQ(Json(got), want[i]);
    }
}

TEST(YAMLLoad, FirstDocumentOrNull) {
    EXPECT_EQ(YAML::Load("--- a\n--- b\n"), Json("a"));
    EXPECT_EQ(YAML::Load(""), Json(nullptr));
    EXPECT_EQ(YAML::Load("x: [1, 2]"), Json::parse(R"({"x":["1","2"]})"));
}

TEST(YAMLLoad, RefusesMalformedInputWithItsPlace) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"a: \xff\xfe\n", "invalid"},                    // not UTF-8
        {"a: b\x01\n", "control characters"},            // not printable
        {"a: 'open\n", "quoted scalar"},                 // unclosed quote
        {"a:\n\t- tab\n", "cannot start any token"},      // tabs cannot indent
        {"a: b\n c: d\n", "line 2"},                      // bad indentation
        {"[1, 2\n", "flow"},                              // unclosed flow sequence
        {"%YAML 2.0\n--- x\n", "incompatible"},           // unknown major version
        {"a: *nowhere\n", "*nowhere names no anchor"},   // alias without anchor
        {"a: &s [1, *s]\n", "*s names no anchor"},       // an alias inside its own anchor
        {"? [x]\n: v\n", "mapping key must be a scalar"},
        {"? {k: v}\n: v\n", "mapping key must be a scalar"},
        {"a: !!binary '!!notbase64'\n", "base64"},
    };
    for (const Case& c : cases) {
        std::string msg = load_error(c.text);
        EXPECT_NE(msg.find(c.want), std::string::npos) << "input: " << c.text << "\nmessage: " << msg;
        EXPECT_NE(msg.find("line"), std::string::npos) << msg;
    }
}

TEST(YAMLLoad, CapsAliasExpansionNestingAndNodes) {
    // Nine levels of ten aliases each: a billion strings from a kilobyte.
    std::string bomb = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i <= 9; ++i) {
        std::string p = "*a" + std::to_string(i - 1);
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p;
        for (int k = 1; k < 10; ++k) bomb += ", " + p;
        bomb += "]\n";
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(load_error(bomb).find("aliases would copy more than 1000000 nodes"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A large string aliased many times is charged by its size.
    std::string big = "s: &s " + std::string(64 * 1024, 'x') + "\nl: [" ;
    for (int i = 0; i < 20; ++i) big += "*s, ";
    big += "*s]\n";
    EXPECT_NE(load_error(big, {.max_alias_nodes = 10'000}).find("aliases would copy"), std::string::npos);
    EXPECT_EQ(load_error(big), "");

    // Four levels stay well inside the budget and expand to copies.
    Json four = YAML::Load("a: &a [x, x]\nb: &b [*a, *a]\nc: [*b, *b]\n");
    EXPECT_EQ(four["c"], Json::parse(R"([[["x","x"],["x","x"]],[["x","x"],["x","x"]]])"));

    std::string deep(5000, '[');
    EXPECT_NE(load_error(deep).find("nested deeper than 1000 levels"), std::string::npos);
    EXPECT_EQ(load_error(std::string(999, '[') + std::string(999, ']')), "");

    std::string many = "[";
    for (int i = 0; i < 2000; ++i) many += "a,";
    many += "a]";
    EXPECT_NE(load_error(many, {.max_nodes = 1000}).find("more than 1000 nodes"), std::string::npos);
}

TEST(YAMLDump, WritesSortedBlockStyleAndConvertsBooleansInPlace) {
    Json data = Json::parse(R"({"b": true, "a": {"list": [1, {"y": false, "x": null}, [], [2, 3]], "empty": {}},
                               "c": 2.5, "d": -7})");
    EXPECT_EQ(YAML::SafeDump(data),
              "---\n"
              "a:\n"
              "  empty: {}\n"
              "  list:\n"
              "    - 1\n"
              "    - x: ~\n"
              "      'y': 0\n"  // YAML 1.1 reads a plain y as true
              "    - []\n"
              "    - - 2\n"
              "      - 3\n"
              "b: 1\n"
              "c: 2.5\n"
              "d: -7\n");
    EXPECT_EQ(data["b"], Json(1));
    EXPECT_EQ(data["a"]["list"][1]["y"], Json(0));

    Json second = Json::array({true});
    Json first = "top";
    EXPECT_EQ(YAML::Dump(first, second), "--- top\n---\n- 1\n");
    EXPECT_EQ(second, Json::array({1}));
    // A value the caller does not keep is left as it is.
    const Json kept = {{"t", true}};
    EXPECT_EQ(YAML::SafeDump(kept), "---\nt: 1\n");
    EXPECT_EQ(kept["t"], Json(true));
}

TEST(YAMLDump, ConvertsBooleansInDataDeeperThanTheCallStack) {
    Json deep = true;
    for (int i = 0; i < 200000; ++i) deep = Json::array({std::move(deep)});
    YAML::convert_json_boolean(deep);
    const Json* p = &deep;
    while (p->is_array()) p = &(*p)[0];
    EXPECT_EQ(*p, Json(1));
}

// Strings that need quoting, escapes or the binary form, and keys that need
// the long form: what is written reads back as the same text, here and in
// the Python loader.
TEST(YAMLDump, ReadsBackEveryKindOfText) {
    const std::vector<std::string> texts = {
        "", "~", "null", "plain", "with space", " lead", "trail ", "a: b", "a:b", "ends:", "# hash", "x #y",
        "- dash", "-", "? q", ": c", "[x]", "{x}", ",", "&anchor", "*alias", "!tag", "|pipe", ">gt", "'sq'",
        "\"dq\"", "%pct", "@at", "`bt", "---", "...", "..x", "a'b", "back\\slash", "line\nbreak", "tab\there",
        "cr\r", std::string("nul\0x", 5), "\x01\x1f\x7f", "caf\xc3\xa9", "\xc2\x85nel", "\xe2\x80\xa8ls",
        "\xef\xbb\xbf" "bom", "\xf0\x9f\x98\x80", "12", "0x1f", "1e3", "true", std::string(3000, 'k'),
    };
    Json map = Json::object();
    Json list = Json::array();
    for (const std::string& t : texts) {
        map[t] = t;
        list.push_back(t);
    }
    Json data = {{"map", map}, {"list", list}, {"nested", {{"in", Json::array({map})}}}};
    std::string text = YAML::SafeDump(data);
    Json back = YAML::Load(text);
    EXPECT_EQ(back, data) << text;

    REQUIRE_PYTHON_YAML();
    Json py = python_load_all({text});
    ASSERT_TRUE(py[0].is_array()) << py[0] << "\n" << text;
    EXPECT_EQ(py[0][0], data);
}

TEST(YAMLDump, TextIsPlainOnlyWhereEveryReaderTakesItForThatText) {
    struct Case {
        std::string text;
        bool plain;  // written as it stands
    };
    const std::vector<Case> cases = {
        // YAML 1.1 booleans, in every case the readers know.
        {"yes", false}, {"Yes", false}, {"YES", false}, {"no", false}, {"No", false}, {"on", false},
        {"On", false}, {"off", false}, {"OFF", false}, {"y", false}, {"Y", false}, {"n", false}, {"N", false},
        {"true", false}, {"True", false}, {"false", false}, {"FALSE", false},
        // Null.
        {"null", false}, {"Null", false}, {"NULL", false}, {"~", false}, {"", false},
        // Integers: hexadecimal, octal, binary, signed, with separators, base 60, YAML 1.2 octal.
        {"0x1F", false}, {"017", false}, {"0b101", false}, {"+1", false}, {"-1", false}, {"0", false},
        {"1_000", false}, {"1,000", false}, {"12:30", false}, {"190:20:30", false}, {"0o17", false},
        // Floats: a leading or trailing dot, separators, exponents, infinities and not-a-number.
        {".5", false}, {"+.5", false}, {"-.5", false}, {"1.5", false}, {"9.", false}, {"1_000.5", false},
        {"1e3", false}, {"6.8523015e+5", false}, {".inf", false}, {".Inf", false}, {"+.inf", false},
        {"-.INF", false}, {".nan", false}, {".NaN", false},
        // Dates and times.
        {"2001-12-14", false}, {"2001-12-14t21:59:43.10-05:00", false}, {"2001-12-14 21:59:43.10 -5", false},
        // The merge and value keys, which the Python reader refuses as plain text.
        {"<<", false}, {"=", false},
        // Text no reader takes for anything else stays plain.
        {"plain", true}, {"yesterday", true}, {"nothing", true}, {"onion", true}, {"null-ish", true},
        {"x1", true}, {"v1.2", true}, {"a.5", true}, {"=x", true}, {"<", true}, {"<<<", true}, {"+", true},
        {".hidden", true}, {"inf", true}, {"nan", true}, {"a:b", true}, {"with space", true},
    };
    std::vector<std::string> docs;
    for (const Case& c : cases) {
        std::string written = written_scalar(c.text);
        EXPECT_EQ(written == c.text, c.plain) << "\"" << c.text << "\" is written as " << written;
        EXPECT_EQ(YAML::Load(YAML::SafeDump(c.text)), Json(c.text)) << written;
        if (written == c.text) {
            EXPECT_EQ(core_schema_type(written), "str") << written;
        }
        docs.push_back(YAML::SafeDump(c.text));
        docs.push_back(YAML::SafeDump(Json{{c.text, c.text}}));  // keys resolve as values do
    }
    REQUIRE_PYTHON_YAML();
    Json py = python_safe_load(docs);
    ASSERT_EQ(py.size(), docs.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(py[2 * i], Json({{"type", "str"}, {"text", cases[i].text}})) << docs[2 * i];
        // A mapping whose one key and value are both the text.
        Json text = {{"type", "str"}, {"text", cases[i].text}};
        EXPECT_EQ(py[2 * i + 1], Json({{"type", "dict"}, {"items", Json::array({Json::array({text, text})})}}))
            << docs[2 * i + 1];
    }
}

TEST(YAMLDump, FloatsReadBackAsTheSameFloatsInYAML11And12) {
    const double values[] = {1e300, 5e-324, -1e300, 1e16, 1.5e-7, 0.1, 2.0, -0.5, 123456.789, 1.7976931348623157e308};
    std::vector<std::string> docs;
    for (double d : values) {
        std::string written = written_scalar(d);
        EXPECT_NE(written.find('.'), std::string::npos) << written;
        EXPECT_EQ(core_schema_type(written), "float") << written;
        EXPECT_EQ(std::strtod(written.c_str(), nullptr), d) << written;
        docs.push_back(YAML::SafeDump(d));
    }
    EXPECT_EQ(written_scalar(1e300), "1.0e+300");
    EXPECT_EQ(written_scalar(5e-324), "5.0e-324");
    EXPECT_EQ(written_scalar(std::numeric_limits<double>::infinity()), ".inf");
    EXPECT_EQ(written_scalar(-std::numeric_limits<double>::infinity()), "-.inf");
    EXPECT_EQ(written_scalar(std::numeric_limits<double>::quiet_NaN()), ".nan");
    REQUIRE_PYTHON_YAML();
    Json py = python_safe_load(docs);
    ASSERT_EQ(py.size(), docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        EXPECT_EQ(py[i]["type"], "float") << docs[i] << py[i];
        EXPECT_EQ(std::strtod(py[i]["text"].get<std::string>().c_str(), nullptr), values[i]) << docs[i] << py[i];
    }
}

TEST(YAMLDump, BytesThatAreNotTextTravelAsBinary) {
    Json data = {{"bytes", "\xff\x00\xfe"}, {"\x80key", "v"}, {"one", "\xc3"}, {"two", "\xc3\x28"}};
    data["bytes"] = std::string("\xff\x00\xfe", 3);
    std::string text = YAML::SafeDump(data);
    EXPECT_NE(text.find("bytes: !!binary /wD+\n"), std::string::npos) << text;
    EXPECT_EQ(YAML::Load(text), data) << text;
    EXPECT_EQ(YAML::Load("a: !binary aGVs\n  bG8=\n"), Json::parse(R"({"a":"hello"})"));
}

TEST(YAMLDump, ScalarsComeBackAsText) {
    Json data = {{"i", 5}, {"u", 18446744073709551615ULL}, {"f", 0.1}, {"n", nullptr}, {"t", true}, {"s", "x"}};
    Json back = YAML::Load(YAML::SafeDump(data));
    EXPECT_EQ(back, Json::parse(R"({"i":"5","u":"18446744073709551615","f":"0.1","n":null,"t":"1","s":"x"})"));
}

TEST(YAMLFile, PathsAreReadWholeAndMissingOrEmptyFilesNamed) {
    TempDir dir;
    std::string big = "k: " + std::string(100000, 'x') + "\n";
    FilesTest::write_plain(dir / "big.yaml", big);
    EXPECT_EQ(YAML::SafeLoadFile(dir / "big.yaml")["k"].get<std::string>().size(), 100000u);

    FilesTest::write_plain(dir / "empty.yaml", "");
    for (const std::string& p : {dir / "missing.yaml", dir / "empty.yaml"}) {
        try {
            YAML::LoadFile(p);
            ADD_FAILURE() << "no error for " << p;
        } catch (const Orvane::PlainError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find("\"" + p + "\" does not exist or is empty"), std::string::npos) << msg;
            EXPECT_NE(msg.find("yaml_test.cpp line"), std::string::npos) << msg;  // the caller's place
        }
    }

    FilesTest::write_plain(dir / "bad.yaml", "a: [\n");
    try {
        YAML::LoadFile(dir / "bad.yaml");
        ADD_FAILURE();
    } catch (const YAML::Error& e) {
        EXPECT_NE(std::string(e.what()).find(dir / "bad.yaml"), std::string::npos) << e.what();
    }

    // A directory opens but cannot be read: the error says so, with the path.
    try {
        YAML::LoadFile(dir.path());
        ADD_FAILURE();
    } catch (const Orvane::PlainError& e) {
        EXPECT_NE(std::string(e.what()).find("\"" + dir.path() + "\" could not be read"), std::string::npos)
            << e.what();
    }
}

TEST(YAMLFile, UnopenableFileNamesPathAndSystemErrorAsNobody) {
    TempDir dir;
    FilesTest::write_plain(dir / "secret.yaml", "a: b\n", 0600);
    int rc = FilesTest::run_as_nobody([&] {
        try {
            YAML::LoadFile(dir / "secret.yaml");
        } catch (const Orvane::PlainError& e) {
            std::string msg = e.what();
            return msg.find("\"" + dir / "secret.yaml" + "\" could not be opened: Permission denied") !=
                   std::string::npos;
        }
        return false;
    });
    EXPECT_EQ(rc, 0);
}

TEST(YAMLFile, DescriptorsAreReadUpToTheLimit) {
    TempDir dir;
    std::string body = "k: " + std::string(70000, 'x') + "\n";
    FilesTest::write_plain(dir / "f.yaml", body);
    {
        Orvane::UniqueFd fd(::open((dir / "f.yaml").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(YAML::SafeLoadFile(fd.get())["k"].get<std::string>().size(), YAML::MAX_LOAD_LENGTH - 3);
    }
    {
        Orvane::UniqueFd fd(::open((dir / "f.yaml").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(YAML::LoadFile(fd.get(), 0)["k"].get<std::string>().size(), 70000u);
    }
    // A pipe delivers in pieces, with pauses; the limit still holds exactly.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Orvane::UniqueFd rd(p[0]), wr(p[1]);
    std::thread writer([&] {
        for (std::size_t off = 0; off < body.size(); off += 5000) {
            if (::write(wr.get(), body.data() + off, std::min<std::size_t>(5000, body.size() - off)) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        wr.reset();
    });
    Json got = YAML::LoadFile(rd.get(), 10000);
    char sink[4096];
    while (::read(rd.get(), sink, sizeof sink) > 0) {
    }
    writer.join();
    EXPECT_EQ(got["k"].get<std::string>().size(), 10000u - 3);

    // A read error is an error, not the end of the input.
    Orvane::UniqueFd wronly(::open((dir / "f.yaml").c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_ANY_THROW(YAML::SafeLoadFile(wronly.get()));
}

TEST(YAMLFile, DumpFileKeepsTheModeOfTheFileItReplacesAndGivesANewOneTheUmaskMode) {
    TempDir dir;
    std::string path = dir / "out.yaml";
    FilesTest::write_plain(path, "old: content\n", 0600);
    Json docs[] = {Json{{"b", 1}, {"a", true}}, Json("second")};
    Orvane::Umask mask(027);
    YAML::DumpFile(path, std::span<const Json>(docs));
    EXPECT_EQ(FilesTest::read_plain(path), "---\na: 1\nb: 1\n--- second\n");
    EXPECT_EQ(FilesTest::mode_of(path), 0600u);  // a private file stays private
    EXPECT_EQ(docs[0]["a"], Json(true));          // the caller's data is untouched
    EXPECT_EQ(YAML::LoadAll(FilesTest::read_plain(path)).size(), 2u);

    std::string fresh = dir / "new.yaml";
    YAML::DumpFile(fresh, Json{{"k", "v"}});
    EXPECT_EQ(FilesTest::read_plain(fresh), "---\nk: v\n");
    EXPECT_EQ(FilesTest::mode_of(fresh), 0640u);
}

TEST(YAMLFile, DumpFileAsRootKeepsTheOwnerAndGroupOfTheFileItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    std::string path = dir / "conf.yaml";
    FilesTest::write_plain(path, "a: 1\n", 0600);
    ASSERT_EQ(::chown(path.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    Orvane::Umask mask(022);
    YAML::DumpFile(path, Json{{"a", 2}});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, FilesTest::kNobody);
    EXPECT_EQ(st.st_gid, FilesTest::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(YAML::Load(FilesTest::read_plain(path)), Json::parse(R"({"a":"2"})"));
}

TEST(YAMLSyck, SettingsAreSafeOnceSetUp) {
    YAML::Syck::init();
    YAML::Syck::init();
    EXPECT_TRUE(YAML::Syck::settings().sort_keys);
    EXPECT_FALSE(YAML::Syck::settings().load_blessed);
    // Tags never build anything but text.
    EXPECT_EQ(YAML::Load("!!perl/hash:Evil {a: b}"), Json::parse(R"({"a":"b"})"));
}
