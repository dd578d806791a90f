// Bracket notation: the message templates of the panel ("You have
// [quant,_1,file,files] in [_2].") compiled once into a small program and
// rendered with a locale's CLDR data and the phrase's arguments.
//
//   auto phrase = Orvane::BracketNotation::compile("[_1] has [quant,_2,file,files].", {});
//   auto data = Orvane::LocaleData::for_tag("en");
//   std::vector<Orvane::Json> args{"Bob", 3};
//   render(*phrase, {.data = *data, .context = OutputContext::Plain, .language_tag = "en"}, args);
//                                                        -> "Bob has 3 files."
//
// Grammar (the compiler and renderer are this system's own code):
// - Text outside a group is literal. "~" followed by any character stands
//   for that character ("~[", "~]", "~~", "~,"); a "~" at the very end of
//   the phrase has nothing to escape and is an error.
// - "[" opens a group and "]" closes it. Groups do not nest: a "[" inside a
//   group is an error (write "~[" for a literal one), and so is a "]" outside
//   a group or a "[" never closed.
// - Inside a group the parts are split on commas ("~," is a literal comma).
//   The first part is a method name or an argument reference; the others are
//   the method's arguments, kept exactly as written (spaces included).
// - Argument references: "_1".."_N" (the first to the N-th argument), "_-1"
//   .."_-N" (counted from the end), "_*" (every argument, as a list) and
//   "_0" (the phrase itself, as written). A reference past the last argument
//   is undefined (null), which renders as "". A group whose first part is a
//   reference outputs that argument and takes nothing else ("[_1,x]" is an
//   error).
// - An argument that is exactly one reference passes the argument's value
//   (number, list, ...) to the method; an argument with text around
//   references ("file _1 of _2") gets the references' texts filled in first.
//   A reference in argument text stands alone: "_1" inside "a_1" or "_12x"
//   is not one.
// - A method must exist, must not be on the deny-list and, when the policy
//   has an allow-list, must be on it. "[]" and "[,x]" have an empty method
//   name, which is an error.
//
// Text forms of values: strings as they are, integers in decimal, other
// numbers in their shortest exact decimal form, true as "1", false and null
// as "", lists as their items' texts joined by ", ", objects as JSON.
//
// Output contexts: in Plain context the markup methods give their text; in
// Ansi context they add terminal emphasis codes; in Html context they give
// elements, with the text and attribute values HTML-escaped. Literal text of
// the phrase and the texts of plain references ("[_1]") are output as they
// are in every context: the phrase is the catalogue's own text and callers
// pass HTML they mean as HTML. Addresses for links and images that use the
// "javascript:" or "data:" scheme are refused.
//
// Methods (argument lists; "text" arguments may hold references):
//   numf,number[,max decimals=3]          the number in the locale's format
//   quant,number|[number,max=3],forms..[,zero form]
//        forms in the locale's CLDR category order (zero one two few many
//        other, those the locale has); one form more than the locale has
//        categories is the zero form, used as it is for 0. Fewer forms than
//        categories: a category past the given forms takes the last form.
//        "%s" in a form is replaced by the formatted number; a form without
//        it gets the number and a space in front.
//   numerate,number,forms..               the chosen form alone (no number)
//   boolean,value,if true,if false[,if undefined]
//   is_defined,value,if defined,if undefined[,if defined but false]
//   is_future,date,if future,if past      date: epoch seconds or ISO 8601
//   list_and,items.. / list_or,items..    the locale's list patterns; lists
//   list_and_quoted / list_or_quoted      are flattened; quoted: each item in
//                                         the locale's quotation marks
//   join,separator,items..
//   datetime,epoch|ISO 8601[,format[,time zone]]
//        format: date_format_{short,medium,long,full},
//        time_format_{...}, datetime_format_{...} (default
//        date_format_long) or an ICU date pattern ("yyyy-MM-dd HH:mm");
//        time zone: an IANA name, default RenderEnv::time_zone, else UTC.
//   format_bytes,number[,max decimals=2]  1024-based units, CLDR unit names
//   convert,number,from unit,to unit[,max decimals=3]
//        length mm cm m km in ft yd mi, mass g kg oz lb, time s min h d,
//        data B KB MB GB TB (1024-based), temperature C F K
//   comment,...                           nothing (a note for translators)
//   asis,text                             the text as written, references
//                                         not filled in
//   output,name,text,args..               output_<name>; an unknown name
//                                         gives the text
//   output_strong / _em / _underline / _sup / _sub,text,attributes..
//   output_class,text,class names..       a span with those classes
//   output_attr / output_inline / output_block,text,attributes..
//        (span, span, div)
//   output_img,address[,alt text[,attributes..]]
//   output_abbr / output_acronym,short,full[,attributes..]
//   output_url,address[,link text[,attributes..]]
//   output_chr,code point|character   output_amp   output_nbsp
//   output_asis,text                      the text, escaped in Html context
// Attributes are name/value pairs of arguments, or one argument that is a
// JSON object; a name is letters, digits and "-_:." and starts with a
// letter, "_" or ":".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Exception.hpp"
#include "core/Json.hpp"
#include "locale/LocaleData.hpp"

