// The Debian back-end against the real dpkg, dpkg-query, apt-cache and
// apt-mark, on packages built at test time and installed into a private
// root (the paths table re-rooted there), never the machine's database.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "PkgTestSupport.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "os/pkg/Pkgr.hpp"

using namespace Orvane;
using PkgTest::DebSpec;

namespace {

// Three changelog stanzas, each covering a parsing case. The newest has an entry continued on a
// second line, a dash bullet and an entry after a blank line. The middle version, 1.9-1, lacks the
// ~u suffix the other two carry. The changelog test expects 2.0.1~u22 to come out as 2.0.1 and
// 1.0~u1 as 1.0, so changing this text means changing that expectation too.
const char* kChangelog =
    "alpha (2.0.1~u22) stable; urgency=medium\n\n"
    "  * Second release\n    with a long line\n  - dash entry\n\n  * after blank\n\n"
    " -- T <t@example.com>  Mon, 01 Jan 2024 00:00:00 +0000\n\n"
    "alpha (1.9-1) stable; urgency=low\n\n"
    "  * a Debian-style version whose entries belong to no panel version\n\n"
    " -- T <t@example.com>  Sun, 01 Jan 2023 00:00:00 +0000\n\n"
    "alpha (1.0~u1) stable; urgency=low\n\n  * first\n\n"
    " -- T <t@example.com>  Sat, 01 Jan 2022 00:00:00 +0000\n";

// Member order matters. root is initialised from dir, so dir must be declared first, and members
// are destroyed in reverse, so test_root goes before the directory it points into.
struct Fixture {
    OrvaneTest::TempDir dir;
    std::string root = dir / "root";
    std::string arch;
    // Package name to the path of its built .deb file, filled during suite set-up.
    std::map<std::string, std::string> debs;
    // A pointer because the re-rooting must start late, after the packages are built; it is null
    // until then.
    std::unique_ptr<Paths::ScopedTestRoot> test_root;
};

// One installation serves the whole suite, so what a test changes under the root stays changed for
// the tests after it. A test that alters shared state has to undo it or touch only what no later
// test relies on.
Fixture* fx = nullptr;

class DebianBackend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fx = new Fixture;
        PkgTest::make_debian_root(fx->root);
        fx->arch = PkgTest::run_ok({"/usr/bin/dpkg", "--print-architecture"}).out;
        // Cuts the newline that dpkg prints after the architecture: for "amd64\n" the last other
        // character is at 4, so everything from 5 is erased. The value goes into a control field,
        // a file name and an expected version, where a stray newline would break the match.
        fx->arch.erase(fx->arch.find_last_not_of('\n') + 1);
        const std::string build = fx->dir / "build";
        // alpha carries the awkward paths: a file under /bin, a name with a space, a directory
        // shared with beta, a compressed changelog, a symbolic link and a hard link.
        fx->debs["alpha"] = PkgTest::build_deb(
            build, {.name = "alpha",
                    .version = "1.0-1",
                    .files = {{"/bin/alpha-tool", "#!/bin/sh\n"},
                              {"/usr/share/alpha/with space", "x\n"},
                              {"/usr/share/shared/alpha.txt", "a\n"},
                              {"/usr/share/doc/alpha/changelog.Debian.gz", kChangelog}},
                    .links = {{"/bin/alpha-link", "alpha-tool"}},
                    .hardlinks = {{"/bin/alpha-hard", "/bin/alpha-tool"}}});
        // delta is a decoy: its only file ends in bin/alpha-tool, so an ownership search by loose
        // pattern would wrongly return it next to alpha.
        fx->debs["delta"] =
            PkgTest::build_deb(build, {.name = "delta",
                                       .version = "1.0",
                                       .files = {{"/usr/lib/delta/bin/alpha-tool", "d\n"}}});
        // beta has one versioned and one bare dependency, so both forms are parsed, and it
        // provides a virtual name that no real package here has.
        fx->debs["beta"] = PkgTest::build_deb(
            build,
            {.name = "beta",
             .version = "2.0-1",
             .control_extra = "Depends: alpha (>= 1.0), delta\nProvides: virt-thing (= 1.0)\n",
             .files = {{"/usr/share/shared/beta.txt", "b\n"}, {"/usr/bin/beta-tool", "b\n"}}});
        // gamma is built for the machine's own architecture because dpkg does not accept
        // Multi-Arch: same on an architecture-independent package. Its dependency is an
        // alternative, of which only alpha exists.
        fx->debs["gamma"] = PkgTest::build_deb(
            build, {.name = "gamma",
                    .version = "3.0",
                    .arch = fx->arch,
                    .control_extra = "Multi-Arch: same\nDepends: alpha | nothing-else\n",
                    .files = {{"/usr/lib/gamma/lib.txt", "g\n"}}});
        // From here on the back-end works in the private root. This has to precede the install
        // below, which would otherwise be aimed at the machine's own database.
        fx->test_root = std::make_unique<Paths::ScopedTestRoot>(fx->root);
        Pkgr::Apt apt;
        // The four go in together, dependencies ahead of dependents: beta needs alpha and delta,
        // gamma needs alpha.
        apt.install_or_upgrade_from_file(
            {fx->debs["alpha"], fx->debs["delta"], fx->debs["beta"], fx->debs["gamma"]});
        // beta diverts alpha's tool: the search then also prints diversion lines.
        PkgTest::run_ok({"/usr/bin/dpkg-divert", "--root=" + fx->root, "--package", "beta",
                         "--divert", "/bin/alpha-tool.distrib", "--no-rename", "--add",
                         "/bin/alpha-tool"});
    }
    static void TearDownTestSuite() {
        delete fx;
        fx = nullptr;
    }
};

