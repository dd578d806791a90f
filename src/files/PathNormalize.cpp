#include "files/PathNormalize.hpp"

#include <vector>

#include "core/Text.hpp"

namespace Orvane::Path::Normalize {

std::optional<std::string> normalize(std::string_view path) {
    if (path.empty()) return std::nullopt;
    bool absolute = path.front() == '/';
    std::vector<std::string> kept;
    size_t leading_up = 0;
    for (const std::string& segment : Text::split(path, '/')) {
        if (segment.empty() || segment == ".") continue;
        if (segment != "..") {
            kept.push_back(segment);
        } else if (!kept.empty()) {
            kept.pop_back();
        } else {
            ++leading_up;
        }
    }
    std::vector<std::string> parts;
    if (!absolute) parts.assign(leading_up, "..");
    parts.insert(parts.end(), kept.begin(), kept.end());
    std::string joined = Text::join(parts, "/");
    return absolute ? "/" + joined : joined;
}

}  // namespace Orvane::Path::Normalize
