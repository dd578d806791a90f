// The package-manager front-end: the back-end chosen through the component
// registry from the OS profile, the guarded installability check and the
// panel's obsoleted packages.
#include <gtest/gtest.h>

#include "PkgTestSupport.hpp"
#include "core/Exception.hpp"
#include "core/LoadModule.hpp"
#include "core/Paths.hpp"
#include "os/pkg/Pkgr.hpp"

using namespace Orvane;

namespace {

// The name passed in is the full registered module name, while name() returns the short one. Both
// back-ends can be made whatever system the test runs on.
TEST(PkgrRegistry, BackEndsAreMadeByTheirRegisteredNamesOnly) {
    EXPECT_EQ(Pkgr::create_backend("Orvane::Pkgr::Apt")->name(), "apt");
    EXPECT_EQ(Pkgr::create_backend("Orvane::Pkgr::Yum")->name(), "yum");
    EXPECT_TRUE(LoadModule::module_is_loaded("Orvane::Pkgr::Apt"));
    try {
        Pkgr::create_backend("Orvane::Pkgr::Zypper");
        FAIL() << "an unregistered back-end was made";
    } catch (const Exception::ModuleLoadError& e) {
        // The error must be of the not-found kind, which is_not_found() lets a caller tell apart
        // from other load errors.
        EXPECT_TRUE(e.is_not_found()) << e.to_string();
    }
}

// The process's back-end follows the profile detected from os-release; each
// case runs in a child, since the back-end is made once per process.
TEST(PkgrInstance, TheProfileOfTheSystemChoosesTheBackEnd) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ID=debian\nVERSION_ID=\"12\"\n", "apt"},
        {"ID=\"cloudlinux\"\nVERSION_ID=\"9.4\"\n", "yum"},
        {"ID=almalinux\nVERSION_ID=\"8.10\"\n",
         "apt"},  // an unknown distribution gets the fallback profile
    };
    // Each case gets a fresh root with its own os-release, written before the child starts. The
    // root is a Debian one even for the yum case.
    for (const auto& [release, want] : cases) {
        OrvaneTest::TempDir dir;
        const std::string root = dir / "root";
        PkgTest::make_debian_root(root);
        PkgTest::write_file(root + "/etc/os-release", release);
        auto child = OrvaneTest::run_child([&] {
            // Set inside the child, so the parent's paths table is never re-rooted and the cases
            // cannot affect one another.
            Paths::ScopedTestRoot guard(root);
            // Two results come back separately: the back-end's name on standard output and the
            // outcome of the query as the exit code. No package is installed in the root, so a
            // non-empty answer gives 1.
            std::fputs(Pkgr::name().c_str(), stdout);
            // It forwards to the private database of the test root.
            return Pkgr::query({}).empty() ? 0 : 1;
        });
        EXPECT_EQ(child.exit_code(), 0) << child.err;
        EXPECT_EQ(child.out, want) << release;
    }
}

// A back-end whose answers the test sets.
class Scripted : public Pkgr::Apt {
  public:
    // Must be set before check_can_install_packages() is called, since calling an empty
    // std::function throws std::bad_function_call.
    std::function<Pkgr::Verdict()> check;
    std::vector<std::string> obsoletes;
    Pkgr::Verdict check_can_install_packages() const override { return check(); }
    // Needed because the Apt back-end itself throws Unsupported for this query.
    std::vector<std::string> installed_obsoletes() const override { return obsoletes; }
};

TEST(PkgrChecks, TheInstallabilityCheckTurnsErrorsIntoAFailedVerdict) {
    Scripted b;
    b.check = [] { return Pkgr::Verdict{true, "fine"}; };
    EXPECT_EQ(Pkgr::verify_package_manager_can_install_packages(b), (Pkgr::Verdict{true, "fine"}));
    // The return type is spelled out because the body only throws: it would be deduced as void,
    // and the lambda would not fit the std::function.
    b.check = []() -> Pkgr::Verdict { throw_raw("Orvane::Exception", "the database is locked"); };
    auto v = Pkgr::verify_package_manager_can_install_packages(b);
    EXPECT_FALSE(v.first);
    // Looks for the text anywhere in the message, so wording added around it does not break the
    // test.
    EXPECT_NE(v.second.find("the database is locked"), std::string::npos) << v.second;
    Pkgr::Apt apt;
    EXPECT_EQ(Pkgr::verify_package_manager_can_install_packages(apt).first, true);
}

