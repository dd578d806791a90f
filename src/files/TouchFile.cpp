#include "files/TouchFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "files/Autodie.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane::FileUtils::TouchFile {

namespace {

std::string touch_program() { return Paths::under(Paths::Root::Usr, "bin/touch"); }

struct MtimeState {
    bool exists = false;
    struct timespec mtime {};
};

// nullopt when the file exists but cannot be asked.
std::optional<MtimeState> mtime_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return MtimeState{true, st.st_mtim};
    if (errno == ENOENT) return MtimeState{};
    return std::nullopt;
}

bool same_time(const MtimeState& a, const MtimeState& b) {
    return a.exists == b.exists && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

std::string as_user(int error) {
    return " as uid " + std::to_string(::geteuid()) + ": " + std::strerror(error);
}

// The command as the last resort. "--" keeps a path that starts with "-"
// from being read as an option.
void run_touch(const std::string& path, bool verbose) {
    const std::string program = touch_program();
    if (verbose) Debug::log_info("Running “" + program + "” on “" + path + "”.");
    try {
        Autodie::Pipe child = Autodie::open_pipe("-|", {program, "--", path});
        char sink[256];
        while (retry_eintr([&] { return ::read(child.fd(), sink, sizeof sink); }) > 0) {
        }
        int status = child.close();
        if (verbose && status != 0)
            Debug::log_info("“" + program + "” ended with status " + std::to_string(status) + ".");
    } catch (const std::exception& e) {
        Debug::log_warn(get_string(e));
    }
}

}  // namespace

bool touchfile(const std::string& path, bool verbose, bool fail_ok) {
    ErrnoGuard keep;
    if (path.empty()) {
        Debug::log_warn("touchfile needs a path.");
        return false;
    }
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return true;
    if (errno != ENOENT) Debug::log_warn("The system failed to update the time of “" + path + "”" + as_user(errno));

    std::optional<MtimeState> before = mtime_of(path);
    if (!before) {
        Debug::log_warn("The system failed to read the time of “" + path + "”" + as_user(errno));
        return false;
    }

    UniqueFd fd(retry_eintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666); }));
    if (fd) {
        fd.reset();
        std::optional<MtimeState> now = mtime_of(path);
        if (now && !same_time(*before, *now)) return true;
    } else if (fail_ok) {
        return false;
    } else {
        Debug::log_warn("The system failed to open “" + path + "”" + as_user(errno));
    }

    std::optional<MtimeState> now = mtime_of(path);
    if (now && same_time(*before, *now)) {
        run_touch(path, verbose);
        now = mtime_of(path);
    }
    if (!now || !now->exists) {
        Debug::log_warn("The system failed to create “" + path + "”.");
        return false;
    }
    if (before->exists && same_time(*before, *now)) {
        Debug::log_warn("The system failed to update the time of “" + path + "”.");
        return false;
    }
    return true;
}

}  // namespace Orvane::FileUtils::TouchFile