// Takes its argument by value, so the caller's list is left as it was. Used where the order of an
// answer is not part of what is being tested.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(DebianBackend, InstalledPackagesAndVersionsComeFromThePrivateDatabase) {
    Pkgr::Apt apt;
    // An empty list of names asks for every installed package. Comparing the whole map also shows
    // that nothing from the machine's database leaks in.
    EXPECT_EQ(apt.query({}),
              (Pkgr::Versions{
                  {"alpha", "1.0-1"}, {"beta", "2.0-1"}, {"delta", "1.0"}, {"gamma", "3.0"}}));
    // A name that is not installed is left out of the answer instead of raising an error.
    EXPECT_EQ(apt.get_version_for_packages({"beta", "nosuch"}),
              (Pkgr::Versions{{"beta", "2.0-1"}}));
    EXPECT_EQ(apt.get_package_version("alpha"), "1.0-1");
    // The architecture is joined to the version with a dot, giving 3.0.amd64 on an amd64 machine.
    EXPECT_EQ(apt.get_version_with_arch_suffix({"gamma"}),
              (Pkgr::Versions{{"gamma", "3.0." + fx->arch}}));
    EXPECT_TRUE(apt.is_installed("alpha"));
    EXPECT_FALSE(apt.is_installed("nosuch"));
    EXPECT_FALSE(apt.is_installed("coreutils")) << "the machine's own database must not be read";
    EXPECT_EQ(apt.name(), "apt");
}

TEST_F(DebianBackend, AHeldPackageIsStillInstalledAndIsReportedAsLocked) {
    Pkgr::Apt apt;
    Binaries::Debian::AptMark mark;
    ASSERT_TRUE(mark.hold("alpha"));
    // The abbreviation is "h" for the wanted state (hold), "i" for installed, and a blank for no
    // error. A check that accepted only "ii" would take a held package for a missing one.
    EXPECT_EQ(PkgTest::run_ok({"/usr/bin/dpkg-query", "--root=" + fx->root, "-W",
                               "-f=${db:Status-Abbrev}", "alpha"})
                  .out,
              "hi ");
    EXPECT_TRUE(apt.is_installed("alpha"));
    EXPECT_EQ(apt.query({"alpha"}), (Pkgr::Versions{{"alpha", "1.0-1"}}));
    // beta is installed but not held and nosuch does not exist; both are simply absent from the
    // result.
    EXPECT_EQ(apt.get_version_locks({"alpha", "beta", "nosuch"}),
              (std::vector<std::string>{"alpha"}));
    // Besides testing the release, this puts alpha back to unheld for the tests that share the
    // installation.
    EXPECT_TRUE(apt.remove_version_locks({"alpha"}));
    EXPECT_TRUE(apt.get_version_locks({"alpha"}).empty());
}

