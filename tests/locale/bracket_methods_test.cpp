// Every bracket method in the three output contexts, the markup escaping,
// refused addresses, and method failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "locale/BracketNotation.hpp"

namespace {

using namespace Orvane;
using namespace Orvane::BracketNotation;

// Handed to render() as the current time, so the is_future cases do not depend on the day the
// tests run.
constexpr double kNow = 1798761600;  // 2027-01-01T00:00:00Z

// One tag selects both the locale data and the language of the environment, so the two cannot
// disagree. The empty policy leaves only the deny-list in force. Errors from compiling and from
// rendering both pass through to the caller.
std::string run(std::string_view phrase, std::vector<Value> args = {}, OutputContext context = OutputContext::Plain,
                std::string_view tag = "en") {
    auto data = LocaleData::for_tag(tag);
    auto compiled = compile(phrase, {});
    RenderEnv env{.data = *data, .context = context, .language_tag = std::string(tag), .now = kNow};
    return render(*compiled, env, args);
}

std::string html(std::string_view phrase, std::vector<Value> args = {}) {
    return run(phrase, std::move(args), OutputContext::Html);
}

// The text of the render error, or "" when it renders.
std::string render_error(std::string_view phrase, std::vector<Value> args = {},
                         OutputContext context = OutputContext::Html) {
    // The try block covers compiling as well, so a phrase with a grammar error returns text too.
    // Tests therefore search for the particular message and do not settle for a non-empty result.
    try {
        run(phrase, std::move(args), context);
    } catch (const BracketNotationError& e) {
        return e.to_en_string_no_id();
    }
    return "";
}

struct Case {
    const char* phrase;
    std::vector<Value> args;
    const char* want;
};

void expect_cases(const std::vector<Case>& cases, OutputContext context) {
    // The expectation does not stop the loop, so one wrong row does not hide the rows after it;
    // the phrase in the output tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(run(c.phrase, c.args, context), c.want) << c.phrase;
}

// Without a count of places numf shows at most three, so 1234.56789 becomes 1,234.568. Ties go to
// the even digit: -1234.5 with no places is -1,234, and .125 with two is 0.12. Numbers given as
// text may have spaces around them, a plus sign or an exponent, and a twenty-digit integer keeps
// all its digits, which a double could not hold.
TEST(BracketMethods, NumbersPluralsAndUnitsInEnglish) {
    // quant puts the number before the chosen form unless the form has %s, which then marks its
    // place. A third form is used for zero. An array argument is the number and its decimal
    // places, which is why 1.04 with one place reads "1 file". Byte units step by 1024: 1536 bytes
    // are 1.5 kB, and 1.5 GB are 1,536 MB.
    expect_cases(
        {
            {"[numf,_1]", {1234567.891}, "1,234,567.891"},
            {"[numf,_1]", {1234.56789}, "1,234.568"},
            {"[numf,_1,1]", {1234.56789}, "1,234.6"},
            {"[numf,_1,0]", {"-1234.5"}, "-1,234"},  // half-even
            {"[numf,_1]", {"12345678901234567890"}, "12,345,678,901,234,567,890"},
            {"[numf,_1]", {" 1.5e3 "}, "1,500"},
            {"[numf,_1,2]", {"+.125"}, "0.12"},
            {"[numf,_1]", {uint64_t{18446744073709551615u}}, "18,446,744,073,709,551,615"},
            {"[quant,_1,file,files]", {1}, "1 file"},
            {"[quant,_1,file,files]", {0}, "0 files"},
            {"[quant,_1,file,files]", {2}, "2 files"},
            {"[quant,_1,file,files]", {1.5}, "1.5 files"},
            {"[quant,_1,file,files]", {1000}, "1,000 files"},
            {"[quant,_1,file,files,no files]", {0}, "no files"},
            {"[quant,_1,file,files,no files]", {1}, "1 file"},
            {"[quant,_1,%s file in _2,%s files in _2]", {3, "/tmp"}, "3 files in /tmp"},
            {"[quant,_1,one (%s),many (%s)]", {1}, "one (1)"},
            // The form follows the number as shown: 1.04 rounded to one place is "1".
            {"[quant,_1,file,files]", {Value::array({1.04, 2})}, "1.04 files"},
            {"[quant,_1,file,files]", {Value::array({1.04, 1})}, "1 file"},
            {"[quant,_1,file,files]", {Value::array({2.12345})}, "2.123 files"},
            {"[numerate,_1,file,files]", {1}, "file"},
            {"[numerate,_1,file,files]", {7}, "files"},
            {"[format_bytes,_1]", {512}, "512 byte"},
            {"[format_bytes,_1]", {1536}, "1.5 kB"},
            {"[format_bytes,_1,0]", {1536}, "2 kB"},
            {"[format_bytes,_1]", {5.0 * 1024 * 1024 * 1024}, "5 GB"},
            {"[convert,_1,km,mi,2]", {10}, "6.21"},
            {"[convert,_1,C,F]", {100}, "212"},
            {"[convert,_1,GB,MB]", {1.5}, "1,536"},
        },
        OutputContext::Plain);
}

// False, null, the empty text, 0 and "0" count as false, but the text "0.0" is true. The optional
// last form of boolean is for null alone, so 0 still gives "no". is_defined asks only whether a
// value is there: 0 is set, and a missing argument is unset, unless a last form is given for
// values that are set but false.
TEST(BracketMethods, ChoicesFollowTheTruthRuleAndTheClock) {
    // is_future is strict, so the present second is already "earlier". Offsets are applied before
    // comparing: 01:00:01+02:00 on 1 January is 23:00:01 UTC on 31 December, which lies before
    // kNow. A text of digits alone is taken as seconds since the epoch.
    expect_cases(
        {
            {"[boolean,_1,yes,no]", {true}, "yes"},
            {"[boolean,_1,yes,no]", {"0"}, "no"},
            {"[boolean,_1,yes,no]", {""}, "no"},
            {"[boolean,_1,yes,no]", {nullptr}, "no"},
            {"[boolean,_1,yes,no,unknown]", {nullptr}, "unknown"},
            {"[boolean,_1,yes,no,unknown]", {0}, "no"},
            {"[boolean,_1,yes _1,no]", {"0.0"}, "yes 0.0"},
            {"[is_defined,_1,set,unset]", {0}, "set"},
            {"[is_defined,_1,set,unset]", {}, "unset"},
            {"[is_defined,_1,set,unset,set but false]", {0}, "set but false"},
            {"[is_defined,_1,set,unset,set but false]", {"x"}, "set"},
            {"[is_future,_1,later,earlier]", {kNow + 1}, "later"},
            {"[is_future,_1,later,earlier]", {kNow}, "earlier"},
            {"[is_future,_1,later,earlier]", {"2027-01-01T00:00:01Z"}, "later"},
            {"[is_future,_1,later,earlier]", {"2027-01-01T01:00:01+02:00"}, "earlier"},
            {"[is_future,_1,later,earlier]", {"2026-12-31"}, "earlier"},
            {"[is_future,_1,later,earlier]", {"1798761601"}, "later"},
        },
        OutputContext::Plain);
}

// Arrays are flattened at any depth before the list is built, so the number of final items decides
// the punctuation: two take only the word, three also take commas, and an empty array gives empty
// text.
TEST(BracketMethods, ListsFlattenAndQuote) {
    // The first argument of join is the separator. A comma used as separator has to be written
    // "~," because a bare one would end the argument.
    expect_cases(
        {
            {"[list_and,_1,_2,_3]", {"a", "b", "c"}, "a, b, and c"},
            {"[list_and,_*]", {"a", Value::array({"b", Value::array({"c"})})}, "a, b, and c"},
            {"[list_and,_1]", {Value::array({"a", "b"})}, "a and b"},
            {"[list_or,_1]", {Value::array({"a", "b", "c"})}, "a, b, or c"},
            {"[list_and_quoted,_1]", {Value::array({"a", "b"})}, "“a” and “b”"},
            {"[list_or_quoted,_1]", {Value::array({"x"})}, "“x”"},
            {"[list_and,_1]", {Value::array()}, ""},
            {"[join,-,_1,c]", {Value::array({"a", "b"})}, "a-b-c"},
            {"[join,~,,_*]", {1, 2, 3}, "1,2,3"},
        },
        OutputContext::Plain);
}

// The second argument is a pattern or the name of a stored format, and the third a time zone.
// Midnight UTC shows the zone at work: it is 19:00 on the previous day in New York and 05:30 in
// Kolkata. With no pattern the long date without a time is used.
TEST(BracketMethods, DatesUseTheFormatAndTimeZone) {
    expect_cases(
        {
            {"[datetime,_1,yyyy-MM-dd HH:mm]", {kNow}, "2027-01-01 00:00"},
            {"[datetime,_1,yyyy-MM-dd HH:mm,America/New_York]", {kNow}, "2026-12-31 19:00"},
            {"[datetime,_1,yyyy-MM-dd HH:mm:ss,Asia/Kolkata]", {"2027-01-01T00:00:00Z"}, "2027-01-01 05:30:00"},
            {"[datetime,_1]", {kNow}, "January 1, 2027"},
            {"[datetime,_1,date_format_short]", {kNow}, "1/1/27"},
        },
        OutputContext::Plain);
    // Month and weekday names come from the language of the run, while the order of the parts
    // stays as the pattern gives it.
    EXPECT_EQ(run("[datetime,_1,EEEE d MMMM y,Europe/Paris]", {kNow}, OutputContext::Plain, "fr"),
              "vendredi 1 janvier 2027");
}

// The output context is chosen at rendering, so each phrase has to make sense in all three forms.
// Where HTML carries information in an attribute, the other two write it out: an abbreviation is
// followed by its title in parentheses, and a link by its address.
TEST(BracketMethods, MarkupInPlainAnsiAndHtml) {
    struct Row {
        const char* phrase;
        std::vector<Value> args;
        const char* plain;
        const char* ansi;
        const char* html;
    };
    // Only strong, em and underline have terminal codes (1, 3 and 4, each ended by a reset); the
    // other rows read the same in ANSI as in plain text. Arguments left over after the text are
    // attribute names and values in pairs, except for class, which joins them with spaces, and
    // attr, which here takes an object. asis is still escaped in HTML. An unknown output name
    // gives its text, whereas an unknown method name is a compile error.
    const std::vector<Row> rows = {
        {"[output,strong,_1]", {"bold"}, "bold", "\x1b[1mbold\x1b[0m", "<strong>bold</strong>"},
        {"[output_strong,_1,id,x]", {"b"}, "b", "\x1b[1mb\x1b[0m", "<strong id=\"x\">b</strong>"},
        {"[output,em,it _1]", {"is"}, "it is", "\x1b[3mit is\x1b[0m", "<em>it is</em>"},
        {"[output,underline,u]", {}, "u", "\x1b[4mu\x1b[0m", "<u>u</u>"},
        {"[output,sup,2]", {}, "2", "2", "<sup>2</sup>"},
        {"[output,sub,2]", {}, "2", "2", "<sub>2</sub>"},
        {"[output,class,t,a,b]", {}, "t", "t", "<span class=\"a b\">t</span>"},
        {"[output,attr,t,_1]", {Json{{"lang", "fr"}, {"title", "x"}}}, "t", "t", "<span lang=\"fr\" title=\"x\">t</span>"},
        {"[output,inline,t,class,c]", {}, "t", "t", "<span class=\"c\">t</span>"},
        {"[output,block,t]", {}, "t", "t", "<div>t</div>"},
        {"[output,img,/i.png,icon]", {}, "icon", "icon", "<img src=\"/i.png\" alt=\"icon\" />"},
        {"[output,abbr,TLS,Transport Layer Security]", {}, "TLS (Transport Layer Security)",
         "TLS (Transport Layer Security)", "<abbr title=\"Transport Layer Security\">TLS</abbr>"},
        {"[output,acronym,NASA,space]", {}, "NASA (space)", "NASA (space)", "<abbr title=\"space\">NASA</abbr>"},
        {"[output,url,_1,the docs]", {"https://x.test/?a=1&b=2"}, "the docs (https://x.test/?a=1&b=2)",
         "the docs (https://x.test/?a=1&b=2)", "<a href=\"https://x.test/?a=1&amp;b=2\">the docs</a>"},
        {"[output,url,_1]", {"https://x.test/"}, "https://x.test/", "https://x.test/",
         "<a href=\"https://x.test/\">https://x.test/</a>"},
        {"[output,url,/p,p,target,_blank]", {}, "p (/p)", "p (/p)", "<a href=\"/p\" target=\"_blank\">p</a>"},
        {"[output,chr,60]", {}, "<", "<", "&lt;"},
        {"[output,chr,_1]", {8364}, "€", "€", "€"},
        {"[output,chr,&]", {}, "&", "&", "&amp;"},
        {"a[output,amp]b", {}, "a&b", "a&b", "a&amp;b"},
        {"a[output,nbsp]b", {}, "a\u00A0b", "a\u00A0b", "a&nbsp;b"},
        {"[output,asis,<b>]", {}, "<b>", "<b>", "&lt;b&gt;"},
        {"[output,no_such,_1 stays]", {"it"}, "it stays", "it stays", "it stays"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(run(r.phrase, r.args, OutputContext::Plain), r.plain) << r.phrase;
        EXPECT_EQ(run(r.phrase, r.args, OutputContext::Ansi), r.ansi) << r.phrase;
        EXPECT_EQ(run(r.phrase, r.args, OutputContext::Html), r.html) << r.phrase;
    }
}

TEST(BracketMethods, HtmlEscapesTextAndAttributeValuesFromArguments) {
    // The text holds the five characters that HTML escaping has to replace: both kinds of quote,
    // both angle brackets and the ampersand. It starts with a quote and a bracket so that,
    // unescaped, it would end an attribute value and its element.
    const std::string evil = "\"><script>alert('x')</script>&";
    const std::string escaped = "&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;";
    // The same text is sent to each place where an argument can land: element text, a named
    // attribute, a class, a title, an alt text, link text and a value from an object. A method
    // that builds its markup by a path of its own needs a row here.
    EXPECT_EQ(html("[output,strong,_1]", {evil}), "<strong>" + escaped + "</strong>");
    EXPECT_EQ(html("[output,strong,x,title,_1]", {evil}), "<strong title=\"" + escaped + "\">x</strong>");
    EXPECT_EQ(html("[output,class,x,_1]", {evil}), "<span class=\"" + escaped + "\">x</span>");
    EXPECT_EQ(html("[output,abbr,x,_1]", {evil}), "<abbr title=\"" + escaped + "\">x</abbr>");
    EXPECT_EQ(html("[output,img,/a.png,_1]", {evil}), "<img src=\"/a.png\" alt=\"" + escaped + "\" />");
    // Address and link text come from different arguments and are escaped separately. Quotes in an
    // address are not refused but become &quot; inside href.
    EXPECT_EQ(html("[output,url,_1,_2]", {"/a?x=\"y\"", evil}), "<a href=\"/a?x=&quot;y&quot;\">" + escaped + "</a>");
    EXPECT_EQ(html("[output,attr,x,_1]", {Json{{"title", evil}}}), "<span title=\"" + escaped + "\">x</span>");
    // An attribute name cannot break out of the element.
    EXPECT_NE(render_error("[output,strong,x,_1,v]", {"onx=1 y"}).find("“onx=1 y” is not an attribute name."),
              std::string::npos);
    // Outside HTML the text is left as it is.
    EXPECT_EQ(run("[output,strong,_1]", {evil}), evil);
}

// Browsers ignore letter case in a scheme, drop leading spaces and control characters, and remove
// tabs and line breaks inside an address. The check must see through the same disguises, or
// "java\tscr\nipt:" would pass here and still run in the page.
TEST(BracketMethods, ScriptAndDataAddressesAreRefusedInEveryForm) {
    for (const char* address : {"javascript:alert(1)", "JavaScript:alert(1)", "  javascript:x", "\x01\x1fjavascript:x",
                                "java\tscr\nipt:x", "\tjav\rascript:x", "data:text/html,<script>", "DATA:x"}) {
        // An address can arrive through the url and img forms or as a plain href or src attribute
        // on another element, so the check has to cover attributes as well as the two link forms.
        for (const char* phrase : {"[output,url,_1,t]", "[output,img,_1,t]", "[output,strong,t,href,_1]",
                                   "[output,attr,t,src,_1]"}) {
            std::string err = render_error(phrase, {address});
            EXPECT_NE(err.find("uses a scheme that is not allowed."), std::string::npos) << phrase << " " << address;
        }
        // The refusal does not depend on the context: plain text, where nothing could run, rejects
        // the same addresses.
        EXPECT_NE(render_error("[output,url,_1]", {address}, OutputContext::Plain).find("not allowed"), std::string::npos);
    }
    // These look similar but are accepted. In "./javascript:x" a slash comes before the colon, so
    // there is no scheme, and "datapath/x" merely starts with the same letters.
    for (const char* fine : {"https://x.test/", "/relative", "mailto:a@x.test", "./javascript:x", "datapath/x"})
        EXPECT_EQ(render_error("[output,url,_1,t]", {fine}), "") << fine;
}

// The message is built in layers: the phrase, the method and the offset of its group come first,
// then the method's own complaint. The first row checks the whole sentence, the others only the
// part that differs.
TEST(BracketMethods, AFailingMethodNamesThePhraseTheMethodAndItsError) {
    struct Row {
        const char* phrase;
        std::vector<Value> args;
        const char* error;
    };
    // Bad input is refused, not repaired: "1,5" does not become 1.5, 30 February does not roll
    // over into March, and a surrogate such as 0xD800 is no character. "1e1000" lies beyond the
    // range of a double and is reported like text that is no number. convert tells an unknown unit
    // (stone) from two known units that do not measure the same thing (kg and km).
    const std::vector<Row> rows = {
        {"x [numf,_1]", {"abc"}, "The phrase “x [numf,_1]” failed in its method “numf” at offset 2: “abc” is not a number."},
        {"[numf,_1]", {}, "in its method “numf” at offset 0: No number was given."},
        {"[numf,_1]", {"1e1000"}, "“1e1000” is not a number."},
        {"[numf,_1]", {"1,5"}, "“1,5” is not a number."},
        {"[numf,_1,-1]", {1}, "“-1” is not a number of decimal places (0 to 20)."},
        {"[quant,_1]", {1}, "No plural forms were given."},
        {"[quant,_1,a,b]", {Value::array({1, "x"})}, "“x” is not a number."},
        {"[datetime,_1,yyyy,Mars/Olympus]", {0}, "The time zone “Mars/Olympus” is not known."},
        {"[datetime,_1]", {"2026-02-30"}, "“2026-02-30” is not a date."},
        {"[is_future,_1,a,b]", {"tomorrow"}, "“tomorrow” is not a date."},
        {"[convert,_1,kg,km]", {1}, "“kg” cannot be converted to “km”."},
        {"[convert,_1,kg,stone]", {1}, "“stone” is not a unit."},
        {"[output,chr,_1]", {0xD800}, "“55296” is not a character code."},
        {"[output,strong,x,id]", {}, "The attribute “id” has no value."},
        {"[output,_1,x]", {"strong,"}, ""},  // an output name with no such method gives the text
    };
    for (const auto& r : rows) {
        std::string err = render_error(r.phrase, r.args);
        // An empty expectation means the row must render. It needs its own branch because a search
        // for the empty text succeeds in any message, so the check below would pass even on an
        // error.
        if (!*r.error) {
            EXPECT_EQ(err, "") << r.phrase;
            continue;
        }
        EXPECT_NE(err.find(r.error), std::string::npos) << r.phrase << "\n" << err;
    }
    try {
        run("[numf,_1]", {"abc"});
        FAIL();
    } catch (const Exception& e) {
        // Method and offset are also stored as separate values, so a caller need not take the
        // sentence apart to find them.
        EXPECT_EQ(e.get("method"), "numf");
        EXPECT_EQ(e.get("offset"), 0);
    }
}

// When the output name comes from an argument it is unknown until rendering, so compiling can
// check only "output" itself. The policy given to compile() must still hold later, although
// render() is not handed it again.
TEST(BracketMethods, OutputByANameFromAnArgumentHonoursThePolicy) {
    auto data = LocaleData::for_tag("en");
    // Both names are needed: "output" lets the phrase compile, and "output_em" is the method it
    // turns into when the argument is "em".
    MethodPolicy policy{.allow_list = std::set<std::string>{"output", "output_em"}};
    auto compiled = compile("[output,_1,t]", policy);
    RenderEnv env{.data = *data, .context = OutputContext::Html, .language_tag = "en"};
    std::vector<Value> em{"em"}, strong{"strong"};
    // One compiled phrase is rendered with two argument lists, which shows that the decision is
    // taken anew for each rendering.
    EXPECT_EQ(render(*compiled, env, em), "<em>t</em>");
    try {
        render(*compiled, env, strong);
        FAIL() << "output_strong ran";
    } catch (const BracketNotationError& e) {
        EXPECT_NE(e.to_en_string_no_id().find("The method “output_strong” is not allowed."), std::string::npos);
    }
    // Written out, the name is checked when the phrase compiles.
    EXPECT_THROW(compile("[output,strong,t]", policy), BracketNotationError);
}

// Inside a method's argument a reference needs no brackets of its own, but it has to stand apart
// from letters: "a_1" and "_1b" stay as they are, while "_-1/_*" is replaced on both sides of the
// slash. An escaped "~_1" and the argument of asis keep the reference as text.
TEST(BracketMethods, ArgumentTextHoldsReferencesButAsisAndEscapesKeepThem) {
    expect_cases(
        {
            {"[output,strong,_1 of _2]", {3, 9}, "3 of 9"},
            {"[output,strong,~_1 of _2]", {3, 9}, "_1 of 9"},
            {"[output,strong,a_1 _1b _1]", {"X"}, "a_1 _1b X"},
            {"[output,strong,_-1/_*]", {"a", "b"}, "b/a, b"},
            {"[asis,_1]", {"X"}, "_1"},
            {"[join,_1,_2,_3]", {"+", "a", "b"}, "a+b"},
        },
        OutputContext::Plain);
}

}  // namespace
