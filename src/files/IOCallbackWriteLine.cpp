#include "files/IOCallbackWriteLine.hpp"

#include <cerrno>

#include "core/Exception.hpp"
#include "core/Logger.hpp"

namespace Orvane {

IOCallbackWriteLine::Buffer::~Buffer() {
    if (pending_.empty()) return;
    try {
        Debug::log_warn("A line buffer was dropped while it still held “" + pending_ + "”.");
    } catch (...) {
        // Nothing more can be done from a destructor.
    }
}

IOCallbackWriteLine::IOCallbackWriteLine(Callback callback, std::string separator)
    : separator_(std::move(separator)) {
    buffer_.emplace(std::move(callback));
}

IOCallbackWriteLine::~IOCallbackWriteLine() {
    if (!buffer_) return;
    try {
        close();
    } catch (const std::exception& e) {
        try {
            Debug::log_warn(get_string(e));
        } catch (...) {
        }
    } catch (...) {
    }
}

bool IOCallbackWriteLine::print(std::string_view data) {
    if (!buffer_) {
        errno = EBADF;
        return false;
    }
    std::string& pending = buffer_->pending();
    pending.append(data);
    if (separator_.empty()) return true;
    // Only the new text can complete a line, unless a callback threw and
    // left complete lines behind: search from just before the new text.
    size_t from = 0;
    if (!rescan_) {
        from = pending.size() - data.size();
        from = from >= separator_.size() ? from - (separator_.size() - 1) : 0;
    }
    rescan_ = false;
    // Delivered lines leave the buffer even when a callback throws, so that
    // none is delivered twice.
    size_t delivered = 0;
    try {
        for (size_t end; (end = pending.find(separator_, from)) != std::string::npos;) {
            size_t start = delivered;
            from = delivered = end + separator_.size();
            buffer_->callback()(std::string_view(pending).substr(start, delivered - start));
        }
    } catch (...) {
        pending.erase(0, delivered);
        rescan_ = true;
        throw;
    }
    pending.erase(0, delivered);
    return true;
}

void IOCallbackWriteLine::clear() {
    if (!buffer_ || buffer_->pending().empty()) return;
    std::string rest = std::move(buffer_->pending());
    buffer_->pending().clear();
    buffer_->callback()(rest);
}

void IOCallbackWriteLine::close() {
    if (!buffer_) return;
    clear();
    buffer_.reset();
}

}  // namespace Orvane
