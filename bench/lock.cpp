// One uncontended lock / read / write / unlock cycle on a small state file:
// through Orvane::StateFile (with each locker) and through safeopen /
// safeclose, against the same protocol written as bare system calls, and
// against Debian's dotlockfile program taking and dropping the lock file.
// Ratios against the bare-syscall baseline are printed at the end of the run.
//
// The files live in BENCH_DIR (default /dev/shm, where fsync costs nothing,
// so the numbers measure the locks and not the disk).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "core/Paths.hpp"
#include "core/ProcessTitle.hpp"
#include "files/lock/SafeFile.hpp"
#include "files/lock/SafeFileLocker.hpp"
#include "files/lock/StateFile.hpp"

extern char** environ;

namespace {

using namespace Orvane;

std::string bench_dir() {
    static const std::string dir = [] {
        const char* base = std::getenv("BENCH_DIR");
        std::string tmpl = std::string(base ? base : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp")) +
                           "/orvane-lock-bench-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        ::chmod(tmpl.c_str(), 0700);
        return tmpl;
    }();
    return dir;
}

void put(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
}

std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t pos = 0;
    while ((n = ::pread(fd, buf, sizeof buf, pos)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    return out;
}

std::string next_value(const std::string& text) { return std::to_string(std::atoll(text.c_str()) + 1); }

// The protocol written plainly: lock file by O_EXCL with the holder's pid,
// flock on the state file, read, write a temporary file, fsync it, rename
// it over the state file, fsync the directory, remove the lock file.
void BM_BareSyscalls(benchmark::State& st) {
    const std::string file = bench_dir() + "/bare", lock = file + ".lock", temp = file + ".tmp";
    put(file, "0");
    const std::string pid = std::to_string(::getpid()) + "\n";
    for (auto _ : st) {
        int lfd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lfd < 0 || ::write(lfd, pid.data(), pid.size()) < 0) std::abort();
        ::close(lfd);
        int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        ::flock(fd, LOCK_EX | LOCK_NB);
        std::string v = next_value(read_fd(fd));
        int tfd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (tfd < 0 || ::write(tfd, v.data(), v.size()) < 0) std::abort();
        ::fsync(tfd);
        ::rename(temp.c_str(), file.c_str());
        int dfd = ::open(bench_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dfd);
        ::close(dfd);
        ::close(tfd);
        ::close(fd);
        ::unlink(lock.c_str());
    }
}

struct Counter : StateFile::DataObject {
    long long value = 0;
    void load_from_cache(SafeFile::Handle& fh) override { value = std::atoll(fh.read_all().c_str()); }
    void save_to_cache(SafeFile::Handle& fh) override { fh.write_all(std::to_string(value)); }
};

void state_file_cycles(benchmark::State& st, std::shared_ptr<StateFile::Locker> locker, const std::string& name) {
    Counter c;
    StateFile state({.state_file = bench_dir() + "/" + name, .data_obj = &c, .locker = std::move(locker)});
    for (auto _ : st) {
        auto g = state.synch_with_guard();
        ++c.value;
        g.update_file();
    }
}

void BM_StateFile_DefaultLocker(benchmark::State& st) {
    state_file_cycles(st,
                      std::make_shared<StateFile::FileLocker>(
                          StateFile::FileLocker::Options{.logger = std::make_shared<StateFile::DefaultLogger>()}),
                      "state-default");
}

void BM_StateFile_SafeFileLocker(benchmark::State& st) {
    state_file_cycles(st, std::make_shared<SafeFile::FileLocker>(), "state-safefile");
}

// safeopen / safeclose rewrite the file in place (that is their use), with
// the fsync of the release.
void BM_SafeOpenClose(benchmark::State& st) {
    const std::string file = bench_dir() + "/safeopen";
    put(file, "0");
    for (auto _ : st) {
        SafeFile::Handle fh;
        auto lock = SafeFile::safeopen(fh, "+<", file);
        if (!lock) std::abort();
        std::string v = next_value(fh.read_all());
        fh.truncate_all();
        fh.write_all(v);
        if (!SafeFile::safeclose(fh, *lock)) std::abort();
    }
}

int run_dotlockfile(const char* flag, const std::string& lock) {
    std::vector<std::string> args = {"/usr/bin/dotlockfile", flag, lock};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same cycle with the lock file taken and dropped by dotlockfile.
void BM_Dotlockfile(benchmark::State& st) {
    if (::access("/usr/bin/dotlockfile", X_OK) != 0) {
        st.SkipWithError("dotlockfile is not installed (package liblockfile-bin)");
        return;
    }
    const std::string file = bench_dir() + "/dotlock", lock = file + ".lock", temp = file + ".tmp";
    put(file, "0");
    for (auto _ : st) {
        if (run_dotlockfile("-l", lock) != 0) std::abort();
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::string v = next_value(read_fd(fd));
        ::close(fd);
        int tfd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (tfd < 0 || ::write(tfd, v.data(), v.size()) < 0) std::abort();
        ::fsync(tfd);
        ::close(tfd);
        ::rename(temp.c_str(), file.c_str());
        if (run_dotlockfile("-u", lock) != 0) std::abort();
    }
}

BENCHMARK(BM_BareSyscalls);
BENCHMARK(BM_StateFile_DefaultLocker);
BENCHMARK(BM_StateFile_SafeFileLocker);
BENCHMARK(BM_SafeOpenClose);
BENCHMARK(BM_Dotlockfile);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Paths::ScopedTestRoot root(bench_dir());  // no real state or log directory is touched
    ProcessTitle::set("bench_lock");          // as every panel program does at start
    OrvaneBench::TimesReporter reporter(OrvaneBench::TimesReporter::Real);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (auto base = reporter.time("BM_BareSyscalls")) {
        std::printf("\nratio to BM_BareSyscalls (same run, %s):\n", bench_dir().c_str());
        for (const auto& [name, t] : reporter.times())
            if (name != "BM_BareSyscalls") std::printf("  %-30s %6.2fx\n", name.c_str(), t / *base);
    }
    std::error_code ec;
    std::filesystem::remove_all(bench_dir(), ec);
    benchmark::Shutdown();
    return 0;
}
