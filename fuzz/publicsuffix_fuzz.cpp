// Public suffixes against libpsl's own answer: the system's list loaded by
// the library straight from the file (none of our filtering, cache or
// normalising) must give the same suffix and the same "is a suffix" answer
// as our handle, both when it parsed the list itself and when it read the
// rules back from its disk cache. A name that libpsl cannot lower-case (not
// UTF-8) or that holds a NUL byte still gets an answer, and the answer is a
// tail of the name.
#include <libpsl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "FuzzSupport.hpp"
#include "core/Paths.hpp"
#include "net/PublicSuffix.hpp"

namespace {

namespace PS = Orvane::PublicSuffix;
namespace fs = std::filesystem;

constexpr const char* kSystemList = "/usr/share/publicsuffix/public_suffix_list.dat";

struct PslFree {
    void operator()(psl_ctx_t* ctx) const { psl_free(ctx); }
};

// A test root holding a copy of the system's list and a home for the cache.
struct Bed {
    Orvane::Paths::ScopedTestRoot root{OrvaneFuzz::work_dir()};
    std::unique_ptr<psl_ctx_t, PslFree> reference{psl_load_file(kSystemList)};
    PS::Handle from_source;
    PS::Handle from_cache;
    Bed() {
        const std::string& dir = OrvaneFuzz::work_dir();
        fs::create_directories(dir + "/usr/share/publicsuffix");
        fs::create_directories(dir + "/root");
        fs::copy_file(kSystemList, dir + "/usr/share/publicsuffix/public_suffix_list.dat");
        OrvaneFuzz::require(reference != nullptr, "libpsl loads the system's list");
        // The first load parses the list and writes the cache, the second
        // must take the cache.
        PS::clear_cache();
        (void)from_source.ctx();
        OrvaneFuzz::require(PS::load_list().from_cache(), "the cache is written and then read");
        (void)from_cache.ctx();
    }
};

// libpsl's lower-casing of the name without one trailing dot; nothing when
// it refuses the name.
std::optional<std::string> reference_name(std::string_view domain) {
    std::string name(domain);
    if (!name.empty() && name.back() == '.') name.pop_back();
    char* lower = nullptr;
    if (psl_str_to_utf8lower(name.c_str(), "utf-8", nullptr, &lower) != PSL_SUCCESS || !lower) return std::nullopt;
    std::string out(lower);
    psl_free_string(lower);
    return out;
}

bool is_tail_of(const std::string& suffix, const std::string& name) {
    return suffix == name || (name.size() > suffix.size() && name.ends_with(suffix) &&
                              name[name.size() - suffix.size() - 1] == '.');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    static Bed* bed = [] {
        quiet_logs();
        return new Bed();
    }();
    if (size > 512) return 0;
    const std::string_view domain = text_of(data, size);

    const auto ours = bed->from_source.public_suffix(domain);
    require(bed->from_cache.public_suffix(domain) == ours, "the cached rules give the same suffix");
    const bool ours_public = bed->from_source.is_public_suffix(domain);
    require(bed->from_cache.is_public_suffix(domain) == ours_public, "the cached rules give the same answer");

    const std::string name = PS::normalize(domain);
    require(ours.has_value() == !name.empty(), "a suffix for every name that is not empty");
    if (!ours || domain.find('\0') != std::string_view::npos) return 0;
    require(is_tail_of(*ours, name), "the suffix is a tail of the name");
    require(!ours_public || *ours == name, "a public suffix is its own suffix");

    const auto lower = reference_name(domain);
    if (!lower) return 0;
    require(*lower == name, "the name is lower-cased as libpsl does it");
    const char* theirs = psl_unregistrable_domain(bed->reference.get(), lower->c_str());
    require(theirs != nullptr && *ours == theirs, "the suffix is libpsl's");
    require(ours_public == (psl_is_public_suffix(bed->reference.get(), lower->c_str()) != 0),
            "is_public_suffix is libpsl's answer");
    return 0;
}
