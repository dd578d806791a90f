// The one table of fixed path roots. Every fixed path of the system is built
// from a root read through `Paths::root` at call time, so that unit tests can
// re-root the whole table in-process with `Paths::ScopedTestRoot`.
// The program never takes a root from the environment.
//
//   std::string log = Orvane::Paths::under(Orvane::Paths::Root::Logs, "error_log");
//   Orvane::Paths::ScopedTestRoot guard(tmpdir);  // every root now below tmpdir
#pragma once

#include <string>
#include <string_view>

namespace Orvane::Paths {

enum class Root {
    Product,  // /usr/local/orvane: the panel's installed programs and libraries
    Var,      // /var/orvane: state and configuration
    Logs,     // /usr/local/orvane/logs: error and panic logs
    Etc,      // /etc: system configuration
    Run,      // /run
    Tmp,      // /tmp
    Proc,     // /proc
    Usr,      // /usr
    Bin,      // /bin
    Sbin,     // /sbin
    Home,     // /home
    Var_System,  // /var: system state (package databases, spools)
};

// The absolute directory of a root ("/var/orvane"); under a test root the
// same path below the test directory.
std::string root(Root r);

// root(r) + "/" + relative; `relative` must not start with "/".
std::string under(Root r, std::string_view relative);

// Re-roots every root below `dir` for the guard's lifetime: root(Var) becomes
// dir + "/var/orvane". Guards nest; the innermost wins. Tests only.
class ScopedTestRoot {
public:
    explicit ScopedTestRoot(std::string dir);
    ~ScopedTestRoot();
    ScopedTestRoot(const ScopedTestRoot&) = delete;
    ScopedTestRoot& operator=(const ScopedTestRoot&) = delete;

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string previous_;
};

// The current test root, empty in production.
const std::string& test_root();

}  // namespace Orvane::Paths