TEST(PkgrChecks, OnlyThePanelsOwnPackagesAreReportedAsInstalledObsoletes) {
    Scripted b;
    // nginx is dropped although it has the same .ov11 ending as the three that are kept, so that
    // ending alone is not enough. The kept names come back whole and in their original order.
    b.obsoletes = {"orvane-php84-8.4.1-1.ov11.x86_64", "dovecot-2.3.21-1.ov11.x86_64",
                   "nginx-1.20.1-1.ov11.x86_64", "exim-4.97-1.ov10.x86_64",
                   "pure-ftpd-1.0.50-2.ov11.x86_64"};
    EXPECT_EQ(Pkgr::installed_orvane_obsoletes(b),
              (std::vector<std::string>{"orvane-php84-8.4.1-1.ov11.x86_64",
                                        "dovecot-2.3.21-1.ov11.x86_64",
                                        "pure-ftpd-1.0.50-2.ov11.x86_64"}));
}

TEST(PkgrLocks, AnExternalInstallHoldsThePackageLockUntilReleased) {
    OrvaneTest::TempDir dir;
    const std::string root = dir / "root";
    PkgTest::make_debian_root(root);
    Paths::ScopedTestRoot guard(root);
    Pkgr::Apt apt;
    const std::string file = Binaries::Role::Cmd::lock_dir() + "/dpkg.lock";
    {
        // The inner block sets the lock's lifetime: it is released when the variable goes out of
        // scope, before the second attempt below.
        auto lock = apt.lock_for_external_install();
        ASSERT_TRUE(lock.has_value());
        // With -n, flock gives up at once and exits with 1 if another holder has the lock. The
        // status is in the form wait() returns, with the exit code in the second byte: 256 >> 8 is
        // 1.
        EXPECT_EQ(PkgTest::run({"/usr/bin/flock", "-n", "-x", file, "/bin/true"}).status >> 8, 1);
    }
    // Compared unshifted, since a raw status of 0 means a normal exit with code 0 and no signal.
    EXPECT_EQ(PkgTest::run({"/usr/bin/flock", "-n", "-x", file, "/bin/true"}).status, 0);
    EXPECT_TRUE(apt.get_active_locks().empty());
}

}  // namespace

namespace {

TEST(PkgToolRoot, OnlyARerootedPathsTableMakesTheToolsNameARoot) {
    using Args = std::vector<std::string>;
    // These checks must come before the guard below, while the paths table still has its normal
    // root; no tool gets an extra argument then.
    EXPECT_EQ(Binaries::system_root(), "/");
    EXPECT_EQ(Binaries::Debian::Dpkg().base_args(), Args{});
    EXPECT_EQ(Binaries::Rpm().base_args(), Args{});
    EXPECT_EQ(Binaries::Dnf().base_args(), Args{});
    EXPECT_EQ(Binaries::Debian::AptMark().base_args(), Args{});
    OrvaneTest::TempDir dir;
    Paths::ScopedTestRoot guard(dir.path());
    EXPECT_EQ(Binaries::Debian::Dpkg().base_args(), Args{"--root=" + dir.path()});
    // The database path is given as seen from inside the root, so it does not repeat the
    // directory.
    EXPECT_EQ(Binaries::Rpm().base_args(),
              (Args{"--root", dir.path(), "--dbpath", "/var/lib/rpm"}));
    // Two settings are needed: Dir moves apt's own directories, and the DPkg option hands the root
    // on to the dpkg that apt starts.
    EXPECT_EQ(Binaries::Debian::AptMark().base_args(),
              (Args{"-o", "Dir=" + dir.path(), "-o", "DPkg::Options::=--root=" + dir.path()}));
}

}  // namespace
