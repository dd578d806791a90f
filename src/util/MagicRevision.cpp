#include "util/MagicRevision.hpp"

#include <sys/stat.h>

#include "core/Paths.hpp"

namespace Orvane::MagicRevision {

std::string document_root() { return Paths::under(Paths::Root::Product, "base"); }

std::string calculate_magic_url(std::string_view url) {
    std::string out(url);
    if (!url.starts_with('/') || url.find("..") != std::string_view::npos ||
        url.find_first_of("?#") != std::string_view::npos)
        return out;
    struct stat st {};
    if (::stat((document_root() + out).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
    return out + "?rev=" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec));
}

}  // namespace Orvane::MagicRevision
