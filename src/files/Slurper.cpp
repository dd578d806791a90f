#include "files/Slurper.hpp"

#include "core/Text.hpp"
#include "files/Dir.hpp"
#include "files/LoadFile.hpp"

namespace Orvane::Slurper {

std::string read(const std::string& path) { return LoadFile::load(path); }

std::vector<std::string> read_lines(const std::string& path) { return Text::split(read(path), '\n'); }

std::vector<std::string> read_dir(const std::string& path) { return FileUtils::Dir::get_directory_nodes(path); }

bool write(const std::string& path, std::string_view content, mode_t mode) {
    return FileUtils::Write::overwrite_no_exceptions(path, content, {.mode = mode});
}

bool write(const std::string& path, std::string_view content, const FileUtils::Write::Options& options) {
    return FileUtils::Write::overwrite_no_exceptions(path, content, options);
}

}  // namespace Orvane::Slurper
