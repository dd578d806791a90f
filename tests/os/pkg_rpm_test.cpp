// The RPM back-end against the real rpm, rpmkeys, gpg, dnf and createrepo_c,
// on packages built with rpmbuild at test time, signed with throwaway keys
// and installed into a private root (the paths table re-rooted there).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "PkgTestSupport.hpp"
#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "os/pkg/Pkgr.hpp"
#include "util/StringFunc.hpp"

using namespace Orvane;

namespace {

// One spec for the three fixture packages (one rpmbuild run).
const char* kSpec = R"(Name: orvane-alpha
Version: 1.2
Release: 3.ov11
Summary: alpha summary
License: MIT
URL: https://example.com/alpha
BuildArch: noarch
AutoReqProv: no
Provides: alpha-cap = 1.2
Obsoletes: orvane-old < 1.0
%description
alpha
%package -n orvane-beta
Version: 2.0
Release: 1
Summary: beta summary
Requires: orvane-alpha >= 1.0
Requires: alpha-cap
%description -n orvane-beta
beta
%package -n orvane-old
Version: 0.9
Release: 1.ov11
Summary: obsoleted by alpha
%description -n orvane-old
old
%install
mkdir -p %{buildroot}/usr/bin %{buildroot}/etc %{buildroot}/usr/share/beta
printf 'tool\n' > %{buildroot}/usr/bin/orvane-alpha
echo conf > %{buildroot}/etc/orvane-alpha.conf
echo b > %{buildroot}/usr/share/beta/data
%files
/usr/bin/orvane-alpha
%config /etc/orvane-alpha.conf
%files -n orvane-beta
/usr/share/beta/data
%files -n orvane-old
%post -p <lua>
print("post-alpha")
%changelog
* Mon Jan 01 2024 T <t@example.com> - 1.2-3
- second entry
  continued here
- another
* Sun Jan 01 2023 T <t@example.com> - 1.1-1
- first
)";

// Holds what the RpmBackend tests share. Members are destroyed in reverse order, so test_root ends
// the re-rooting before dir deletes the tree it points into.
struct Fixture {
    OrvaneTest::TempDir dir;
    std::string root = dir / "root";
    std::string alpha, beta, old, signed_alpha, tampered_alpha, foreign_alpha;
    PkgTest::SigningKey panel, other;
    std::unique_ptr<Paths::ScopedTestRoot> test_root;
};

Fixture* fx = nullptr;

// Builds the fixture packages: name -> package file.
std::map<std::string, std::string> build_rpms(const std::string& top) {
    PkgTest::write_file(top + "/SPECS/fixture.spec", kSpec);
    PkgTest::run_ok({"/usr/bin/rpmbuild", "-bb", "--quiet", "--define", "_topdir " + top,
                     "--define", "_build_id_links none", top + "/SPECS/fixture.spec"});
    std::map<std::string, std::string> out;
    // Matches on the name plus a dash: "orvane-alpha-1.2-3.ov11.noarch.rpm" starts with
    // "orvane-alpha-" and is filed under "orvane-alpha". The walk is recursive because rpmbuild
    // sorts its output into one directory per architecture.
    for (const auto& e : std::filesystem::recursive_directory_iterator(top + "/RPMS"))
        for (const char* name : {"orvane-alpha", "orvane-beta", "orvane-old"})
            if (e.path().filename().string().rfind(std::string(name) + "-", 0) == 0)
                out[name] = e.path().string();
    // A missing package must stop here: the callers look names up with operator[], which would
    // hand them an empty path.
    if (out.size() != 3) throw std::runtime_error("not every fixture package was built");
    return out;
}

std::string signed_copy(const std::string& pkg, const PkgTest::SigningKey& key,
                        const std::string& out) {
    // rpmsign writes the signature into the file it is given, so it works on a copy and the
    // original stays unsigned for the other cases. GNUPGHOME selects the keyring that holds this
    // key.
    std::filesystem::copy_file(pkg, out, std::filesystem::copy_options::overwrite_existing);
    PkgTest::run_ok({"/usr/bin/rpmsign", "--define", "_gpg_name " + key.fingerprint, "--define",
                     "__gpg /usr/bin/gpg", "--addsign", out},
                    {{"GNUPGHOME", key.home}});
    return out;
}

