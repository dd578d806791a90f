// What the fuzz targets share: the input as text, a descriptor holding it
// (for readers that take one), and the rule that a finding aborts.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "core/Exception.hpp"
#include "core/Logger.hpp"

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

// A private directory for the run, removed when the fuzzer exits. In
// memory where the machine has it: a file rewritten for every input on a
// disk file system is flushed on every close.
struct WorkDir {
    std::string path;
    WorkDir() {
        char shm[] = "/dev/shm/orvane-fuzz.XXXXXX";
        char tmp[] = "/tmp/orvane-fuzz.XXXXXX";
        const char* made = ::mkdtemp(shm);
        if (!made) made = ::mkdtemp(tmp);
        require(made != nullptr, "mkdtemp");
        path = made;
    }
    ~WorkDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
};

inline const std::string& work_dir() {
    static const WorkDir dir;
    return dir.path;
}

// `path` holding exactly `text`.
inline void write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    require(out.good(), "write a file");
}

// Warnings about refused input are dropped, without building a stack
// trace: a target that warns on most inputs would spend its time writing
// them.
inline void quiet_logs() {
    Orvane::Logger::ENABLE_BACKTRACE() = false;
    Orvane::Logger::DISABLE_OUTPUT() = true;
    (void)Orvane::Debug::logger(Orvane::Logger::create({.use_no_files = true}));
}

}  // namespace OrvaneFuzz
