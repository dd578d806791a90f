// Wraps PCRE2: the constructor compiles a pattern once, and the searches run it with a match block
// that all patterns on the same thread share. search() copies the offsets out of that block, and
// search_all() and replace_all() build on it. Matches hold views into the subject, which must
// outlive them. The width macro has to come before pcre2.h, which uses it to map the generic names
// to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/Regex.hpp"

#include <pcre2.h>

#include "core/Exception.hpp"

namespace Orvane {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    uint32_t groups = 0;
    ~Impl() {
        if (code) pcre2_code_free(code);
    }
};

namespace {

// One match-data block per thread, grown on demand, so that a match costs no
// allocation on the hot path.
struct MatchData {
    pcre2_match_data* data = nullptr;
    uint32_t pairs = 0;
    ~MatchData() {
        if (data) pcre2_match_data_free(data);
    }
    // The block only grows, so one made for many groups also serves smaller patterns. The next
    // match on this thread overwrites it and a larger request frees it, so callers must not keep
    // the pointer.
    pcre2_match_data* get(uint32_t want) {
        if (want > pairs) {
            if (data) pcre2_match_data_free(data);
            data = pcre2_match_data_create(want, nullptr);
            pairs = want;
        }
        return data;
    }
};

MatchData& match_data() {
    thread_local MatchData md;
    return md;
}

}  // namespace

Regex::Regex(std::string_view pattern, uint32_t flags) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
    uint32_t options = 0;
    if (flags & Caseless) options |= PCRE2_CASELESS;
    if (flags & Multiline) options |= PCRE2_MULTILINE;
    if (flags & DotAll) options |= PCRE2_DOTALL;
    if (flags & Extended) options |= PCRE2_EXTENDED;
    if (flags & Utf) options |= PCRE2_UTF;
    int err = 0;
    PCRE2_SIZE erroff = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                                &erroff, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw PlainError("Invalid pattern \"" + pattern_ + "\" at offset " + std::to_string(erroff) + ": " +
                         reinterpret_cast<const char*>(buf));
    }
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<std::string_view> Regex::Match::group_opt(size_t n) const {
    // A group number past the last and a group that took no part in the match both give nullopt; a
    // group that matched empty text gives an empty view.
    if (n >= spans_.size() || spans_[n].first == std::string_view::npos) return std::nullopt;
    return subject_.substr(spans_[n].first, spans_[n].second - spans_[n].first);
}

bool Regex::matches(std::string_view subject) const {
    pcre2_match_data* md = match_data().get(impl_->groups + 1);
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md,
                         nullptr);
    return rc >= 0;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t offset) const {
    if (offset > subject.size()) return std::nullopt;
    pcre2_match_data* md = match_data().get(impl_->groups + 1);
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0,
                         md, nullptr);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m;
    m.subject_ = subject;
    m.spans_.resize(impl_->groups + 1, {std::string_view::npos, std::string_view::npos});
    for (uint32_t i = 0; i <= impl_->groups; ++i) {
        // With (a)|(b) on "b", group 1 stays npos and group 2 becomes {0, 1}.
        if (ov[2 * i] == PCRE2_UNSET) continue;
        m.spans_[i] = {ov[2 * i], ov[2 * i + 1]};
    }
    return m;
}

std::vector<Regex::Match> Regex::search_all(std::string_view subject) const {
    std::vector<Match> out;
    size_t offset = 0;
    while (offset <= subject.size()) {
        auto m = search(subject, offset);
        if (!m) break;
        size_t s = m->start(), e = m->end();
        out.push_back(std::move(*m));
        // An empty match would be found again at the same place, so the offset moves on by one: x*
        // on "ab" matches at 0, 1 and 2, then offset 3 ends the loop.
        offset = (e == s) ? e + 1 : e;
    }
    return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const Match&)>& fn) const {
    std::string out;
    out.reserve(subject.size());
    size_t last = 0;
    // All matches are collected before the first call of fn, so fn may run patterns of its own on
    // this thread.
    for (const Match& m : search_all(subject)) {
        out.append(subject.substr(last, m.start() - last));
        out += fn(m);
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace_all_literal(std::string_view subject, std::string_view replacement) const {
    return replace_all(subject, [&](const Match&) { return std::string(replacement); });
}

std::string Regex::quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        // PCRE2 takes a backslash before a character that is no letter or digit as that literal
        // character, so a.b becomes a\.b.
        if (!word) out.push_back('\\');
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace Orvane
