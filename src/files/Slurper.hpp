// A small front end over the readers and the atomic writer.
//
//   auto lines = Orvane::Slurper::read_lines("/etc/hosts");
//   Orvane::Slurper::write(path, text, 0644);
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "files/Write.hpp"

namespace Orvane::Slurper {

// LoadFile::load.
std::string read(const std::string& path);
// The contents split at line feeds (the line feeds removed; no empty last
// field for a final line feed).
std::vector<std::string> read_lines(const std::string& path);
// The names in a directory but "." and ".."; IO::DirectoryOpenError
// {path, error} when it cannot be opened.
std::vector<std::string> read_dir(const std::string& path);
// FileUtils::Write::overwrite; false (with a warning logged) on failure.
bool write(const std::string& path, std::string_view content, mode_t mode = 0600);
bool write(const std::string& path, std::string_view content, const FileUtils::Write::Options& options);

}  // namespace Orvane::Slurper
