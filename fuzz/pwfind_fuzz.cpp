// The password-file field search on any file: the input is a field number
// byte, a flags byte, the value up to the first line feed, then the file.
// A match is a line of the file whose field holds the value, and a value
// with a forbidden character never matches.
#include <algorithm>
#include <string>

#include "FuzzSupport.hpp"
#include "accounts/PwCache.hpp"

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace F = Orvane::PwCache::Find;
    if (size < 2) return 0;
    const int field = data[0] % 8;
    const bool lowercase = data[1] & 1;
    std::string_view rest = text_of(data + 2, size - 2);
    const size_t nl = rest.find('\n');
    const std::string value(rest.substr(0, nl));
    const std::string_view file = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto fd = memfd_with(file);
    std::optional<std::vector<std::string>> found;
    require(accepted([&] { found = F::field_with_value_in_pw_file(fd.get(), field, value, lowercase); }), "no error");
    if (F::has_forbidden_character(value)) require(!found, "a forbidden value never matches");
    if (!found) return 0;
    require(static_cast<size_t>(field) < found->size(), "the match has the field");
    const std::string got = (*found)[static_cast<size_t>(field)];
    require(lowercase ? lower(got) == lower(value) : got == value, "the field holds the value");
    std::string line;
    for (size_t i = 0; i < found->size(); ++i) line += (i ? ":" : "") + (*found)[i];
    const std::string padded = "\n" + std::string(file) + "\n";
    require(padded.find("\n" + line + "\n") != std::string::npos || padded.find("\n" + line + ":") != std::string::npos,
            "the match is a line of the file");
    return 0;
}