TEST_F(DebianBackend, WhatOwnsFindsMergedUsrPathsSharedDirectoriesAndSkipsDiversions) {
    Pkgr::Apt apt;
    // dpkg lists /bin/alpha-tool; the merged-/usr spelling is asked again as
    // "/bin/alpha-tool", not as the pattern "bin/alpha-tool" (which would
    // also match delta's /usr/lib/delta/bin/alpha-tool).
    EXPECT_EQ(apt.what_owns({"/usr/bin/alpha-tool"}), (Pkgr::Versions{{"alpha", "1.0-1"}}));
    // The diverted file: the diversion lines name beta, but alpha owns it.
    EXPECT_EQ(apt.what_owns({"/bin/alpha-tool"}), (Pkgr::Versions{{"alpha", "1.0-1"}}));
    // A directory of two packages is owned by both.
    EXPECT_EQ(apt.what_owns({"/usr/share/shared"}),
              (Pkgr::Versions{{"alpha", "1.0-1"}, {"beta", "2.0-1"}}));
    EXPECT_EQ(apt.what_package_owns_this_file("/usr/lib/gamma/lib.txt"), "gamma");
    try {
        // A single path without an owner fails the whole call, even though the first path has one,
        // and the message names only the path that failed.
        apt.what_owns({"/bin/alpha-tool", "/nowhere/file"});
        FAIL() << "no owner must throw";
    } catch (const Exception& e) {
        EXPECT_EQ(e.to_string_no_id(), "No package owns “/nowhere/file”.");
    }
    // The tolerant variant drops the unowned path and the relative one and still answers for the
    // other two.
    EXPECT_EQ(apt.what_owns_no_errors(
                  {"/nowhere/file", "/usr/bin/beta-tool", "relative/path", "/bin/alpha-tool"}),
              (Pkgr::Versions{{"alpha", "1.0-1"}, {"beta", "2.0-1"}}));
    // An empty request is an error for both variants; tolerance covers paths without an owner, not
    // a missing argument.
    EXPECT_THROW(apt.what_owns({}), Exception::MissingParameter);
    EXPECT_THROW(apt.what_owns_no_errors({}), Exception::MissingParameter);
}

TEST_F(DebianBackend, ContentsOfAPackageFileAreItsFileNamesWithoutLinkTargets) {
    Pkgr::Apt apt;
    // Archive listings show links together with their targets, which must be cut off without
    // damaging the name that contains a space. The directories inside the package are not part of
    // the answer either.
    EXPECT_EQ(sorted(apt.list_files_from_package_path(fx->debs["alpha"])),
              sorted({"/bin/alpha-tool", "/bin/alpha-link", "/bin/alpha-hard",
                      "/usr/share/alpha/with space", "/usr/share/shared/alpha.txt",
                      "/usr/share/doc/alpha/changelog.Debian.gz"}));
    // A package file that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(apt.list_files_from_package_path(fx->dir / "missing.deb").empty());
}

TEST_F(DebianBackend, InstalledFileListsAreFoundForMultiArchPackagesAndNamesNeverBecomePaths) {
    Pkgr::Apt apt;
    auto alpha = apt.list_files_from_installed_package("alpha");
    EXPECT_NE(std::find(alpha.begin(), alpha.end(), "/bin/alpha-tool"), alpha.end());
    // Multi-Arch: same keeps its list as gamma:<arch>.list.
    ASSERT_TRUE(
        std::filesystem::exists(fx->root + "/var/lib/dpkg/info/gamma:" + fx->arch + ".list"));
    // The caller passes the bare name; finding the list file with the architecture in its name is
    // the back-end's task.
    auto gamma = apt.list_files_from_installed_package("gamma");
    EXPECT_NE(std::find(gamma.begin(), gamma.end(), "/usr/lib/gamma/lib.txt"), gamma.end());
    // A name that climbs out of the info directory is not a package name.
    PkgTest::write_file(fx->root + "/var/lib/dpkg/secret.list", "/etc/shadow\n");
    // The file just written is exactly what info/../secret.list would reach, so an empty answer
    // shows that the name was refused and not merely that no file was found.
    EXPECT_TRUE(apt.list_files_from_installed_package("../secret").empty());
    EXPECT_TRUE(apt.list_files_from_installed_package("nosuch").empty());
}

