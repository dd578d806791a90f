// A sandbox for the operating-system profile tests: a re-rooted paths table
// with an os-release file of the test's choosing, and the process's profile
// forgotten on entry and exit.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>

#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "os/OS.hpp"

#include "../files/FilesTestSupport.hpp"

namespace OSTest {

class Sandbox {
public:
    Sandbox() {
        ::mkdir((dir_.path() + "/etc").c_str(), 0755);
        ::mkdir((dir_.path() + "/var").c_str(), 0755);
        // The process file system stays the real one.
        ::symlink("/proc", (dir_.path() + "/proc").c_str());
        Orvane::OS::clear_cache();
    }
    explicit Sandbox(const std::string& release) : Sandbox() { write_release(release); }
    ~Sandbox() { Orvane::OS::clear_cache(); }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& path() const { return dir_.path(); }

    void write_release(const std::string& text) const {
        FilesTest::write_plain(Orvane::ConfigFiles::os_release_file(), text);
    }

private:
    FilesTest::TempDir dir_;
    Orvane::Paths::ScopedTestRoot root_{dir_.path()};
};

// Sets a path's modification time `offset` seconds from now (the link
// itself for a symbolic link).
inline bool set_mtime(const std::string& path, long offset) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec + offset, now.tv_nsec}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

inline std::string link_target(const std::string& path) {
    char buf[512];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("(no link)") : std::string(buf, static_cast<size_t>(n));
}

// The text of the error `fn` throws, "(no error)" when it returns.
inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return Orvane::get_string(e, true);
    }
    return "(no error)";
}

inline const char* kRhel8 = "NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"8.10 (Ootpa)\"\nID=\"rhel\"\n"
                            "ID_LIKE=\"fedora\"\nVERSION_ID=\"8.10\"\nPRETTY_NAME=\"Red Hat Enterprise Linux 8.10 (Ootpa)\"\n";
inline const char* kCloudlinux9 = "NAME=\"CloudLinux\"\nVERSION=\"9.4 (Example Lynx)\"\nID=\"cloudlinux\"\n"
                                  "ID_LIKE=\"rhel fedora centos\"\nVERSION_ID=\"9.4\"\n";

}  // namespace OSTest