// Changes one byte and leaves the length as it was, so a signature is still present but no longer
// checks out. XOR with a nonzero value never gives the same byte back: 0x00 becomes 0x5a and 0x5a
// becomes 0x00. The file must have at least 100 bytes.
void flip_byte_near_end(const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-100, std::ios::end);
    char c = 0;
    f.read(&c, 1);
    // Reading moved the position one byte on, so it has to be set back to overwrite the same byte;
    // a file stream also needs a seek between reading and writing.
    f.seekp(-100, std::ios::end);
    c = static_cast<char>(c ^ 0x5a);
    f.write(&c, 1);
}

// Writes the two settings the signature checks read, exactly as given, so that tests can put in
// several keys or a malformed fingerprint. The paths come from ConfigFiles, so the test root must
// already be in force.
void configure_key(const std::string& key_file_content, const std::string& fingerprint_text) {
    PkgTest::write_file(ConfigFiles::package_signing_key_file(), key_file_content);
    PkgTest::write_file(ConfigFiles::package_signing_fingerprint_file(), fingerprint_text);
}

// The suite shares one package database and one root, and changes made by a test stay for those
// after it: the verification test leaves the configuration file altered, and the import test adds
// keys. SetUp resets just the signing-key settings, which two of the tests replace.
class RpmBackend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fx = new Fixture;
        PkgTest::make_root(fx->root);
        PkgTest::write_file(fx->root + "/etc/os-release",
                            "ID=\"cloudlinux\"\nVERSION_ID=\"9.4\"\n");
        const std::string top = fx->dir / "rpmbuild";
        auto built = build_rpms(top);
        fx->alpha = built["orvane-alpha"];
        fx->beta = built["orvane-beta"];
        fx->old = built["orvane-old"];
        fx->panel = PkgTest::make_signing_key(fx->dir.path(), "Panel Signing <panel@example.com>");
        fx->other = PkgTest::make_signing_key(fx->dir.path(), "Someone Else <else@example.com>");
        fx->signed_alpha = signed_copy(fx->alpha, fx->panel, fx->dir / "signed.rpm");
        // Signed first and damaged afterwards, so it carries a panel signature that no longer
        // matches; the unsigned alpha covers the case of having none.
        fx->tampered_alpha = signed_copy(fx->alpha, fx->panel, fx->dir / "tampered.rpm");
        flip_byte_near_end(fx->tampered_alpha);
        fx->foreign_alpha = signed_copy(fx->alpha, fx->other, fx->dir / "foreign.rpm");
        // The re-rooting must be in force before the back-end is used, or the install below would
        // go to the machine's own package database. Beta requires alpha, so both go in with one
        // call.
        fx->test_root = std::make_unique<Paths::ScopedTestRoot>(fx->root);
        Pkgr::Yum yum;
        yum.install_or_upgrade_from_file({fx->alpha, fx->beta});
        // A package that alpha obsoletes, put in after it.
        PkgTest::run_ok({"/usr/bin/rpm", "--root", fx->root, "--dbpath", "/var/lib/rpm", "-i",
                         "--nodeps", fx->old});
    }
    static void TearDownTestSuite() {
        PkgTest::stop_agent(fx->panel);
        PkgTest::stop_agent(fx->other);
        delete fx;
        fx = nullptr;
    }
    void SetUp() override {
        configure_key(PkgTest::slurp(fx->panel.armoured), fx->panel.fingerprint + "\n");
    }
};

TEST_F(RpmBackend, InstalledPackagesAndVersionsComeFromThePrivateDatabase) {
    Pkgr::Yum yum;
    // An empty list asks for every installed package. The comparison is exact, so it also shows
    // that nothing from the machine's own database gets in. The key import test, which adds
    // gpg-pubkey entries to this database, is declared later and by default runs later.
    EXPECT_EQ(yum.query({}), (Pkgr::Versions{{"orvane-alpha", "1.2-3.ov11"},
                                             {"orvane-beta", "2.0-1"},
                                             {"orvane-old", "0.9-1.ov11"}}));
    EXPECT_EQ(yum.get_version_for_packages({"orvane-beta", "nosuch"}),
              (Pkgr::Versions{{"orvane-beta", "2.0-1"}}));
    EXPECT_EQ(yum.get_version_with_arch_suffix({"orvane-alpha"}),
              (Pkgr::Versions{{"orvane-alpha", "1.2-3.ov11.noarch"}}));
    EXPECT_TRUE(yum.is_installed("orvane-alpha"));
    EXPECT_FALSE(yum.is_installed("nosuch"));
    EXPECT_EQ(yum.installed_packages({"nosuch"}), Pkgr::Versions{});
    EXPECT_THROW(yum.rpm().get_version({}), Exception::MissingParameter);
    // A word that starts with dashes must be refused as a package name; handed on, rpm would take
    // it as an option and switch to another database.
    EXPECT_THROW(yum.query({"--dbpath=/"}), Exception::InvalidParameter);
}

