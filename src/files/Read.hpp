// Calling a function for each line of a file or each entry of a directory.
//
//   Orvane::FileUtils::Read::for_each_line(path, [&](std::string_view line) { ... });
//   Orvane::FileUtils::Read::for_each_directory_node(dir, [&](const std::string& name) { ... });
#pragma once

#include <dirent.h>

#include <functional>
#include <string>
#include <string_view>

namespace Orvane::FileUtils {

// Reads an open descriptor to its end and calls the callback once per line,
// the line feed included (a last line without one is passed as it is). A
// read error throws SystemCall {name "read", error}.
class LineIterator {
public:
    using Callback = std::function<void(std::string_view line)>;
    LineIterator(int fd, Callback callback) : fd_(fd), callback_(std::move(callback)) {}
    void run();

private:
    int fd_;
    Callback callback_;
};

// Calls the callback once per entry of an open directory, "." and ".."
// left out. A read error throws SystemCall {name "readdir", error}.
class DirectoryIterator {
public:
    using Callback = std::function<void(const std::string& name)>;
    DirectoryIterator(DIR* dir, Callback callback) : dir_(dir), callback_(std::move(callback)) {}
    void run();

private:
    DIR* dir_;
    Callback callback_;
};

namespace Read {

// Open failure: IO::FileOpenError {path, mode, error}; read error:
// IO::FileReadError {path, error}; close failure: IO::FileCloseError {path,
// error}; what the callback throws passes through. True on success.
bool for_each_line(const std::string& path, const LineIterator::Callback& callback);

// Open failure: IO::DirectoryOpenError {path, error}; read error:
// IO::DirectoryReadError {path, error}; close failure: IO::FileCloseError.
bool for_each_directory_node(const std::string& path, const DirectoryIterator::Callback& callback);
// The same, but false (and no callback) when the directory is missing.
bool for_each_directory_node_if_exists(const std::string& path, const DirectoryIterator::Callback& callback);

}  // namespace Read

}  // namespace Orvane::FileUtils
