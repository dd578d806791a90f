// The grammar: literal text, escapes, references, groups and every compile
// error with the position it points at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "locale/BracketNotation.hpp"

namespace {

using namespace Orvane;
using namespace Orvane::BracketNotation;

// The policy reaches only compile(): render() is handed the compiled phrase, an environment and
// the arguments, so a refused method shows up here as an exception from the first call. The locale
// data is kept in a local until render() returns because the environment is built from *data.
std::string plain(std::string_view phrase, std::vector<Value> args = {}, const MethodPolicy& policy = {}) {
    auto data = LocaleData::for_tag("en");
    auto compiled = compile(phrase, policy);
    return render(*compiled, {.data = *data, .context = OutputContext::Plain, .language_tag = "en"}, args);
}

// The text of the compile error, or "" when it compiles.
std::string compile_error(std::string_view phrase, const MethodPolicy& policy = {}) {
    // Only the formatter's own error becomes text. An exception of another type leaves the helper
    // and fails the calling test, so an empty result does mean that the phrase compiled.
    try {
        compile(phrase, policy);
    } catch (const BracketNotationError& e) {
        return e.to_en_string_no_id();
    }
    return "";
}

// One bracket or tilde is enough, balanced or not. A lone "]" must answer true although it cannot
// compile, since compiling is what reports the error.
TEST(BracketNotation, NeedsCompilingOnlyForBracketsAndTildes) {
    EXPECT_FALSE(needs_compiling("Hello, world: 100% (done)."));
    EXPECT_FALSE(needs_compiling(""));
    for (const char* p : {"a[", "]", "~", "[_1]"}) EXPECT_TRUE(needs_compiling(p)) << p;
}

TEST(BracketNotation, RendersLiteralTextEscapesAndReferences) {
    struct Case {
        const char* phrase;
        std::vector<Value> args;
        const char* want;
    };
    // References count from 1, and negative ones from the end: with a, b and c, _-1 is c and _-2
    // is b. An index past either end gives empty text, as _-4 does with two arguments. _0 is the
    // source of the phrase itself, and _* joins all arguments with a comma and a space. True
    // renders as 1, false and null as nothing. Braces have no meaning in the grammar, so they pass
    // through from the phrase and from arguments alike.
    const std::vector<Case> cases = {
        {"plain text, commas, _1 and %s stay", {"x"}, "plain text, commas, _1 and %s stay"},
        {"~[not a group~] ~~ ~, ~x", {}, "[not a group] ~ , x"},
        {"[_1] and [_2]", {"a", "b"}, "a and b"},
        {"[_2][_1]", {"a", "b"}, "ba"},
        {"last [_-1], first of two from the end [_-2]", {"a", "b", "c"}, "last c, first of two from the end b"},
        {"all: [_*]", {"a", 2, "c"}, "all: a, 2, c"},
        {"self: [_0]", {}, "self: self: [_0]"},
        {"missing [_3] and [_-4] are empty", {"a", "b"}, "missing  and  are empty"},
        {"[_1]|[_2]|[_3]|[_4]|[_5]|[_6]", {1.5, true, false, nullptr, Value::array({1, "x"}), -7}, "1.5|1|||1, x|-7"},
        {"[_10]", {1, 2, 3, 4, 5, 6, 7, 8, 9, "ten"}, "ten"},
        {"{[_1]}", {"{}"}, "{{}}"},
        {"unicode: ü[_1]ö", {"ß"}, "unicode: üßö"},
        {"[comment,translators: keep this short]done", {}, "done"},
        {"[asis,_1 stays ~, and so does ~[this~]]", {"x"}, "_1 stays , and so does [this]"},
        // Escaped brackets are the only brackets a group may hold.
        {"[join,~[,_1,~]]", {"x"}, "x[]"},
        {"[join,~]~[,_*]", {"a", "b"}, "a][b"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain(c.phrase, c.args), c.want) << c.phrase;
}

TEST(BracketNotation, CompileErrorsNamePhraseReasonAndOffsetWithACaret) {
    struct Case {
        const char* phrase;
        const char* reason;
        size_t offset;
    };
    // Offsets count from zero. An unclosed group and a bad method name point at the opening
    // bracket, a nested group at the inner bracket, and surplus arguments at the first comma: in
    // "x [_1,extra] y" that is 5. An escaped "~]" does not close a group, so "[_1~]" is reported
    // at 0, while a final tilde is reported at its own place even when a group is still open.
    const std::vector<Case> cases = {
        {"Hello [_1", "a “[” is never closed", 6},
        {"Hello _1]", "a “]” closes no group", 8},
        {"[_1]]", "a “]” closes no group", 4},
        {"[_1~]", "a “[” is never closed", 0},
        {"ends with ~", "a “~” at the end has nothing to escape", 10},
        {"[_1~", "a “~” at the end has nothing to escape", 3},
        {"a [output,strong,[_1]] b", "a “[” opens a group inside a group (write “~[” for a literal one)", 17},
        {"x [] y", "the group has an empty method name", 2},
        {"x [,a] y", "the group has an empty method name", 2},
        {"x [no_such_method,a] y", "the method “no_such_method” does not exist", 2},
        {"x [maketext,a] y", "the method “maketext” is not allowed", 2},
        {"x [_private] y", "the method “_private” is not allowed", 2},
        {"x [_1,extra] y", "the reference “_1” takes no arguments", 5},
    };
    for (const auto& c : cases) {
        std::string err = compile_error(c.phrase);
        // The colon after the offset is part of the searched text, so an expected offset of 2
        // cannot be satisfied by a message that says 20.
        EXPECT_NE(err.find(std::string("The phrase “") + c.phrase + "” does not compile: " + c.reason + " at offset " +
                           std::to_string(c.offset) + ":"),
                  std::string::npos)
            << c.phrase << "\n" << err;
    }
    // The caret stands under the offending character.
    EXPECT_EQ(compile_error("Hello [_1"),
              "The phrase “Hello [_1” does not compile: a “[” is never closed at offset 6:\n"
              "  Hello [_1\n"
              "        ^");
}

TEST(BracketNotation, CompileErrorIsTheRegisteredClassWithItsMetadata) {
    try {
        // The "]" is the third character, hence offset 2 below. The handler takes the base
        // Exception on purpose: class name and metadata have to be reachable without knowing the
        // concrete type.
        compile("ab]", {});
        FAIL() << "compiled";
    } catch (const Exception& e) {
        EXPECT_TRUE(e.is_a("Locale::BracketNotation"));
        EXPECT_EQ(e.class_name(), "Orvane::Exception::Locale::BracketNotation");
        EXPECT_EQ(e.get("offset"), 2);
        EXPECT_EQ(e.get("phrase"), "ab]");
    }
    // A name that arrives as data becomes the same class.
    EXPECT_TRUE(Exception::is_known_type("Locale::BracketNotation"));
}

TEST(BracketNotation, ALongPhraseIsShownBoundedAroundTheFault) {
    // The phrase is 1001 bytes with the fault exactly in the middle, so an excerpt has to be cut
    // on both sides. The limit of 400 bytes covers the whole message, which therefore cannot quote
    // the phrase in full.
    std::string phrase = std::string(500, 'a') + "]" + std::string(500, 'b');
    std::string err = compile_error(phrase);
    EXPECT_LT(err.size(), 400u) << err;
    EXPECT_NE(err.find("at offset 500:"), std::string::npos) << err;
    // The excerpt line and the caret under the "]".
    auto nl = err.find('\n');
    // The message has three lines: the sentence, the excerpt and the caret. The second newline
    // separates the last two.
    auto nl2 = err.find('\n', nl + 1);
    std::string line = err.substr(nl + 1, nl2 - nl - 1);
    std::string caret = err.substr(nl2 + 1);
    // The caret is the last character of its line, so the length less one is the number of columns
    // before it.
    size_t col = caret.size() - 1;
    // Count code points of the line up to the caret column.
    size_t cp = 0, byte = 0;
    // Columns are code points but the string is indexed in bytes. Each round steps over one lead
    // byte and then the continuation bytes (0x80 to 0xBF) that follow it, so a three-byte
    // character such as “…” moves byte by 3 and cp by 1.
    while (byte < line.size() && cp < col) {
        ++byte;
        while (byte < line.size() && (static_cast<unsigned char>(line[byte]) & 0xC0) == 0x80) ++byte;
        ++cp;
    }
    // If the excerpt were shorter than the caret's column, byte would equal the length and
    // line[byte] would be the terminating null, which fails the comparison.
    EXPECT_EQ(line[byte], ']') << line << "\n" << caret;
}

TEST(BracketNotation, AllowListAndDenyListDecideWhichMethodsCompile) {
    // The list names one method that may be used and one that the deny-list holds, so the same
    // policy shows a permitted, an unlisted and a denied method.
    MethodPolicy only_comment{.allow_list = std::set<std::string>{"comment", "maketext"}};
    EXPECT_EQ(compile_error("[comment,x]", only_comment), "");
    EXPECT_NE(compile_error("a [asis,x]", only_comment).find("the method “asis” is not allowed at offset 2"),
              std::string::npos);
    // The deny-list wins over an allow-list that names the method.
    EXPECT_NE(compile_error("[maketext,x]", only_comment).find("the method “maketext” is not allowed"),
              std::string::npos);
    // References need no permission.
    EXPECT_EQ(plain("[_1]", {"ok"}, only_comment), "ok");
    // A policy without an allow-list permits a method unless it is denied; setting an allow-list
    // narrows that to the names in it.
    EXPECT_TRUE(is_allowed("asis", {}));
    EXPECT_FALSE(is_allowed("asis", only_comment));
    for (const auto& name : denied_methods()) EXPECT_FALSE(is_allowed(name, {})) << name;
    // The default list has to match the methods that exist, so a method added to one and not to
    // the other fails here.
    EXPECT_EQ(default_allow_list(), method_names());
}

}  // namespace

namespace {

// Random phrases from the characters that matter to the grammar: each one
// compiles and renders, or fails with the formatter's own error; nothing
// else escapes and (under the sanitizers) nothing reads out of bounds.
TEST(BracketNotation, RandomPhrasesCompileOrFailCleanly) {
    const std::string alphabet = "[]~,_-*0123 aoutp";
    // Whole names are mixed in because single characters would rarely spell a method, and most
    // groups would then fail on their name without reaching a renderer.
    const std::vector<std::string> words = {"output", "strong", "quant", "numf", "join", "asis", "_1", "_-1", "_*"};
    // The fixed seed gives the same 5000 phrases on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The assignment both
    // stores the new state and returns it.
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    auto data = LocaleData::for_tag("en");
    std::vector<Value> args{"a", 2, Value::array({"x", 3})};
    int compiled = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string phrase;
        // This counts pieces, not characters: from 0 to 23 of them, each a single character or a
        // whole word. Zero gives the empty phrase.
        size_t len = next() % 24;
        for (size_t i = 0; i < len; ++i) {
            if (next() % 4 == 0) phrase += words[(next() >> 8) % words.size()];
            else phrase += alphabet[(next() >> 8) % alphabet.size()];
        }
        try {
            auto c = compile(phrase, {});
            // Counted before rendering, so a phrase that compiles and then fails in one of its
            // methods still counts as compiled.
            ++compiled;
            for (auto context : {OutputContext::Plain, OutputContext::Html})
                render(*c, {.data = *data, .context = context, .language_tag = "en"}, args);
        } catch (const BracketNotationError&) {
        }
    }
    // Without this floor the test would also pass if compile() rejected nearly everything and the
    // renderers never ran.
    EXPECT_GT(compiled, 500);
}

}  // namespace