TEST_F(RpmBackend, OwnersRequirementsAndProviders) {
    Pkgr::Yum yum;
    EXPECT_EQ(yum.what_owns({"/usr/bin/orvane-alpha"}),
              (Pkgr::Versions{{"orvane-alpha", "1.2-3.ov11"}}));
    EXPECT_EQ(yum.what_package_owns_this_file("/usr/share/beta/data"), "orvane-beta");
    try {
        // One unowned path fails the whole call although the other path has an owner.
        // what_owns_no_errors below leaves such a path out and returns the rest.
        yum.what_owns({"/usr/bin/orvane-alpha", "/etc"});
        FAIL() << "an unowned file must throw";
    } catch (const Exception& e) {
        EXPECT_EQ(e.to_string_no_id(), "No package owns /etc.");
    }
    EXPECT_EQ(yum.what_owns_no_errors({"/etc", "/usr/share/beta/data"}),
              (Pkgr::Versions{{"orvane-beta", "2.0-1"}}));
    EXPECT_THROW(yum.what_owns({}), Exception::MissingParameter);

    auto deps = yum.get_packages_dependencies({"orvane-beta"});
    EXPECT_EQ(deps["orvane-alpha"], ">= 1.0");
    // The count comes first because operator[] would add a missing key with an empty value, which
    // would satisfy the next check. An empty value is the right answer for a requirement without a
    // version, while "orvane-alpha >= 1.0" gives ">= 1.0".
    EXPECT_EQ(deps.count("alpha-cap"), 1u);
    EXPECT_EQ(deps["alpha-cap"], std::nullopt);
    EXPECT_EQ(yum.get_package_requires("orvane-beta")["orvane-alpha"], ">= 1.0");
    try {
        yum.get_packages_dependencies({"nosuch"});
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.to_string_no_id(), "The package nosuch is not installed.");
    }

    EXPECT_EQ(yum.what_provides("alpha-cap"), "orvane-alpha-1.2-3.ov11.noarch");
    EXPECT_EQ(yum.what_provides("no-such-cap"), std::nullopt);
    EXPECT_TRUE(yum.is_capability_available("alpha-cap"));
    auto details = yum.what_provides_with_details("alpha-cap");
    ASSERT_EQ(details.size(), 1u);
    // rpm prints "(none)" for a tag that is not set, here the epoch; the repository listing
    // further down gives "0" for the same package.
    EXPECT_EQ(details[0],
              (std::map<std::string, std::string>{{"name", "orvane-alpha"},
                                                  {"version", "1.2"},
                                                  {"release", "3.ov11"},
                                                  {"arch", "noarch"},
                                                  {"epoch", "(none)"},
                                                  {"summary", "alpha summary"},
                                                  {"url", "https://example.com/alpha"}}));
    EXPECT_EQ(yum.what_requires("alpha-cap"),
              (std::vector<std::string>{"orvane-beta-2.0-1.noarch"}));
}