TEST_F(DebianBackend, DependenciesRequirementsAndReverseDependencies) {
    Pkgr::Apt apt;
    // A dependency without a version is nullopt here, while get_package_requires below reports the
    // same one as "0". Callers of the two cannot share a test for "no version".
    EXPECT_EQ(apt.get_packages_dependencies({"beta"}),
              (std::map<std::string, std::optional<std::string>>{{"alpha", ">= 1.0"},
                                                                 {"delta", std::nullopt}}));
    EXPECT_EQ(apt.get_package_requires("beta"),
              (std::map<std::string, std::string>{{"alpha", ">= 1.0"}, {"delta", "0"}}));
    // The list is the indented entries after the heading, not the heading's
    // first line (the package itself); "|" alternatives count.
    EXPECT_EQ(sorted(apt.what_requires("alpha")), (std::vector<std::string>{"beta", "gamma"}));
    // A package nobody depends on yields an empty list, not an error.
    EXPECT_EQ(apt.what_requires("gamma"), (std::vector<std::string>{}));
    // Feeds the parser fixed text so that a repeat can be tested: beta is listed twice but
    // returned once, and gamma loses the bar that marks an alternative.
    EXPECT_EQ(Binaries::Debian::AptCache::parse_rdepends(
                  "alpha\nReverse Depends:\n  beta\n |gamma\n  beta\n"),
              (std::vector<std::string>{"beta", "gamma"}));
}

TEST_F(DebianBackend, WhatProvidesAnswersFilesPackagesAndVirtualNames) {
    Pkgr::Apt apt;
    // The same call accepts a file path, a package name and a virtual name; the next two lines try
    // the other kinds, and an unknown name gives nullopt.
    EXPECT_EQ(apt.what_provides("/usr/bin/beta-tool"), "beta");
    EXPECT_EQ(apt.what_provides("delta"), "delta");
    EXPECT_EQ(apt.what_provides("virt-thing"), "beta");
    EXPECT_EQ(apt.what_provides("nothing-at-all"), std::nullopt);
    EXPECT_TRUE(apt.is_capability_available("virt-thing"));
    // An empty name is answered with false and does not throw.
    EXPECT_FALSE(apt.is_capability_available(""));
    auto details = apt.what_provides_with_details("/usr/bin/beta-tool");
    // Has to be an ASSERT: the lines below index element 0, which would be undefined behaviour on
    // an empty result.
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0]["package"], "beta");
    EXPECT_EQ(details[0]["version"], "2.0-1");
    EXPECT_EQ(details[0]["provides"], "virt-thing (= 1.0)");
}

TEST_F(DebianBackend, ChangelogKeepsOnlyPanelVersionsAndTheirOwnEntries) {
    Pkgr::Apt apt;
    // beta ships no changelog and nosuch is not installed, so neither gets a key in the result,
    // not even one with an empty value.
    auto log = apt.changelog({"alpha", "beta", "nosuch"});
    Pkgr::Changelog want = {
        {"alpha",
         {{"2.0.1", {"Second release with a long line", "dash entry", "after blank"}},
          {"1.0", {"first"}}}}};
    // The 1.9-1 stanza disappears along with its entry. Its text must not end up under 2.0.1, the
    // version read just before it.
    EXPECT_EQ(log, want);
}

TEST_F(DebianBackend, VerifyReportsAChangedFileAndOnlyForTheFileAsked) {
    Pkgr::Apt apt;
    EXPECT_TRUE(apt.verify_package("gamma"));
    // This is not undone, so gamma stays modified for the rest of the suite.
    PkgTest::write_file(fx->root + "/usr/lib/gamma/lib.txt", "changed\n");
    EXPECT_FALSE(apt.verify_package("gamma"));
    EXPECT_FALSE(apt.verify_package("gamma", "/usr/lib/gamma/lib.txt"));
    // The package does not contain this path, so the changed lib.txt must not count against it:
    // with a file given, only a report about that file makes the answer false.
    EXPECT_TRUE(apt.verify_package("gamma", "/usr/lib/gamma/other.txt"));
    // An empty package name gives false here, not an exception.
    EXPECT_FALSE(apt.verify_package(""));
}

