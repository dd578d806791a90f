#include "files/Dir.hpp"

#include "files/Read.hpp"

namespace Orvane::FileUtils::Dir {

namespace {
// Thrown by the callback to end a listing early.
struct FoundOne {};

std::optional<bool> has_nodes(const std::string& dir, bool if_exists) {
    try {
        bool opened = if_exists ? Read::for_each_directory_node_if_exists(dir, [](const std::string&) { throw FoundOne{}; })
                                : Read::for_each_directory_node(dir, [](const std::string&) { throw FoundOne{}; });
        if (!opened) return std::nullopt;
        return false;
    } catch (const FoundOne&) {
        return true;
    }
}
}  // namespace

std::vector<std::string> get_directory_nodes(const std::string& dir) {
    std::vector<std::string> names;
    Read::for_each_directory_node(dir, [&](const std::string& name) { names.push_back(name); });
    return names;
}

std::optional<std::vector<std::string>> get_directory_nodes_if_exists(const std::string& dir) {
    std::vector<std::string> names;
    if (!Read::for_each_directory_node_if_exists(dir, [&](const std::string& name) { names.push_back(name); }))
        return std::nullopt;
    return names;
}

bool directory_has_nodes(const std::string& dir) { return *has_nodes(dir, false); }

std::optional<bool> directory_has_nodes_if_exists(const std::string& dir) { return has_nodes(dir, true); }

}  // namespace Orvane::FileUtils::Dir
