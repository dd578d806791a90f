// The open file that the lock functions hand to their callers: a move-only
// owner of one descriptor and the path it was opened from. The destructor
// closes it (a failed close is logged, never retried: the number may already
// belong to another file).
//
//   Orvane::SafeFile::Handle fh;
//   auto lock = Orvane::SafeFile::safeopen(fh, "+<", path);
//   std::string text = fh.read_all();
#pragma once

#include <string>
#include <string_view>

namespace Orvane::SafeFile {

class Handle {
public:
    Handle() = default;
    // Takes ownership of `fd` (close-on-exec is the opener's duty).
    explicit Handle(int fd, std::string path = {}) noexcept : fd_(fd), path_(std::move(path)) {}
    ~Handle();
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    const std::string& path() const noexcept { return path_; }
    // True when the handle was opened for writing (set by the openers).
    bool writable() const noexcept { return writable_; }
    void set_writable(bool w) noexcept { writable_ = w; }

    // Gives up ownership without closing.
    [[nodiscard]] int release() noexcept;
    // Closes the current descriptor (if any) and owns `fd` instead.
    void reset(int fd = -1, std::string path = {}) noexcept;
    // Closes now; returns 0 or the errno of the failed close.
    int close() noexcept;

    // Everything from position 0 to the end; throws IO::FileReadError.
    std::string read_all() const;
    // Writes all of `data` at the current position; throws IO::WriteError.
    void write_all(std::string_view data) const;
    // Moves to position 0 and cuts the file there; throws IO::FileTruncateError.
    void truncate_all() const;

private:
    int fd_ = -1;
    std::string path_;
    bool writable_ = false;
};

}  // namespace Orvane::SafeFile
