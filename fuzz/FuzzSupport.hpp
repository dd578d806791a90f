// What the fuzz targets share: the input as text, a descriptor holding it
// (for readers that take one), and the rule that a finding aborts.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/Exception.hpp"

#include "core/WriteAll.hpp"
#include "files/Memfd.hpp"
#include "files/UniqueFd.hpp"

namespace OrvaneFuzz {

inline std::string_view text_of(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A property that must hold for every input: a failed one is a finding.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz: property failed: %s\n", what);
    std::abort();
}

// Runs `parse`: true when it returned, false when it refused the input with
// one of the project's own errors. Any other exception escapes, and the
// fuzzer reports it: a parser must say what is wrong, not fail underneath.
template <class Parse>
bool accepted(Parse&& parse) {
    try {
        std::forward<Parse>(parse)();
        return true;
    } catch (const Orvane::PlainError&) {
        return false;
    } catch (const Orvane::Exception&) {
        return false;
    }
}

// An anonymous file holding `text`, positioned at its start.
inline Orvane::UniqueFd memfd_with(std::string_view text) {
    Orvane::UniqueFd fd = Orvane::Memfd::create().take();
    require(Orvane::write_all_fd(fd.get(), text), "write to memfd");
    require(::lseek(fd.get(), 0, SEEK_SET) == 0, "lseek");
    return fd;
}

}  // namespace OrvaneFuzz
