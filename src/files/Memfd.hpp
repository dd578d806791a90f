// Anonymous in-memory files.
//
//   Orvane::Memfd m = Orvane::Memfd::create();
//   Orvane::UniqueFd fd = std::move(m).take();
#pragma once

#include "files/UniqueFd.hpp"

namespace Orvane {

// An anonymous file in memory (memfd_create), close-on-exec, open for
// reading and writing.
class Memfd {
public:
    // ENOSYS (a kernel without memfd): Unsupported {feature "memfd_create"};
    // other failures SystemCall {name "memfd_create", error}.
    static Memfd create();

    int fd() const { return fd_.get(); }
    [[nodiscard]] UniqueFd take() && { return std::move(fd_); }

private:
    explicit Memfd(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace Orvane
