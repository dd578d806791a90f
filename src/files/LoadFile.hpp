// Reading whole files (or a byte range of them) in as few system calls as
// the file allows.
//
//   std::string text = Orvane::LoadFile::load(path);                 // throws when missing
//   if (auto t = Orvane::LoadFile::load_if_exists(path)) use(*t);   // nullopt when missing
//   std::string head = Orvane::LoadFile::load(path, 0, 100);        // the first 100 bytes
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Orvane::LoadFile {

namespace ReadFast {

// Reads of a file whose size is not known (a pipe, a file of /proc) start
// at PROBE_CHUNK and double while they come back full, up to READ_CHUNK, so
// that a short text never pays for a large buffer.
inline constexpr size_t READ_CHUNK = 262144;
inline constexpr size_t PROBE_CHUNK = 4096;

// One read of at most `length` bytes, stored at `offset` in `buffer` (the
// buffer is cut or padded with NULs to `offset` first); EINTR is retried,
// another error throws SystemCall {name "read", error}. Returns the bytes
// read, 0 at end of file.
size_t read_fast(int fd, std::string& buffer, size_t length, size_t offset = 0);

// Appends what is left of the file to `buffer`, reading until a read gives
// nothing: a regular file first in one read of the size fstat gives it, the
// rest (nothing, unless it grew) and other files in the chunks above.
// Errors as read_fast. Returns the bytes appended.
size_t read_all_fast(int fd, std::string& buffer);

}  // namespace ReadFast

// The contents of `path`, from `offset` (when given) and at most `length`
// bytes (when given). Failures: IO::FileOpenError {path, mode, error};
// IO::FileSeekError {path, position, whence, error}; IO::FileReadError
// {path, error}. A failed close only warns.
std::string load(const std::string& path, std::optional<off_t> offset = std::nullopt,
                 std::optional<size_t> length = std::nullopt);
// The same text; C++ returns it by move, so this is load under its other name.
inline std::string load_r(const std::string& path, std::optional<off_t> offset = std::nullopt,
                          std::optional<size_t> length = std::nullopt) {
    return load(path, offset, length);
}

// nullopt when the path or a directory above it is missing (ENOENT, ENOTDIR).
std::optional<std::string> load_if_exists(const std::string& path, std::optional<off_t> offset = std::nullopt,
                                          std::optional<size_t> length = std::nullopt);
inline std::optional<std::string> load_r_if_exists(const std::string& path, std::optional<off_t> offset = std::nullopt,
                                                   std::optional<size_t> length = std::nullopt) {
    return load_if_exists(path, offset, length);
}

// Opens with O_NOFOLLOW: also nullopt when `path` is a symbolic link.
std::optional<std::string> load_nofollow_if_exists(const std::string& path, std::optional<off_t> offset = std::nullopt,
                                                   std::optional<size_t> length = std::nullopt);

// The whole contents of an already open descriptor from its current
// position; `path` names it in errors.
std::string read_open(int fd, const std::string& path, std::optional<off_t> offset = std::nullopt,
                      std::optional<size_t> length = std::nullopt);

// ---- Older entry points: nothing instead of an exception. ----

struct Options {
    // Read the bytes as they are. Texts here are bytes already, with no
    // decoding layer to switch off, so this reads what the default reads.
    bool binmode = false;
    // Return the lines, each with its line feed (the last may lack it),
    // instead of the whole text.
    bool array_ref = false;
};
// The whole text, or with array_ref its lines.
using Contents = std::variant<std::string, std::vector<std::string>>;

// The contents, nullopt when the file cannot be opened or read.
std::optional<std::string> loadfile(const std::string& path);
// The contents as `options` ask: nullopt when the file cannot be opened or
// a read fails.
//
//   auto lines = Orvane::LoadFile::loadfile_r(path, {.array_ref = true});
//   if (lines) for (const auto& l : std::get<std::vector<std::string>>(*lines)) use(l);
std::optional<Contents> loadfile(const std::string& path, const Options& options);
std::optional<Contents> loadfile_r(const std::string& path, const Options& options = {});
std::optional<std::string> loadbinfile(const std::string& path);
// The lines, each with its line feed (the last one may lack it).
std::optional<std::vector<std::string>> loadfileasarrayref(const std::string& path);
// Writes the contents of `path` to `out_fd`; false when reading or writing failed.
bool slurpfile(int out_fd, const std::string& path);

}  // namespace Orvane::LoadFile
