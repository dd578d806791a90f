// The inside of bracket notation, shared by the compiler and the methods:
// the compiled nodes, the view a method gets of its call, and the table of
// methods. Not for use outside src/locale/.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "locale/BracketNotation.hpp"

namespace Orvane::BracketNotation::detail {

struct Ref {
    enum Kind { Index, FromEnd, All, Phrase } kind = Index;
    int n = 0;
};

// A literal text or a reference.
struct Piece {
    std::string text;
    std::optional<Ref> ref;
};

// One argument of a method as written: its pieces, and its text with the
// escapes resolved but no reference filled in.
struct ArgSpec {
    std::vector<Piece> pieces;
    std::string raw;
};

struct Call;
using MethodFn = std::string (*)(const Call&);
struct Method {
    MethodFn fn;
};

struct Node {
    enum Kind { Text, Reference, Call } kind = Text;
    std::string text;            // Text
    Ref ref;                     // Reference
    std::string name;            // Call
    const Method* method = nullptr;
    std::vector<ArgSpec> args;
    size_t offset = 0;           // of the group's "["
};

// What a method sees: its arguments (index 0 is the first after the name;
// `shift` hides leading ones when "output" hands on to output_<name>).
struct Call {
    const RenderEnv& env;
    const CompiledPhrase& phrase;
    const Node& node;
    std::span<const Value> args;
    size_t shift = 0;

    size_t size() const;
    // The argument's value: a lone reference gives the referenced value,
    // anything else its text. Past the end: null.
    Value value(size_t i) const;
    // The argument's text with references filled in; "" past the end.
    std::string text(size_t i) const;
    // The argument as written, references not filled in.
    const std::string& raw(size_t i) const;
    // Whether the phrase's policy lets it call `method`.
    bool allowed(std::string_view method) const;
    const Value* resolve(const Ref& ref, Value& scratch) const;
};

const std::map<std::string, Method, std::less<>>& methods();

std::string bounded_phrase(std::string_view phrase);
[[noreturn]] void compile_error(std::string_view phrase, size_t offset, std::string_view reason);

}  // namespace Orvane::BracketNotation::detail