namespace Orvane::BracketNotation {

// An argument of a phrase: string, number, bool, null (undefined) or a list.
using Value = Orvane::Json;

enum class OutputContext { Plain, Html, Ansi };

// Which methods a phrase may call. A method is allowed when it is not
// denied and, when `allow_list` is set, is on it.
struct MethodPolicy {
    std::optional<std::set<std::string>> allow_list;
};

// Every method the formatter has, by name.
const std::set<std::string>& method_names();
// Names a phrase may never call, whatever the allow-list says: the handle's
// own operations and internals.
const std::set<std::string>& denied_methods();
// The built-in allow-list: every formatter method.
const std::set<std::string>& default_allow_list();
// True when `policy` lets a phrase call `method`.
bool is_allowed(std::string_view method, const MethodPolicy& policy);

// True when the phrase holds "[", "]" or "~" and so must be compiled; any
// other phrase renders as itself.
bool needs_compiling(std::string_view phrase);

// The compiled form of one phrase: immutable, shared between threads.
class CompiledPhrase;

// Compiles `phrase`. Throws Error for an unbalanced "[" or "]", a trailing
// "~", a "[" inside a group, an empty method name, an unknown method, a
// method not allowed, or a reference group with further parts; the text
// names the phrase (bounded) and shows the offending offset with a caret
// under an excerpt.
std::shared_ptr<const CompiledPhrase> compile(std::string_view phrase, const MethodPolicy& policy);

// The phrase as it was compiled.
const std::string& source_of(const CompiledPhrase& phrase);

struct RenderEnv {
    const LocaleData& data;
    OutputContext context = OutputContext::Plain;
    std::string language_tag;
    // Default time zone of datetime (IANA name); empty: UTC.
    std::string time_zone;
    // The current time for is_future (epoch seconds); nullopt: the clock.
    std::optional<double> now;
};

// Renders a compiled phrase with its arguments ("_1" is args[0]). A method
// that fails throws Error naming the phrase, the method and its error.
std::string render(const CompiledPhrase& phrase, const RenderEnv& env, std::span<const Value> args);

// The text form of a value (see above).
std::string value_text(const Value& value);

// The one HTML-escaping rule of the markup methods (& < > " ').
std::string escape_html(std::string_view text);
// True when an address may become a link or image source: its scheme,
// after leading spaces and control characters are dropped and tabs and line
// breaks removed (browsers ignore them there), is neither "javascript:" nor
// "data:" in any letter case.
bool is_safe_address(std::string_view address);

}  // namespace Orvane::BracketNotation

namespace Orvane {

// A phrase that does not compile or a method that fails while rendering
// ("Locale::BracketNotation"). Metadata: "phrase" (bounded), "offset" (in
// bytes), and "method" for render errors.
class BracketNotationError : public Exception {
    ORVANE_EXCEPTION_BODY(BracketNotationError)
};

}  // namespace Orvane