TEST_F(RpmBackend, FileListsChangelogScriptsAndVerification) {
    Pkgr::Yum yum;
    EXPECT_EQ(yum.list_files_from_package_path(fx->alpha),
              (std::vector<std::string>{"/etc/orvane-alpha.conf", "/usr/bin/orvane-alpha"}));
    EXPECT_EQ(yum.list_files_from_installed_package("orvane-beta"),
              (std::vector<std::string>{"/usr/share/beta/data"}));
    EXPECT_TRUE(yum.list_files_from_installed_package("nosuch").empty());

    // The spec's changelog belongs to each of its packages.
    const std::map<std::string, std::vector<std::string>> log = {
        {"1.2-3", {"second entry continued here", "another"}}, {"1.1-1", {"first"}}};
    // Versions come from the changelog headers ("1.2-3"), not from the package release "3.ov11". A
    // continued line joins its entry with one blank, so "second entry" and "continued here" become
    // one string.
    Pkgr::Changelog want = {{"orvane-alpha", log}, {"orvane-beta", log}};
    EXPECT_EQ(yum.changelog({"orvane-alpha", "orvane-beta"}), want);

    auto scripts = yum.get_package_scripts({"orvane-alpha"});
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts["orvane-alpha"].find("print(\"post-alpha\")"), std::string::npos);
    EXPECT_TRUE(yum.get_package_scripts({"nosuch"}).empty());

    EXPECT_TRUE(yum.verify_package("orvane-alpha"));
    // Replaces the packaged content "conf" with other text. The file is marked %config, yet the
    // change still counts against the whole package and against this path, while the program's
    // path goes on verifying.
    PkgTest::write_file(fx->root + "/etc/orvane-alpha.conf", "changed\n");
    EXPECT_FALSE(yum.verify_package("orvane-alpha"));
    EXPECT_FALSE(yum.verify_package("orvane-alpha", "/etc/orvane-alpha.conf"));
    EXPECT_TRUE(yum.verify_package("orvane-alpha", "/usr/bin/orvane-alpha"));
    EXPECT_FALSE(yum.verify_package("orvane-alpha", "/no/such/file"));
    EXPECT_FALSE(yum.verify_package(""));
    EXPECT_FALSE(yum.verify_package("nosuch"));
}

TEST_F(RpmBackend, OnlyAnIntactPackageSignedByThePanelKeyCountsAsSigned) {
    Pkgr::Yum yum;
    EXPECT_TRUE(yum.package_file_is_signed_by_orvane(fx->signed_alpha));
    EXPECT_FALSE(yum.package_file_is_signed_by_orvane(fx->alpha)) << "unsigned";
    EXPECT_FALSE(yum.package_file_is_signed_by_orvane(fx->tampered_alpha)) << "tampered";
    EXPECT_FALSE(yum.package_file_is_signed_by_orvane(fx->foreign_alpha))
        << "signed by another key";
    EXPECT_FALSE(yum.package_file_is_signed_by_orvane(fx->dir / "missing.rpm"));
    // A key file that also holds the other key lends it no trust: only the
    // key with the configured fingerprint goes into the keyring.
    configure_key(PkgTest::slurp(fx->panel.armoured) + PkgTest::slurp(fx->other.armoured),
                  fx->panel.fingerprint);
    EXPECT_FALSE(yum.package_file_is_signed_by_orvane(fx->foreign_alpha));
    EXPECT_TRUE(yum.package_file_is_signed_by_orvane(fx->signed_alpha));
}

TEST_F(RpmBackend, AnEmptyOrShortFingerprintIsRefused) {
    Pkgr::Yum yum;
    // The three texts fail for different reasons: nothing at all, the last 16 of 40 digits, and
    // the right length with characters that are not hexadecimal. The package itself is properly
    // signed, so the fingerprint alone can cause the refusal.
    for (const std::string& fpr :
         {std::string(""), fx->panel.fingerprint.substr(24), std::string(40, 'Z')}) {
        configure_key(PkgTest::slurp(fx->panel.armoured), fpr);
        try {
            yum.package_file_is_signed_by_orvane(fx->signed_alpha);
            FAIL() << "fingerprint “" << fpr << "” must be refused";
        } catch (const Exception::InvalidParameter& e) {
            EXPECT_EQ(e.to_string_no_id(),
                      "The package-signing key fingerprint “" + fpr +
                          "” is not a full fingerprint of 40 or 64 hexadecimal digits.");
        }
    }
    // Blanks and lower case in the configured text are fine.
    std::string spaced;
    for (size_t i = 0; i < fx->panel.fingerprint.size(); i += 4)
        spaced += StringFunc::Case::ToLower(fx->panel.fingerprint.substr(i, 4)) + " ";
    configure_key(PkgTest::slurp(fx->panel.armoured), spaced);
    EXPECT_TRUE(yum.package_file_is_signed_by_orvane(fx->signed_alpha));
}

