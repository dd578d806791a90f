// Fixtures shared by the file tests: a private temporary directory, running
// a function as the unprivileged user in a forked child, and counting open
// descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace FilesTest {

// Used as both uid and gid by run_as_nobody.
constexpr uid_t kNobody = 65534;

class TempDir {
public:
    // mkdtemp creates the directory with mode 0700; it is widened to 0755 so that a run_as_nobody
    // child can enter it and read there.
    TempDir() {
        char tmpl[] = "/tmp/orvane-files-XXXXXX";
        char* made = ::mkdtemp(tmpl);
        if (made) path_ = made;
        ::chmod(path_.c_str(), 0755);
    }
    // FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS
    // removes symlinks themselves without following them out of the tree. The callback returns 0
    // even when a removal fails, because any other value would end the walk.
    ~TempDir() {
        if (path_.empty()) return;
        ::nftw(
            path_.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : 0; }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    // A copy would remove the same directory a second time, while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The mode counts only when the file is created, and the umask still reduces it; an existing file
// is truncated and keeps its mode.
inline void write_plain(const std::string& path, const std::string& content, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return;
    (void)!::write(fd, content.data(), content.size());
    ::close(fd);
}

inline std::string read_plain(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Reports a symlink's own mode, not its target's, and 0 when the path cannot be examined.
inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

inline size_t count_entries(const std::string& dir) {
    size_t n = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") ++n;
    }
    ::closedir(d);
    return n;
}

// The count includes the descriptor opendir holds during the listing: with only 0, 1 and 2 open it
// returns 4. Compare two counts instead of expecting an absolute number.
inline size_t count_open_fds() { return count_entries("/proc/self/fd"); }

// Runs `body` in a forked child as uid/gid 65534; the child's exit status
// is 0 when body returned true. The child never returns into the test.
inline int run_as_nobody(const std::function<bool()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            // Groups go first, since changing them needs the privilege that setresuid gives up.
            // The last setuid(0) has to fail, proving root cannot be regained; otherwise body is
            // not run and the status is 3.
            if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                ::setresuid(kNobody, kNobody, kNobody) == 0 && ::setuid(0) != 0)
                code = body() ? 0 : 1;
            else
                code = 3;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child threw: %s\n", e.what());
            code = 2;
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace FilesTest
