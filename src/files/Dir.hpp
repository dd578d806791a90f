// Listing directories.
//
//   for (const std::string& name : Orvane::FileUtils::Dir::get_directory_nodes(dir)) ...
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Orvane::FileUtils::Dir {

// The names in `dir` but "." and "..", in directory order. Open failure:
// IO::DirectoryOpenError {path, error}; read error: IO::DirectoryReadError
// {path, error}; close failure: IO::FileCloseError {path, error}.
std::vector<std::string> get_directory_nodes(const std::string& dir);
// nullopt when the directory is missing (ENOENT).
std::optional<std::vector<std::string>> get_directory_nodes_if_exists(const std::string& dir);

// Whether `dir` holds any entry but "." and ".."; stops at the first one.
// A missing directory throws as get_directory_nodes.
bool directory_has_nodes(const std::string& dir);
std::optional<bool> directory_has_nodes_if_exists(const std::string& dir);

}  // namespace Orvane::FileUtils::Dir
