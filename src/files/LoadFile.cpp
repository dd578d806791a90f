/*
 * Loads files, or byte ranges of them, into strings. The load functions share open_and_read, which
 * opens the path, has read_open seek and read, then closes; they differ in the open flags and in
 * whether a missing path throws. ReadFast does the reads without knowing a path, so its SystemCall
 * errors are turned into IO::FileReadError with the path on the way up. The loadfile functions sit
 * on top of load and give nullopt instead of its exceptions.
 */
#include "files/LoadFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "files/Autodie.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane::LoadFile {

namespace ReadFast {

size_t read_fast(int fd, std::string& buffer, size_t length, size_t offset) {
    buffer.resize(offset + length);
    ssize_t n = retry_eintr([&] { return ::read(fd, buffer.data() + offset, length); });
    if (n < 0) {
        int error = errno;
        // Cuts off the room made for this read, so the caller keeps just the bytes it had before
        // offset.
        buffer.resize(offset);
        throw_exception("SystemCall", Json{{"name", "read"}, {"error", error}});
    }
    buffer.resize(offset + static_cast<size_t>(n));
    return static_cast<size_t>(n);
}

size_t read_all_fast(int fd, std::string& buffer) {
    const size_t start = buffer.size();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // The size is from the start of the file; from a later position the
        // read just comes back shorter. The room reserved past it keeps the
        // read that finds the end from moving the whole text.
        const auto size = static_cast<size_t>(st.st_size);
        // For an empty buffer and a 10000-byte file this reserves 14096: the probe after the big
        // read grows the string to 14096 and still fits.
        buffer.reserve(start + size + PROBE_CHUNK);
        read_fast(fd, buffer, size, buffer.size());
    }
    // Neither a short read nor the size seen a moment ago proves the end.
    size_t chunk = PROBE_CHUNK;
    // Full reads go 4096, 8192 and so on to 262144 after six doublings. A short read leaves the
    // chunk size alone and does not end the loop; only a read of 0 bytes does.
    while (size_t n = read_fast(fd, buffer, chunk, buffer.size()))
        if (n == chunk) chunk = std::min(chunk * 2, READ_CHUNK);
    return buffer.size() - start;
}

}  // namespace ReadFast

namespace {

// Whether a path that is not there throws or gives nullopt.
enum class Missing { Throw, Nothing };

[[noreturn]] void read_failure(const std::string& path, int error) {
    throw_exception("IO::FileReadError", Json{{"path", path}, {"error", error}});
}

// ReadFast's errors name no path; here the caller's path is known.
size_t read_into(int fd, std::string& buffer, size_t length, const std::string& path) {
    try {
        return ReadFast::read_fast(fd, buffer, length, buffer.size());
    } catch (const Exception::SystemCall& e) {
        read_failure(path, e.get("error").get<int>());
    }
}

std::optional<std::string> open_and_read(const std::string& path, int extra_flags, Missing missing,
                                         std::optional<off_t> offset, std::optional<size_t> length) {
    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | extra_flags); }));
    if (!fd) {
        int error = errno;
        // With O_NOFOLLOW, ELOOP is how open reports a link at the path, so it counts as missing.
        // Without the flag it means the links could not be resolved, and that throws even under
        // Missing::Nothing.
        bool quiet = error == ENOENT || error == ENOTDIR || ((extra_flags & O_NOFOLLOW) && error == ELOOP);
        if (missing == Missing::Nothing && quiet) return std::nullopt;
        throw_exception("IO::FileOpenError", Json{{"path", path}, {"mode", "<"}, {"error", error}});
    }
    std::string content = read_open(fd.get(), path, offset, length);
    // The text is already complete here, so a failed close does not discard it.
    if (fd.close() != 0) {
        ErrnoGuard keep;
        Debug::log_warn("The system failed to close “" + path + "”: " + std::strerror(errno));
    }
    return content;
}

}  // namespace

std::string read_open(int fd, const std::string& path, std::optional<off_t> offset, std::optional<size_t> length) {
    // Without an offset there is no seek at all, so pipes, on which lseek fails, can still be
    // read.
    if (offset && ::lseek(fd, *offset, SEEK_SET) < 0)
        throw_exception("IO::FileSeekError",
                        Json{{"path", path}, {"position", *offset}, {"whence", SEEK_SET}, {"error", errno}});
    std::string buffer;
    if (length) {
        buffer.reserve(*length);
        // A read may give less than asked, so each pass asks for just the bytes still lacking. It
        // stops early at end of file, and a length of 0 makes no read.
        while (buffer.size() < *length && read_into(fd, buffer, *length - buffer.size(), path) > 0) {
        }
        return buffer;
    }
    try {
        ReadFast::read_all_fast(fd, buffer);
    } catch (const Exception::SystemCall& e) {
        read_failure(path, e.get("error").get<int>());
    }
    return buffer;
}

std::string load(const std::string& path, std::optional<off_t> offset, std::optional<size_t> length) {
    // The dereference relies on Missing::Throw: with it open_and_read either returns a text or
    // throws.
    return *open_and_read(path, 0, Missing::Throw, offset, length);
}

std::optional<std::string> load_if_exists(const std::string& path, std::optional<off_t> offset,
                                          std::optional<size_t> length) {
    return open_and_read(path, 0, Missing::Nothing, offset, length);
}

std::optional<std::string> load_nofollow_if_exists(const std::string& path, std::optional<off_t> offset,
                                                   std::optional<size_t> length) {
    // O_NOFOLLOW concerns only the last component; links among the directories above it are still
    // followed.
    return open_and_read(path, O_NOFOLLOW, Missing::Nothing, offset, length);
}

std::optional<std::string> loadfile(const std::string& path) {
    try {
        // Picks up load's defaults, so the whole file is read from its start.
        return load(path);
    } catch (const Exception&) {
        // Other exceptions, such as std::bad_alloc, still reach the caller.
        return std::nullopt;
    }
}

namespace {
// "a\nb" gives "a\n" and "b"; "a\n" gives one line with no empty one after it; an empty text gives
// no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}
}  // namespace

std::optional<Contents> loadfile_r(const std::string& path, const Options& options) {
    auto text = loadfile(path);
    if (!text) return std::nullopt;
    if (options.array_ref) return Contents(split_lines(*text));
    return Contents(std::move(*text));
}

// Its options have no default, unlike those of loadfile_r, so that loadfile(path) is not ambiguous
// and picks the plain string version.
std::optional<Contents> loadfile(const std::string& path, const Options& options) { return loadfile_r(path, options); }

std::optional<std::string> loadbinfile(const std::string& path) { return loadfile(path); }

std::optional<std::vector<std::string>> loadfileasarrayref(const std::string& path) {
    auto text = loadfile(path);
    if (!text) return std::nullopt;
    return split_lines(*text);
}

// The file is read whole before any output starts, so a failed read writes nothing, and the whole
// text is held in memory meanwhile.
bool slurpfile(int out_fd, const std::string& path) {
    auto text = loadfile(path);
    if (!text) return false;
    try {
        Autodie::print(out_fd, *text);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace Orvane::LoadFile
