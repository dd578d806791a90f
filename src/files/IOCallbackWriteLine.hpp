// A writable handle that hands each complete line written to it to a
// callback: the glue between a child's output and code that wants lines.
//
//   Orvane::IOCallbackWriteLine out([&](std::string_view line) { log(line); });
//   out.print("one\ntw");     // callback("one\n")
//   out.print("o\n");         // callback("two\n")
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/IO.hpp"

namespace Orvane {

class IOCallbackWriteLine : public IO::Writer {
public:
    using Callback = std::function<void(std::string_view line)>;

    // Text written but not yet ended by a separator, and where it goes.
    // Dropping it while it still holds text warns with that text: the end
    // of some output would otherwise vanish unseen.
    class Buffer {
    public:
        explicit Buffer(Callback callback) : callback_(std::move(callback)) {}
        ~Buffer();
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;

        std::string& pending() { return pending_; }
        const Callback& callback() const { return callback_; }

    private:
        std::string pending_;
        Callback callback_;
    };

    // `separator` ends a line (and stays on it); an empty one makes the
    // whole output one line, passed on clear() or close().
    explicit IOCallbackWriteLine(Callback callback, std::string separator = "\n");
    // Closes when still open; what the callback throws then is logged.
    ~IOCallbackWriteLine() override;
    IOCallbackWriteLine(const IOCallbackWriteLine&) = delete;
    IOCallbackWriteLine& operator=(const IOCallbackWriteLine&) = delete;

    // Calls the callback once per line completed by `data`. False (errno
    // EBADF) after close; true otherwise, even for empty data.
    bool print(std::string_view data) override;
    // Passes any unterminated rest to the callback.
    void clear();
    // clear(), then drops the buffer; later writes fail.
    void close();
    bool is_open() const { return buffer_.has_value(); }

private:
    std::optional<Buffer> buffer_;
    std::string separator_;
    bool rescan_ = false;  // the buffer may hold complete lines
};

}  // namespace Orvane
