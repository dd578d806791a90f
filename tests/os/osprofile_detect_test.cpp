/*
 * Checks how the operating system is identified and how the answer is kept. Release text is parsed
 * into an Info; get_os_info stores that Info as the target text of a symbolic link and reuses it
 * while the link is newer than os-release; the distribution and major version then choose a
 * profile class, one instance of which stays with the process. The cache tests shift file times to
 * decide which side is newer, then look at both the answer and the link. They are skipped without
 * root, because only root writes the link.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/ConfigFiles.hpp"
#include "os/OS.hpp"
#include "os/SysBootstrap.hpp"

#include "../support/Strace.hpp"
#include "OSTestSupport.hpp"

namespace OS = Orvane::OS;
namespace Boot = Orvane::OS::SysBootstrap;
using OSTest::error_of;
using OSTest::link_target;
using OSTest::Sandbox;
using OSTest::set_mtime;

namespace {

// The cache link stores the same five fields in the same form, so one expected string serves for
// both the detected Info and the link's text.
std::string show(const OS::Info& i) {
    return i.os + "|" + i.distro + "|" + i.major_version + "|" + i.minor_version + "|" + i.build;
}

// Parses the text directly, without the release file or the cache link. An error comes back as
// text, so a table row can expect either outcome.
std::string detect_text(const std::string& release) {
    try {
        return show(Boot::info_from_release(Boot::parse_os_release(release)));
    } catch (const std::exception& e) {
        return "error: " + Orvane::get_string(e, true);
    }
}

const std::string kDebian12 =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
    "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\nHOME_URL=\"https://www.debian.org/\"\n";

}  // namespace

TEST(OSDetection, ReadsTheFieldsOfEachKindOfReleaseFile) {
    // The Sandbox has to come before the table, since some expected messages ask for the release
    // file's path while the table is being built.
    Sandbox box;
    struct Case {
        const char* name;
        std::string release;
        std::string expected;
    } cases[] = {
        {"rhel 8", OSTest::kRhel8, "Linux|rhel|8|10|0"},
        {"cloudlinux 9", OSTest::kCloudlinux9, "Linux|cloudlinux|9|4|0"},
        {"debian 12", kDebian12, "Linux|debian|12|0|0"},
        {"minor and build from VERSION", "ID=cloudlinux\nVERSION_ID=\"9\"\nVERSION=\"9.4 (Example)\"\n",
         "Linux|cloudlinux|9|4|0"},
        {"no VERSION_ID", "ID=rhel\nVERSION=\"8\"\n", "Linux|rhel|8|0|0"},
        {"empty VERSION_ID", "ID=rhel\nVERSION_ID=\"\"\nVERSION=\"9.2\"\n", "Linux|rhel|9|2|0"},
        {"three numbers", "ID=rhel\nVERSION_ID=8.10.3\n", "Linux|rhel|8|10|3"},
        {"more than three numbers", "ID=rhel\nVERSION_ID=8.10.3.7\n", "Linux|rhel|8|10|3"},
        {"first line of a key wins", "ID=rhel\nID=fedora\nVERSION_ID=9.1\nVERSION_ID=7.0\n", "Linux|rhel|9|1|0"},
        {"comments and blank lines", "# ID=fedora\n\n  # VERSION_ID=1\nID=rhel\nVERSION_ID=9.3\n", "Linux|rhel|9|3|0"},
        {"blanks around =", "ID = \"rhel\"\nVERSION_ID\t=\t9.3\n", "Linux|rhel|9|3|0"},
        {"single quotes", "ID='cloudlinux'\nVERSION_ID='8.9'\n", "Linux|cloudlinux|8|9|0"},
        {"escaped quote inside double quotes", "ID=\"rh\\\"el\"\nVERSION_ID=9\n", "Linux|rh\"el|9|0|0"},
        {"a quoted blank cuts the value", "ID=rhel\nVERSION=\"9.5 \\\"Plow\\\"\"\n", "Linux|rhel|9|5|0"},
        {"a backslash outside quotes", "ID=rh\\el\nVERSION_ID=9\n", "Linux|rhel|9|0|0"},
        {"CRLF line ends", "ID=rhel\r\nVERSION_ID=8.6\r\n", "Linux|rhel|8|6|0"},
        {"no ID", "NAME=Nothing\nVERSION_ID=1.2\n",
         "error: The system could not determine the operating system from “" + Orvane::ConfigFiles::os_release_file() +
             "”: distro (undefined), major “1”, minor “2”, build “0”."},
        {"no version at all", "ID=arch\nBUILD_ID=rolling\n",
         "error: The system could not determine the operating system from “" + Orvane::ConfigFiles::os_release_file() +
             "”: distro “arch”, major (undefined), minor “0”, build “0”."},
    };
    for (const Case& c : cases) EXPECT_EQ(detect_text(c.release), c.expected) << c.name;
}

TEST(OSDetection, TheCloudLinuxMarkerFileNamesTheDistribution) {
    Sandbox box;
    std::string release = "ID=almalinux\nVERSION_ID=9.4\n";
    EXPECT_EQ(detect_text(release), "Linux|almalinux|9|4|0");
    FilesTest::write_plain(Orvane::ConfigFiles::cloudlinux_marker_file(), "CloudLinux release 9.4\n");
    // The release text is the same as before, so the marker file alone turns almalinux into
    // cloudlinux. It is looked for on each parse, not remembered from the first one.
    EXPECT_EQ(detect_text(release), "Linux|cloudlinux|9|4|0");
}

TEST(OSDetection, AMissingReleaseFileThrowsTheSystemError) {
    Sandbox box;
    // The Sandbox was given no release text, so there is no file to read. The message must carry
    // both the path and the system's reason.
    std::string error = error_of([] { Boot::get_os_info(Boot::CONFIRMATION); });
    EXPECT_NE(error.find(Orvane::ConfigFiles::os_release_file()), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(OSDetection, OnlyOrvaneOSMayAskForTheSystemIdentity) {
    Sandbox box(OSTest::kRhel8);
    // The argument works as a password of sorts: anything but the expected confirmation is refused
    // before an identity is returned.
    EXPECT_EQ(error_of([] { Boot::get_os_info("please"); }),
              "Orvane::OS::SysBootstrap::get_os_info is for Orvane::OS only.");
}

TEST(OSDetection, EachProfileIsChosenByDistributionAndMajor) {
    struct Case {
        std::string release;
        // A class is used only when both parts fit: cloudlinux 7 has no class of its own and falls
        // back to Linux, as does debian. An ID with path characters, such as ../rhel, gets the
        // general profile as well, not Rhel8.
        const char* cls;
    } cases[] = {
        {"ID=rhel\nVERSION_ID=8.10\n", "Orvane::OS::Rhel8"},
        {"ID=rhel\nVERSION_ID=9.4\n", "Orvane::OS::Rhel9"},
        {"ID=cloudlinux\nVERSION_ID=8.9\n", "Orvane::OS::Cloudlinux8"},
        {"ID=cloudlinux\nVERSION_ID=9.4\n", "Orvane::OS::Cloudlinux9"},
        {"ID=cloudlinux\nVERSION_ID=7.9\n", "Orvane::OS::Linux"},
        {kDebian12, "Orvane::OS::Linux"},
        {"ID=../rhel\nVERSION_ID=8\n", "Orvane::OS::Linux"},
    };
    for (const Case& c : cases) {
        // A fresh Sandbox per row is required, because the instance is kept for the process and
        // the first row's profile would otherwise answer for the rest.
        Sandbox box(c.release);
        EXPECT_EQ(OS::instance().class_name(), c.cls) << c.release;
    }
}

TEST(OSDetection, AnUnknownDistributionGetsTheLinuxProfileWhoseAbstractsThrow) {
    Sandbox box(kDebian12);
    EXPECT_EQ(OS::instance().class_name(), "Orvane::OS::Linux");
    EXPECT_EQ(OS::distro(), "debian");
    EXPECT_EQ(OS::major_version(), "12");
    EXPECT_EQ(OS::os(), "Linux");
    // The message names the class that declares the property abstract and then the class of the
    // profile. They are the same here because the profile is Linux itself.
    EXPECT_EQ(error_of([] { OS::get("binary_sync_source"); }),
              "The method “binary_sync_source” is abstract in “Orvane::OS::Linux”: the class “Orvane::OS::Linux” "
              "must supply it.");
    // Falling back to Linux still leaves ordinary properties usable; only the abstract ones throw.
    EXPECT_EQ(OS::text("service_manager"), "systemd");
}

// ---- The cache link ----

TEST(OSDetectionCache, RootWritesTheLinkAndLaterProcessesReuseIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "the cache is written by root only";
    Sandbox box(OSTest::kRhel8);
    const std::string link = Orvane::ConfigFiles::os_detection_cache_link();
    // The first call detects from os-release and, as a side effect, writes the link checked next.
    EXPECT_EQ(show(Boot::get_os_info(Boot::CONFIRMATION)), "Linux|rhel|8|10|0");
    EXPECT_EQ(link_target(link), "Linux|rhel|8|10|0");
    struct stat st {};
    ASSERT_EQ(::stat(Orvane::ConfigFiles::os_detection_cache_dir().c_str(), &st), 0);
    // With 0711 other users can open a name they know inside the directory but cannot list it.
    // That is enough for them to read the link. The mask keeps the permission bits and drops the
    // file type.
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    ASSERT_EQ(::stat(Orvane::ConfigFiles::os_custom_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);

    // A newer link is believed whatever os-release now says.
    box.write_release("ID=rhel\nVERSION_ID=9.4\n");
    ASSERT_TRUE(set_mtime(Orvane::ConfigFiles::os_release_file(), -1000));
    // The link is put ahead of the present, not merely ahead of the file's modification time. The
    // change time of os-release counts too, and it was set to now when its modification time was
    // altered on the line before.
    ASSERT_TRUE(set_mtime(link, 1000));
    // os-release says 9.4 at this point, so 8.10 can only have come from the link.
    EXPECT_EQ(show(Boot::get_os_info(Boot::CONFIRMATION)), "Linux|rhel|8|10|0");

    // An os-release at least as new as the link wins, and the link follows.
    ASSERT_TRUE(set_mtime(Orvane::ConfigFiles::os_release_file(), 2000));
    // os-release now stands at 2000 against the link's 1000, so it is parsed again and the link is
    // rewritten.
    EXPECT_EQ(show(Boot::get_os_info(Boot::CONFIRMATION)), "Linux|rhel|9|4|0");
    EXPECT_EQ(link_target(link), "Linux|rhel|9|4|0");
}

TEST(OSDetectionCache, AReleaseFileReplacedWithAnOldModificationTimeStillInvalidatesTheLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "the cache is written by root only";
    Sandbox box(OSTest::kRhel8);
    const std::string link = Orvane::ConfigFiles::os_detection_cache_link();
    Boot::get_os_info(Boot::CONFIRMATION);
    // Places the link between the two times of the new release file: later than its modification
    // time of -100000, earlier than its change time of now. Comparing modification times alone
    // would keep the stale 8.10.
    ASSERT_TRUE(set_mtime(link, -100));
    // An upgrade renames a packaged file into place: its modification time is
    // the package's (older than the link), its change time is now.
    std::string fresh = box.path() + "/os-release.new";
    // Written inside the Sandbox so that the rename below stays on one file system; rename cannot
    // cross from one to another.
    FilesTest::write_plain(fresh, "ID=rhel\nVERSION_ID=8.11\n");
    ASSERT_TRUE(set_mtime(fresh, -100000));
    ASSERT_EQ(::rename(fresh.c_str(), Orvane::ConfigFiles::os_release_file().c_str()), 0);
    EXPECT_EQ(show(Boot::get_os_info(Boot::CONFIRMATION)), "Linux|rhel|8|11|0");
}

TEST(OSDetectionCache, ALinkWhoseTextIsNotFiveSaneFieldsIsIgnoredAndReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "the cache is written by root only";
    Sandbox box(OSTest::kRhel8);
    const std::string link = Orvane::ConfigFiles::os_detection_cache_link();
    Boot::get_os_info(Boot::CONFIRMATION);
    // In turn: four fields, six fields, a blank in the distribution, an empty distribution, path
    // characters in it, and a trailing newline after an otherwise good text.
    for (const char* bad : {"Linux|rhel|8|10", "Linux|rhel|8|10|0|7", "Linux|rh el|8|10|0", "Linux||8|10|0",
                            "Linux|../../x|8|10|0", "Linux|rhel|8|10|0\n"}) {
        ::unlink(link.c_str());
        // symlink fails if the name exists, so the link from the previous round is unlinked first.
        ASSERT_EQ(::symlink(bad, link.c_str()), 0);
        // Makes the bad link newer than os-release, so that it can be turned down only for its
        // text and not for its age.
        ASSERT_TRUE(set_mtime(link, 1000));
        EXPECT_EQ(show(Boot::get_os_info(Boot::CONFIRMATION)), "Linux|rhel|8|10|0") << bad;
        EXPECT_EQ(link_target(link), "Linux|rhel|8|10|0") << bad;
    }
}

TEST(OSDetectionCache, TheLinkIsReplacedByRenameAndNoTemporaryNameIsLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "the cache is written by root only";
    Sandbox box(OSTest::kRhel8);
    const std::string link = Orvane::ConfigFiles::os_detection_cache_link();
    Boot::get_os_info(Boot::CONFIRMATION);
    struct stat before {};
    // lstat looks at the link itself. Its target is plain text and not an existing file, so stat
    // would fail.
    ASSERT_EQ(::lstat(link.c_str(), &before), 0);
    box.write_release("ID=rhel\nVERSION_ID=9.1\n");
    // Makes the link stale, so the next detection has to write a new one.
    ASSERT_TRUE(set_mtime(Orvane::ConfigFiles::os_release_file(), 1000));
    Boot::get_os_info(Boot::CONFIRMATION);
    struct stat after {};
    ASSERT_EQ(::lstat(link.c_str(), &after), 0);
    // A new inode under the old name: made elsewhere and renamed over it,
    // so a reader never finds the name missing.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(link_target(link), "Linux|rhel|9|1|0");
    // The one entry is the link; a forgotten temporary name would make it two.
    EXPECT_EQ(FilesTest::count_entries(Orvane::ConfigFiles::os_detection_cache_dir()), 1u);
}

TEST(OSDetectionCache, ANewLinkIsMadeAsideAndRenamedOverTheOldOneNeverRemovedFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "the cache is written by root only";
    Sandbox box("ID=rhel\nVERSION_ID=9.2\n");
    const std::string link = Orvane::ConfigFiles::os_detection_cache_link();
    Boot::get_os_info(Boot::CONFIRMATION);
    ASSERT_TRUE(set_mtime(link, -100));  // stale: the next detection rewrites it
    OrvaneTest::Traced t;
    // The detection runs in a separate program under strace, which is told the Sandbox's path as
    // its argument. The filter records the calls that make, rename or remove names.
    ASSERT_TRUE(OrvaneTest::run_traced({std::string(ORVANE_SUPPORT_DIR) + "/os_detect_traced", box.path()},
                                       "symlink,symlinkat,rename,renameat,renameat2,unlink,unlinkat", t));
    EXPECT_EQ(t.output, "Linux|rhel|9|2|0\n");
    EXPECT_EQ(link_target(link), "Linux|rhel|9|2|0");
    // symlink("Linux|rhel|9|2|0", <temporary>) then rename(<temporary>, link);
    // the link's own name is never unlinked, so no reader finds it missing.
    size_t made = t.trace.find("symlink(\"Linux|rhel|9|2|0\", \"" + link + ".tmp.");
    // Matches the end of a rename whose second path is exactly the link. The symlink call cannot
    // match, because its second path goes on with .tmp. before the closing quote.
    size_t renamed = t.trace.find("\", \"" + link + "\")");
    EXPECT_NE(made, std::string::npos) << t.trace;
    EXPECT_NE(renamed, std::string::npos) << t.trace;
    EXPECT_LT(made, renamed) << t.trace;
    // Only removal of the link's own name is ruled out, in both forms of the call; temporary names
    // are not looked at here.
    EXPECT_EQ(t.trace.find("unlink(\"" + link + "\")"), std::string::npos) << t.trace;
    EXPECT_EQ(t.trace.find("unlinkat(AT_FDCWD, \"" + link + "\""), std::string::npos) << t.trace;
}

TEST(OSDetectionCache, ACustomOperatingSystemKeepsAStaleCacheInForce) {
    if (::geteuid() != 0) GTEST_SKIP() << "the cache is written by root only";
    Sandbox box(OSTest::kCloudlinux9);
    const std::string link = Orvane::ConfigFiles::os_detection_cache_link();
    Boot::get_os_info(Boot::CONFIRMATION);
    // The presence of this link is what marks the system as custom.
    ASSERT_EQ(::symlink("Linux|cloudlinux|9|4|0", Orvane::ConfigFiles::os_custom_link().c_str()), 0);
    EXPECT_TRUE(OS::is_custom_os());
    box.write_release("ID=rhel\nVERSION_ID=9.6\n");
    // Far newer than the cache link, which would normally force a new detection and give rhel 9.6.
    // The custom link prevents that, so the old answer stays.
    ASSERT_TRUE(set_mtime(Orvane::ConfigFiles::os_release_file(), 5000));
    EXPECT_EQ(show(Boot::get_os_info(Boot::CONFIRMATION)), "Linux|cloudlinux|9|4|0");

    // Flushing is refused while the custom OS stands...
    EXPECT_FALSE(OS::flush_disk_caches());
    EXPECT_EQ(link_target(link), "Linux|cloudlinux|9|4|0");
    // ...and removes the link once it is gone.
    ASSERT_EQ(::unlink(Orvane::ConfigFiles::os_custom_link().c_str()), 0);
    EXPECT_FALSE(OS::is_custom_os());
    // A marker value: flushing does file work of its own, yet it must leave the caller's errno as
    // it found it.
    errno = EBADF;
    EXPECT_TRUE(OS::flush_disk_caches());
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(link_target(link), "(no link)");
    // With both links gone, the release text written earlier in this test is read at last.
    EXPECT_EQ(show(Boot::get_os_info(Boot::CONFIRMATION)), "Linux|rhel|9|6|0");
}

TEST(OSDetectionCache, AnUnprivilegedUserDetectsButWritesNoLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // The Sandbox is opened to other users and its var directory made writable for them, so
    // permissions on those two do not explain a link that is not written.
    Sandbox box(OSTest::kRhel8);
    ::chmod(box.path().c_str(), 0755);
    ::chmod((box.path() + "/var").c_str(), 0777);
    // The checks are folded into one truth value, because the function's only result here is a
    // status, with 0 standing for true.
    int rc = FilesTest::run_as_nobody([] {
        return show(Boot::get_os_info(Boot::CONFIRMATION)) == "Linux|rhel|8|10|0" &&
               OS::instance().class_name() == "Orvane::OS::Rhel8";
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(link_target(Orvane::ConfigFiles::os_detection_cache_link()), "(no link)");

    // Root's link is read by the unprivileged user through the 0711 directory.
    Boot::get_os_info(Boot::CONFIRMATION);
    // os-release now says 9.0 while the link says 8.10, so the answer shows which of them the
    // unprivileged user read.
    box.write_release("ID=rhel\nVERSION_ID=9.0\n");
    ASSERT_TRUE(set_mtime(Orvane::ConfigFiles::os_release_file(), -1000));
    ASSERT_TRUE(set_mtime(Orvane::ConfigFiles::os_detection_cache_link(), 1000));
    rc = FilesTest::run_as_nobody([] { return show(Boot::get_os_info(Boot::CONFIRMATION)) == "Linux|rhel|8|10|0"; });
    EXPECT_EQ(rc, 0);
}

// ---- The process's instance ----

TEST(OSInstance, OnlyTheDetectedProfileIsKeptForTheProcess) {
    Sandbox box(OSTest::kRhel8);
    // The empty first field is filled in as Linux. The profile is returned to the caller only, and
    // the process's own instance is still detected from os-release as rhel 8.
    OS::Profile other = OS::new_instance({"", "cloudlinux", "9", "4", "0"});
    EXPECT_EQ(other.class_name(), "Orvane::OS::Cloudlinux9");
    EXPECT_EQ(other.info().os, "Linux");
    EXPECT_EQ(OS::instance().class_name(), "Orvane::OS::Rhel8");
    EXPECT_EQ(OS::distro(), "rhel");

    // Without a build every field comes from detection.
    EXPECT_EQ(OS::new_instance({"", "cloudlinux", "9", "4", ""}).class_name(), "Orvane::OS::Rhel8");
}

TEST(OSInstance, ClearingTheCacheDetectsAgainAndIsForTestsOnly) {
    {
        Sandbox box(OSTest::kRhel8);
        EXPECT_EQ(OS::major_version(), "8");
        EXPECT_EQ(OS::minor_version(), "10");
        EXPECT_EQ(OS::build(), "0");
        // Removes the link as well, so that the answer rhel below can only come from the instance
        // held in memory.
        OS::flush_disk_caches();
        box.write_release(OSTest::kCloudlinux9);
        EXPECT_EQ(OS::distro(), "rhel");  // kept for the process
        // Drops the instance, so the next question detects from the new release text.
        OS::clear_cache_after_cloudlinux_update();
        EXPECT_EQ(OS::distro(), "cloudlinux");
    }
    // The Sandbox went out of scope with the block above. The function works while a Sandbox is
    // open and refuses here.
    EXPECT_EQ(error_of([] { OS::clear_cache(); }),
              "Orvane::OS::clear_cache is for tests; after a CloudLinux update call "
              "clear_cache_after_cloudlinux_update.");
}