TEST_F(DebianBackend, MaintainerScriptsAreCollectedFromTheInfoDirectory) {
    Pkgr::Apt apt;
    const std::string info = fx->root + "/var/lib/dpkg/info/";
    PkgTest::write_file(info + "beta.postinst", "#!/bin/sh\necho configured\n");
    // A script of nothing but blanks must be left out entirely, without even a heading; the
    // expected text below has only the postinst section.
    PkgTest::write_file(info + "beta.prerm", "   \n");
    auto scripts = apt.get_package_scripts({"beta"});
    ASSERT_EQ(scripts.size(), 1u);
    // A section is a newline, a heading with the script's kind, and then the script's text
    // unchanged.
    EXPECT_EQ(scripts["beta"], "\npostinst script:\n#!/bin/sh\necho configured\n");
    EXPECT_TRUE(apt.get_package_scripts({"nosuch"}).empty());
}

TEST_F(DebianBackend, OperandsThatLookLikeOptionsAreRefusedBeforeAnyToolRuns) {
    Pkgr::Apt apt;
    try {
        // dpkg-query would read this operand as an option and look in another database, so it must
        // be rejected as a name.
        apt.query({"--admindir=/"});
        FAIL();
    } catch (const Exception::InvalidParameter& e) {
        EXPECT_EQ(e.to_string_no_id(),
                  "The package name “--admindir=/” is not valid: it is empty or begins with “-”.");
    }
    // The same rule covers package files, removals and reverse dependencies, so each entry point
    // is tried with its own option-like operand.
    EXPECT_THROW(apt.install_or_upgrade_from_file({"--force-all"}), Exception::InvalidParameter);
    EXPECT_THROW(apt.remove_packages_nodeps({"-a"}), Exception::InvalidParameter);
    EXPECT_THROW(apt.what_requires("-x"), Exception::InvalidParameter);
    // Operations this back-end does not offer throw Unsupported, so a caller can tell them from a
    // bad parameter.
    EXPECT_THROW(apt.add_repo_keys({"key"}), Exception::Unsupported);
    EXPECT_THROW(apt.installed_obsoletes(), Exception::Unsupported);
    EXPECT_EQ(apt.check_can_install_packages().first, true);
}

// Needs to run as root, since the child gives up its identity. The temporary directory is opened
// to other users for the duration so that the child can still reach the database, and closed again
// afterwards.
TEST_F(DebianBackend, AnUnprivilegedUserCanQueryButCannotTakeThePackageLock) {
    ::chmod(fx->dir.path().c_str(), 0755);
    // Dropping the ids cannot be undone in the process, so it happens in a child. The exit code
    // tells where it stopped: 2 for the identity change, 3 for the queries, 4 if the lock was
    // granted, 0 when it was refused as expected.
    auto child = OrvaneTest::run_child([] {
        // The user id goes last: once it is dropped, the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            return 2;
        Pkgr::Apt apt;
        if (apt.query({"alpha"}) != Pkgr::Versions{{"alpha", "1.0-1"}} || !apt.is_installed("beta"))
            return 3;
        try {
            (void)apt.lock_for_external_install();
            return 4;
        } catch (const Exception&) {
            return 0;
        }
    });
    ::chmod(fx->dir.path().c_str(), 0700);
    EXPECT_EQ(child.exit_code(), 0) << child.err;
}

// A root of its own: this one removes packages.
TEST(DebianBackendRemove, RemovingWithoutDependencyChecksLeavesItsDependentsInstalled) {
    OrvaneTest::TempDir dir;
    const std::string root = dir / "root";
    PkgTest::make_debian_root(root);
    auto a = PkgTest::build_deb(
        dir / "b", {.name = "solo", .version = "1", .files = {{"/usr/share/solo/f", "s\n"}}});
    auto b = PkgTest::build_deb(
        dir / "b", {.name = "needs-solo", .version = "1", .control_extra = "Depends: solo\n"});
    // Declared after dir and so destroyed before it: the re-rooting ends while the directory still
    // exists.
    Paths::ScopedTestRoot guard(root);
    Pkgr::Apt apt;
    apt.install_or_upgrade_from_file({a, b});
    // An empty list is answered with a message, not an exception, unlike the ownership queries.
    EXPECT_EQ(apt.remove_packages_nodeps({}), "No packages were given to remove.");
    // needs-solo depends on this package, so an ordinary dpkg removal would refuse; success here
    // shows that the dependency check is really bypassed.
    apt.remove_packages_nodeps({"solo"});
    EXPECT_FALSE(apt.is_installed("solo"));
    EXPECT_TRUE(apt.is_installed("needs-solo"));
    EXPECT_FALSE(std::filesystem::exists(root + "/usr/share/solo/f"));
}

}  // namespace