TEST_F(RpmBackend, GpgSignaturesAreCheckedByTheirValidSignatureStatus) {
    Binaries::Gpg gpg;
    const std::string data = fx->dir / "data.txt";
    PkgTest::write_file(data, "payload\n");
    // Makes a single output file that holds the data and its signature together. Loopback mode
    // with an empty passphrase keeps gpg from opening a prompt.
    auto sign = [&](const PkgTest::SigningKey& key, const std::string& out) {
        PkgTest::run_ok(
            {"/usr/bin/gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase", "",
             "--local-user", key.fingerprint, "--output", out, "--sign", data},
            {{"GNUPGHOME", key.home}});
        return out;
    };
    const std::string good = sign(fx->panel, fx->dir / "data.panel.gpg");
    const std::string foreign = sign(fx->other, fx->dir / "data.other.gpg");
    const std::string bad = fx->dir / "data.bad.gpg";
    std::filesystem::copy_file(good, bad);
    flip_byte_near_end(bad);
    EXPECT_TRUE(gpg.is_file_signed_by_orvane(good));
    EXPECT_FALSE(gpg.is_file_signed_by_orvane(foreign));
    EXPECT_FALSE(gpg.is_file_signed_by_orvane(bad));
    EXPECT_FALSE(gpg.is_file_signed_by_orvane(data));
    // The Debian back-end uses the same check.
    Pkgr::Apt apt;
    EXPECT_TRUE(apt.package_file_is_signed_by_orvane(good));
    EXPECT_FALSE(apt.package_file_is_signed_by_orvane(fx->dir / "missing"));
    // A fingerprint that is only a tail of the real one matches nothing.
    const std::string tail16 = fx->panel.fingerprint.substr(24);
    // VALIDSIG carries the fingerprint right after the keyword and again as its last field. The
    // 16-digit tail is the end of both, so a comparison by suffix or substring would wrongly
    // accept it. A GOODSIG line is not enough, even with the full fingerprint in it.
    const std::string status = "[GNUPG:] VALIDSIG " + fx->panel.fingerprint +
                               " 2024-01-01 0 0 4 0 1 8 00 " + fx->panel.fingerprint + "\n";
    EXPECT_TRUE(Binaries::Gpg::status_has_validsig(status, fx->panel.fingerprint));
    EXPECT_FALSE(Binaries::Gpg::status_has_validsig(status, tail16));
    EXPECT_FALSE(Binaries::Gpg::status_has_validsig(
        "[GNUPG:] GOODSIG " + fx->panel.fingerprint + "\n", fx->panel.fingerprint));
}

TEST_F(RpmBackend, EveryKeyImportFailureIsReportedAndFailsTheImport) {
    Pkgr::Yum yum;
    // The list mixes a good key file, a missing one and a name that rpm could read as an option.
    // One failure is enough for false, but it must not undo the good import.
    EXPECT_FALSE(yum.add_repo_keys({fx->panel.armoured, fx->dir / "missing.asc", "--nosignature"}));
    // The good key went in all the same.
    auto keys = PkgTest::run(
        {"/usr/bin/rpm", "--root", fx->root, "--dbpath", "/var/lib/rpm", "-q", "gpg-pubkey"});
    EXPECT_EQ(keys.status, 0) << keys.out;
    EXPECT_TRUE(yum.add_repo_keys({fx->other.armoured}));
}

TEST_F(RpmBackend, RepositoryPackagesAreListedThroughATemporaryRepository) {
    const std::string repo = fx->dir / "repo";
    std::filesystem::create_directories(repo);
    std::filesystem::copy_file(fx->alpha, repo + "/alpha.rpm");
    std::filesystem::copy_file(fx->beta, repo + "/beta.rpm");
    PkgTest::run_ok({"/usr/bin/createrepo_c", "--quiet", repo});
    Binaries::RepoQuery rq;
    auto all = rq.get_all_packages("file://" + repo);
    // Sorting makes the order of the answer irrelevant. Maps compare key by key in alphabetical
    // order: "arch" and "epoch" are equal in both, so "name" decides and alpha comes before beta.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (std::map<std::string, std::string>{{"name", "orvane-alpha"},
                                                          {"version", "1.2"},
                                                          {"release", "3.ov11"},
                                                          {"arch", "noarch"},
                                                          {"epoch", "0"},
                                                          {"repoid", "orvane-repoquery-tmp"}}));
    EXPECT_EQ(all[1]["name"], "orvane-beta");
    auto some = rq.get_all_packages("file://" + repo, {"name", "summary"});
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].size(), 2u);
    EXPECT_TRUE(rq.get_all_packages("file://" + fx->dir / "no-repo").empty());
    EXPECT_THROW(rq.get_all_packages(""), Exception::MissingParameter);
}

