// Functions run in real forked children: their values, errors, exit
// statuses and signals come back to the parent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/Exception.hpp"
#include "files/UniqueFd.hpp"
#include "process/ForkSync.hpp"

using Orvane::Exception;
using Orvane::ForkSync;
using Orvane::Json;
namespace ForkAsync = Orvane::ForkAsync;
namespace fs = std::filesystem;

namespace {

int open_descriptor_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Sends descriptor `fd` to a temporary file while alive; text() reads it.
class CaptureFd {
public:
    explicit CaptureFd(int fd) : fd_(fd) {
        char tmpl[] = "/tmp/forksync_capture.XXXXXX";
        Orvane::UniqueFd file(mkostemp(tmpl, O_CLOEXEC));
        path_ = tmpl;
        std::fflush(nullptr);
        saved_ = Orvane::UniqueFd(fcntl(fd_, F_DUPFD_CLOEXEC, 10));
        dup2(file.get(), fd_);
    }
    ~CaptureFd() {
        restore();
        fs::remove(path_);
    }
    std::string text() {
        restore();
        std::ifstream in(path_);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    void restore() {
        if (!saved_) return;
        std::fflush(nullptr);
        dup2(saved_.get(), fd_);
        saved_.reset();
    }
    int fd_;
    std::string path_;
    Orvane::UniqueFd saved_;
};

int wait_status(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

}  // namespace

TEST(ForkSync, ReturnsTheValuesOfTheChildFunction) {
    struct Case {
        const char* name;
        ForkSync::Code code;
        ForkSync::Values want;
    };
    const std::string big(1 << 20, 'q');  // far beyond a pipe's buffer
    const Case cases[] = {
        {"nothing", ForkSync::wrap([] {}), {}},
        {"one text", ForkSync::wrap([] { return std::string("done"); }), {"done"}},
        {"a number", ForkSync::wrap([] { return -42; }), {-42}},
        {"null", ForkSync::wrap([] { return Json(nullptr); }), {nullptr}},
        {"several values", ForkSync::wrap([] { return ForkSync::Values{1, "two", Json::array({3})}; }),
         {1, "two", Json::array({3})}},
        {"a record", ForkSync::wrap([] { return Json::parse(R"({"uid":0,"names":["a","b"],"ok":true,"f":0.5})"); }),
         {Json::parse(R"({"uid":0,"names":["a","b"],"ok":true,"f":0.5})")}},
        {"bytes", ForkSync::wrap([] { return std::string("\xff\x00\xfe", 3); }), {std::string("\xff\x00\xfe", 3)}},
        {"a megabyte", ForkSync::wrap([&] { return big; }), {big}},
        {"the child's own pid", ForkSync::wrap([] { return static_cast<int>(getpid()); }), {}},
    };
    const int fds_before = open_descriptor_count();
    for (const Case& c : cases) {
        ForkSync r = ForkSync::create(c.code);
        EXPECT_FALSE(r.had_error()) << c.name << ": " << r.retrieve_error().value_or(r.exception().value_or(""));
        EXPECT_EQ(r.CHILD_ERROR(), 0) << c.name;
        ASSERT_TRUE(r.return_values().has_value()) << c.name;
        if (std::string_view(c.name) == "the child's own pid") {
            EXPECT_EQ(*r.return_values(), ForkSync::Values{r.pid()});
            EXPECT_NE(r.pid(), getpid());
        } else {
            EXPECT_EQ(*r.return_values(), c.want) << c.name;
        }
        EXPECT_FALSE(r.exception());
        EXPECT_TRUE(r.structured_exception().is_null());
    }
    EXPECT_EQ(open_descriptor_count(), fds_before) << "a descriptor leaked";
}

TEST(ForkSync, BringsBackAnErrnoAsItsText) {
    ForkSync r = ForkSync::new_quiet([] {
        const char* path = "/nonexistent/forksync/file";
        if (::open(path, O_RDONLY | O_CLOEXEC) < 0) {
            int err = errno;
            Orvane::throw_exception("IO::FileOpenError", Json{{"path", path}, {"mode", "<"}, {"error", err}});
        }
    });
    EXPECT_TRUE(r.had_error());
    EXPECT_EQ(r.error_code(), ENOENT) << "the exit status is the errno";
    EXPECT_FALSE(r.return_values());
    const Json& s = r.structured_exception();
    EXPECT_EQ(s["class"], "Orvane::Exception::IO::FileOpenError");
    EXPECT_EQ(s["metadata"]["error"], std::strerror(ENOENT));
    EXPECT_EQ(s["metadata_errno"], ENOENT);
    EXPECT_EQ(s["metadata"]["path"], "/nonexistent/forksync/file");
    EXPECT_NE(s["longmess"].get<std::string>(), "");
    ASSERT_TRUE(r.exception());
    EXPECT_NE(r.exception()->find(std::strerror(ENOENT)), std::string::npos) << *r.exception();
    ASSERT_TRUE(r.full_exception_text());
    EXPECT_NE(r.full_exception_text()->find("Orvane::Exception::IO::FileOpenError"), std::string::npos);

    // The object is of the child's class, with the errno as a number and the
    // very text the child had.
    ASSERT_TRUE(r.exception_object());
    try {
        r.exception_object()->rethrow();
    } catch (const Exception::IO::FileOpenError& e) {
        EXPECT_EQ(e.get("error"), ENOENT);
        EXPECT_EQ(e.error_name(), "ENOENT");
        EXPECT_EQ(e.to_string(), *r.exception());
        EXPECT_EQ(e.longmess(), s["longmess"]);
    }
}

TEST(ForkSync, RebuildsEachExceptionClass) {
    struct Case {
        const char* type;
        Json metadata;
    };
    const Case cases[] = {
        {"Orvane::Exception", Json::object()},
        {"IO::WriteError", {{"path", "/x"}, {"error", EIO}}},
        {"Timeout", {{"timeout", 5}}},
        {"ProcessFailed::Signal", {{"program", "/bin/x"}, {"signal_code", 9}}},
        {"SystemCall", {{"name", "fork"}, {"error", EAGAIN}, {"arguments", Json::array({1, 2})}}},
    };
    for (const Case& c : cases) {
        ForkSync r = ForkSync::new_quiet([&] { Orvane::throw_exception(c.type, c.metadata); });
        ASSERT_TRUE(r.exception_object()) << c.type << ": " << r.retrieve_error().value_or("");
        const Exception& e = *r.exception_object();
        EXPECT_EQ(e.type(), c.type);
        EXPECT_TRUE(e.is_a(c.type));
        EXPECT_EQ(e.to_string(), r.exception().value_or("")) << c.type;
        // Only scalar metadata crosses over.
        for (const auto& [key, value] : c.metadata.items()) {
            if (value.is_structured()) EXPECT_FALSE(e.has(key)) << c.type << " " << key;
            else EXPECT_EQ(e.get(key), value) << c.type << " " << key;
        }
    }
    // A class arriving as data that this program does not know becomes the
    // base class, keeping the text.
    ForkSync r = ForkSync::new_quiet([] { throw Json{{"class", "Orvane::Exception::Not::Here"}, {"string", "far away"}}; });
    ASSERT_TRUE(r.exception_object());
    EXPECT_EQ(r.exception_object()->type(), "Orvane::Exception");
    EXPECT_NE(r.exception_object()->to_string().find("far away"), std::string::npos);
}

TEST(ForkSync, PassesOtherErrorsAsTheyAre) {
    ForkSync map = ForkSync::new_quiet([] { throw Json{{"code", 7}, {"why", "quota"}}; });
    EXPECT_EQ(map.structured_exception(), (Json{{"code", 7}, {"why", "quota"}}));
    EXPECT_FALSE(map.exception_object());
    EXPECT_TRUE(map.had_error());

    ForkSync text = ForkSync::new_quiet([] {
        errno = 0;
        throw std::runtime_error("plain failure");
    });
    EXPECT_EQ(text.exception(), "plain failure");
    EXPECT_EQ(text.full_exception_text(), "plain failure");
    EXPECT_TRUE(text.structured_exception().is_null());
    EXPECT_EQ(text.error_code(), ForkAsync::DEFAULT_ERROR_CODE) << "no errno: the default failure status";
}

TEST(ForkSync, ReportsAChildKilledByASignal) {
    for (int sig : {SIGKILL, SIGTERM, SIGSEGV}) {
        ForkSync r = ForkSync::new_quiet([sig] {
            signal(sig, SIG_DFL);
            raise(sig);
        });
        EXPECT_TRUE(r.had_error());
        EXPECT_EQ(r.signal_code(), sig);
        EXPECT_EQ(r.error_code(), 0);
        EXPECT_FALSE(r.return_values());
        EXPECT_EQ(r.retrieve_error(), "The child process ended without an answer.");
        EXPECT_NE(r.autopsy().value_or("").find("(" + std::to_string(sig) + ")"), std::string::npos)
            << r.autopsy().value_or("");
    }
    // A child that exits on its own before answering.
    ForkSync r = ForkSync::new_quiet([] { _exit(3); });
    EXPECT_EQ(r.error_code(), 3);
    EXPECT_TRUE(r.retrieve_error());
}

// A child is untrusted once it runs as someone else: an answer it forges is
// refused by the safe decoder and reported, never acted on.
TEST(ForkSync, RefusesAForgedAnswer) {
    struct Case {
        const char* name;
        std::string doc;
        const char* want;
    };
    const std::string header("=\xF3rl\x05\x00", 6);
    const Case cases[] = {
        {"an object", header + "\x2c\x63" "Cls" "\x50", "refuses objects"},
        {"snappy", std::string("=\xF3rl\x15\x00", 6) + "x", "Snappy"},
        {"too deep", header + std::string(200, '\x41') + std::string(1, '\x40'), "recursion limit"},
        {"not the format", "garbage", "bad magic"},
        {"not a map", header + "\x01", "not a map"},
    };
    for (const Case& c : cases) {
        ForkSync r = ForkSync::new_quiet([&] {
            // Writes the forged document to every write-only pipe above the
            // standard descriptors (the answer pipe is one) and leaves.
            for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
                int fd = std::stoi(e.path().filename());
                struct stat st {};
                if (fd > 2 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
                    (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
                    (void)!::write(fd, c.doc.data(), c.doc.size());
            }
            _exit(0);
        });
        ASSERT_TRUE(r.retrieve_error()) << c.name;
        EXPECT_NE(r.retrieve_error()->find(c.want), std::string::npos) << c.name << ": " << *r.retrieve_error();
        EXPECT_TRUE(r.had_error()) << c.name;
        EXPECT_FALSE(r.return_values()) << c.name;
        EXPECT_FALSE(r.exception_object()) << c.name;
    }
}

TEST(ForkSync, RunsTheParentCallbackAndSurvivesItsFailure) {
    pid_t seen = 0;
    ForkSync r = ForkSync::new_with_parent_callback(
        [&](pid_t child) {
            seen = child;
            throw std::runtime_error("callback broke");
        },
        [] { return getppid(); });
    EXPECT_EQ(seen, r.pid());
    EXPECT_FALSE(r.had_error());
    EXPECT_EQ(*r.return_values(), ForkSync::Values{getpid()});
}

TEST(ForkSync, WaitsEvenWhenChildSignalsAreIgnored) {
    struct sigaction ign {}, before {}, after {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ign, &before);
    ForkSync r = ForkSync::new_quiet([] { throw std::runtime_error("x"); });
    sigaction(SIGCHLD, &before, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN) << "the caller's setting is put back";
    EXPECT_NE(r.CHILD_ERROR(), 0) << "the status was read, not lost to automatic reaping";
}

TEST(ForkSync, RunsAsAnotherUserWithoutChangingTheParent) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to uid 65534";
    ForkSync r = ForkSync::create([] {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            Orvane::throw_exception("SystemCall", Json{{"name", "setresuid"}, {"error", errno}});
        return ForkSync::Values{static_cast<int>(getuid()), static_cast<int>(getgid()), access("/etc/shadow", R_OK) == 0};
    });
    ASSERT_FALSE(r.had_error()) << r.exception().value_or(r.retrieve_error().value_or(""));
    EXPECT_EQ(*r.return_values(), (ForkSync::Values{65534, 65534, false}));
    EXPECT_EQ(getuid(), 0u);
}

TEST(DoAsCurrentUser, GivesValuesOrNothing) {
    int status = -1;
    auto none = Orvane::AccessIds::do_as_current_user([] {}, &status);
    ASSERT_TRUE(none.has_value()) << "a function that returns nothing gives an empty list";
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(status, 0);

    auto values = Orvane::AccessIds::do_as_current_user([] { return ForkSync::Values{1, 2, 3}; });
    EXPECT_EQ(values, (ForkSync::Values{1, 2, 3}));
    EXPECT_EQ(Orvane::AccessIds::do_as_current_user_last([] { return ForkSync::Values{1, 2, 3}; }), Json(3));
    EXPECT_EQ(Orvane::AccessIds::do_as_current_user_last([] {}), std::nullopt);

    CaptureFd quiet_stderr(STDERR_FILENO);
    EXPECT_EQ(Orvane::AccessIds::do_as_current_user(
                  [] {
                      errno = EPERM;
                      throw std::runtime_error("no");
                  },
                  &status),
              std::nullopt);
    EXPECT_EQ(status, EPERM << 8);
    EXPECT_EQ(Orvane::AccessIds::do_as_current_user([] { _exit(0); }, &status), std::nullopt) << "no answer";
    EXPECT_EQ(status, 0);
}

TEST(ForkAsync, ExitsWithTheStatusOfTheFunction) {
    struct Case {
        const char* name;
        std::function<void()> code;
        int exit_code;
    };
    const Case cases[] = {
        {"returns", [] {}, 0},
        {"errno EACCES", [] { errno = EACCES; throw std::runtime_error("denied"); }, EACCES},
        {"no errno", [] { errno = 0; throw 5; }, ForkAsync::DEFAULT_ERROR_CODE},
        {"exception object", [] { Orvane::throw_exception("IO::FileReadError", Json{{"path", "/p"}, {"error", EIO}}); },
         -1},
    };
    for (const Case& c : cases) {
        CaptureFd err(STDERR_FILENO);
        int status = wait_status(ForkAsync::do_in_child_quiet(c.code));
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        if (c.exit_code >= 0) EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.name;
        else EXPECT_NE(WEXITSTATUS(status), 0) << c.name;
        EXPECT_EQ(err.text(), "") << c.name << ": quiet prints nothing";
    }
}

TEST(ForkAsync, PrintsTheFailureUnlessQuietAndNeverDuplicatesOutput) {
    {
        CaptureFd err(STDERR_FILENO);
        ForkAsync::no_warn() = true;
        int status = wait_status(ForkAsync::do_in_child([] { throw std::runtime_error("the child's complaint"); }));
        ForkAsync::no_warn() = false;
        EXPECT_NE(status, 0);
        EXPECT_EQ(err.text(), "the child's complaint\n");
    }
    {
        CaptureFd out(STDOUT_FILENO);
        std::printf("before the fork;");  // still buffered here
        int status = wait_status(ForkAsync::do_in_child([] { std::printf("child;"); }));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out.text(), "before the fork;child;");
    }
}

TEST(ForkAsync, KeepsErrnoAcrossTheCall) {
    errno = ENOTDIR;
    pid_t pid = ForkAsync::do_in_child([] {});
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(wait_status(pid), 0);
}

// The whole round trip from an unprivileged parent: the child's real
// permission error comes back as its class with its errno.
TEST(ForkSync, WorksForAnUnprivilegedParent) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to uid 65534";
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 1;
        try {
            if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                setresuid(65534, 65534, 65534) == 0) {
                ForkSync r = ForkSync::new_quiet([] {
                    if (::open("/etc/shadow", O_RDONLY | O_CLOEXEC) < 0) {
                        int err = errno;
                        Orvane::throw_exception("IO::FileOpenError",
                                                Json{{"path", "/etc/shadow"}, {"mode", "<"}, {"error", err}});
                    }
                });
                bool ok = r.error_code() == EACCES && r.exception_object() &&
                          r.exception_object()->is_a("IO::FileOpenError") &&
                          r.structured_exception()["metadata"]["error"] == std::strerror(EACCES) &&
                          r.exception_object()->get("error") == EACCES;
                code = ok ? 0 : 2;
            }
        } catch (...) {
            code = 3;
        }
        _exit(code);
    }
    EXPECT_EQ(wait_status(pid), 0);
}
