// A small wrapper over PCRE2 so that the system's documented patterns are used
// exactly as written (Perl syntax). Compile a pattern once, as a function-local
// static, and match it many times.
//
// Perl's `$` matches before a final newline: where a whole value is checked,
// anchor with \A...\z.
//
//   static const Orvane::Regex kName(R"(\A[A-Za-z_]\w*\z)");
//   if (kName.matches(text)) ...
//   if (auto m = kName.search(text)) std::string_view whole = m->group(0);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane {

class Regex {
public:
    enum Flags : uint32_t {
        None = 0,
        Caseless = 1u << 0,   // /i
        Multiline = 1u << 1,  // /m
        DotAll = 1u << 2,     // /s
        Extended = 1u << 3,   // /x
        Utf = 1u << 4,        // treat the pattern and subjects as UTF-8
    };

    // One successful match: the groups as views into the subject.
    class Match {
    public:
        // Group n's text, or nullopt when the group did not take part.
        std::optional<std::string_view> group_opt(size_t n) const;
        // Group n's text, "" when it did not take part.
        std::string_view group(size_t n) const { return group_opt(n).value_or(std::string_view{}); }
        size_t start(size_t n = 0) const { return spans_.at(n).first; }
        size_t end(size_t n = 0) const { return spans_.at(n).second; }
        size_t size() const { return spans_.size(); }

    private:
        friend class Regex;
        std::string_view subject_;
        std::vector<std::pair<size_t, size_t>> spans_;  // npos,npos: unset
    };

    // Throws Orvane::Exception (raw message naming the pattern and PCRE2's
    // error) when the pattern does not compile.
    explicit Regex(std::string_view pattern, uint32_t flags = None);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // True when the pattern matches anywhere in `subject` (not anchored
    // unless the pattern is).
    bool matches(std::string_view subject) const;

    // The first match at or after `offset`.
    std::optional<Match> search(std::string_view subject, size_t offset = 0) const;

    // Every non-overlapping match, left to right.
    std::vector<Match> search_all(std::string_view subject) const;

    // Replaces every match by what `fn` returns for it.
    std::string replace_all(std::string_view subject,
                            const std::function<std::string(const Match&)>& fn) const;

    // Replaces every match by `replacement` taken literally (no $1 escapes).
    std::string replace_all_literal(std::string_view subject, std::string_view replacement) const;

    const std::string& pattern() const { return pattern_; }

    // `text` with every character other than an ASCII letter, digit or "_"
    // escaped with a backslash, so that it matches only itself inside a
    // pattern (Perl's quotemeta).
    static std::string quote(std::string_view text);

private:
    struct Impl;
    std::string pattern_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Orvane