TEST_F(RpmBackend, InstalledPackagesThatAnotherObsoletesAreListed) {
    Pkgr::Yum yum;
    // Version 0.9 of orvane-old falls under alpha's "Obsoletes: orvane-old < 1.0". It is still
    // installed because the set-up put it in after alpha with a plain rpm -i.
    EXPECT_EQ(yum.installed_obsoletes(),
              (std::vector<std::string>{"orvane-old-0.9-1.ov11.noarch"}));
    EXPECT_EQ(Pkgr::installed_orvane_obsoletes(yum),
              (std::vector<std::string>{"orvane-old-0.9-1.ov11.noarch"}));
}

TEST(DnfVersionLock, EntryNamesLoseOnlyTheTrailingVersionAndRelease) {
    // An entry loses its last two dash-separated parts: "lib-2fa-1-2.*" drops "2.*" and "1" and
    // keeps "lib-2fa", though "2fa" begins with a digit too. An epoch goes with the version, as in
    // "0:5.14.0". "just-a-name" also has two dashes but no version, and stays whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nginx-1.20.1-14.el9.*", "nginx"},
        {"python3-3to2-1.1-2.el9.*", "python3-3to2"},
        {"kernel-0:5.14.0-362.8.1.el9_3.*", "kernel"},
        {"orvane-php84-8.4.1-1.ov11.x86_64", "orvane-php84"},
        {"lib-2fa-1-2.*", "lib-2fa"},
        {"just-a-name", "just-a-name"},
    };
    for (const auto& [entry, name] : cases)
        EXPECT_EQ(Binaries::Dnf::versionlock_entry_name(entry), name) << entry;
    EXPECT_EQ(Binaries::Dnf::parse_versionlock_list(
                  "Last metadata expiration check: 0:01:02 ago.\n\nnginx-1.20.1-14.el9.*\n"),
              (std::vector<std::string>{"nginx-1.20.1-14.el9.*"}));
}

TEST(RpmBackendRemove, RemovingWithoutDependencyChecksLeavesItsDependentsInstalled) {
    OrvaneTest::TempDir dir;
    const std::string root = dir / "root";
    PkgTest::make_root(root);
    const std::string top = dir / "rpmbuild";
    // Builds its own packages and root, because removing alpha from the shared ones would break
    // the tests that expect it there.
    auto built = build_rpms(top);
    const std::string alpha = built["orvane-alpha"], beta = built["orvane-beta"];
    Paths::ScopedTestRoot guard(root);
    Pkgr::Yum yum;
    yum.install_or_upgrade_from_file({alpha, beta});
    EXPECT_EQ(yum.remove_packages_nodeps({}), "No packages were given to remove.");
    // Beta requires alpha both by name and through "alpha-cap", so a removal with dependency
    // checks would be refused.
    yum.remove_packages_nodeps({"orvane-alpha"});
    EXPECT_FALSE(yum.is_installed("orvane-alpha"));
    EXPECT_TRUE(yum.is_installed("orvane-beta"));
    EXPECT_FALSE(std::filesystem::exists(root + "/usr/bin/orvane-alpha"));
}

}  // namespace

namespace {

// A stand-in whose path ends in "bin/rpm" and that says what its input is.
class ProbeTool : public Binaries::Rpm {
  public:
    explicit ProbeTool(std::string path) : path_(std::move(path)) {}
    std::optional<std::string> bin_path() const override { return path_; }
    std::vector<std::string> base_args() const override { return {}; }

  private:
    std::string path_;
};

TEST(RpmTerminal, RootRunsRpmWithAFreshTerminalAsItsInputAndOtherToolsWithout) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root's rpm runs get a terminal";
    OrvaneTest::TempDir dir;
    const std::string root = dir / "root";
    PkgTest::make_root(root);
    PkgTest::write_file(root + "/etc/os-release", "ID=\"cloudlinux\"\nVERSION_ID=\"9.4\"\n");
    // The script reports whether its standard input is a terminal. Both copies are the same, so a
    // different answer can come only from the file name, "rpm" or "rpmkeys".
    const char* probe = "#!/bin/sh\nif [ -t 0 ]; then echo terminal; else echo none; fi\n";
    PkgTest::write_file(dir / "bin/rpm", probe, 0755);
    PkgTest::write_file(dir / "bin/rpmkeys", probe, 0755);
    Paths::ScopedTestRoot guard(root);
    EXPECT_EQ(ProbeTool(dir / "bin/rpm").cmd({"-q"}).output, "terminal\n");
    EXPECT_EQ(ProbeTool(dir / "bin/rpmkeys").cmd({"-q"}).output, "none\n");
}

}  // namespace
