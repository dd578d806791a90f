/*
 * Checks how a tool's name becomes a path and how third-party tools are linked into the two bin
 * directories. The first test reads the real machine and compares the location table with what is
 * installed there; the others open a Sandbox and build a small product tree out of shell scripts.
 * The linking tests put their obstacles in place first, run the linker with stdout captured, and
 * then compare both the links on disk and the log it printed. Expected paths are built with
 * product(), so they follow whatever product root is in force.
 */
#include "os/Binaries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/Paths.hpp"
#include "files/Mkdir.hpp"

#include "OSTestSupport.hpp"

namespace Bin = Orvane::Binaries;
namespace P = Orvane::Paths;
using OSTest::error_of;
using OSTest::link_target;
using OSTest::Sandbox;

namespace {

bool executable_file(const std::string& path) {
    // stat follows symbolic links, so a link to a program counts, while a dangling link fails. The
    // regular-file check is needed because directories usually carry x bits too and would pass
    // access.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Where this machine has `name`, searching the four system directories.
std::optional<std::string> on_this_machine(const std::string& name) {
    // A name present in several directories is reported from the first one listed. The caller only
    // asks whether there was a hit, so the spelling of the path does not matter to it.
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"})
        if (executable_file(std::string(dir) + "/" + name)) return std::string(dir) + "/" + name;
    return std::nullopt;
}

// A file with a shell script body, made executable unless `mode` says otherwise.
void make_tool(const std::string& path, mode_t mode = 0755) {
    // The parent directories are made here, so a test can name a deep path such as
    // 3rdparty/php/84/bin/php in an empty tree.
    Orvane::Mkdir::ensure_directory_existence_and_mode(std::filesystem::path(path).parent_path().string(), 0755);
    // The chmod that follows sets the mode exactly, whatever the umask is and whether or not the
    // file was there before.
    FilesTest::write_plain(path, "#!/bin/sh\nexit 0\n", mode);
    ::chmod(path.c_str(), mode);
}

std::string product(const std::string& rel) { return P::under(P::Root::Product, rel); }

// Capturing starts with the constructor and ends in take(), which also hands stdout back. gtest
// allows one stdout capture at a time, so take() has to be called before a second CaptureOut is
// made.
class CaptureOut {
public:
    CaptureOut() { testing::internal::CaptureStdout(); }
    std::string take() { return testing::internal::GetCapturedStdout(); }
};

}  // namespace

TEST(BinariesPath, EverySystemToolThisMachineHasIsFoundWhereItReallyIs) {
    size_t installed = 0;
    for (const auto& [name, dir] : Bin::system_binary_locations()) {
        // A tool that is not installed is skipped here; the count below keeps the loop from
        // passing by skipping nearly everything.
        if (!on_this_machine(name)) continue;
        ++installed;
        std::string path = Bin::path(name).value();
        EXPECT_EQ(path, dir + "/" + name);
        EXPECT_TRUE(executable_file(path)) << path;
    }
    // Pins the size of the table, so adding or dropping a tool means changing this number as well.
    EXPECT_EQ(Bin::system_binary_locations().size(), 132u);
    EXPECT_GE(installed, 90u) << "the table names tools this machine does not have";

    // The loop above takes its expected directory from the table itself. These eight paths are
    // written out independently, so a wrong directory in the table shows up here. Unlike the tools
    // in the loop, they must be installed.
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {{"rpm", "/usr/bin/rpm"},     {"dpkg", "/usr/bin/dpkg"}, {"gpg", "/usr/bin/gpg"},
                 {"ls", "/bin/ls"},           {"tar", "/bin/tar"},       {"ip", "/sbin/ip"},
                 {"sysctl", "/sbin/sysctl"},  {"useradd", "/usr/sbin/useradd"}};
    for (const Case& c : cases) {
        EXPECT_EQ(Bin::path(c.name), c.path);
        EXPECT_TRUE(executable_file(c.path)) << c.path;
    }
}

TEST(BinariesPath, AnUnknownNameThrowsAndAnEmptyOneGivesNothing) {
    Sandbox box(OSTest::kRhel8);
    // An empty name is answered with nothing, whereas an unknown one is an error.
    EXPECT_EQ(Bin::path(""), std::nullopt);
    try {
        Bin::path("no-such-tool");
        FAIL() << "no error";
    } catch (const Orvane::Exception& e) {
        EXPECT_EQ(e.to_string_no_id(), "The system does not know where the binary “no-such-tool” is.");
        EXPECT_TRUE(e.has_trace());
    }
    // Without a profile to ask, the error still names the binary.
    ::unlink(Orvane::ConfigFiles::os_release_file().c_str());
    // Both steps are needed after the release file is deleted: the first drops the detection
    // result on disk, the second the profile held by the process. With either left, the old
    // profile could still answer.
    Orvane::OS::flush_disk_caches();
    Orvane::OS::clear_cache();
    EXPECT_EQ(error_of([] { Bin::path("no-such-tool"); }),
              "The system does not know where the binary “no-such-tool” is.");
    EXPECT_EQ(error_of([] { Bin::dynamic_bin_location(""); }), "dynamic_bin_location needs the name of a binary.");
    // ls has a system location, yet it has no dynamic one and therefore no prefix.
    EXPECT_EQ(Bin::dynamic_bin_location("ls"), std::nullopt);
    EXPECT_EQ(Bin::get_prefix("ls"), std::nullopt);
}

TEST(BinariesPath, ThirdPartyToolsComeBeforeTheSystemAndThePhpToolsFollowThePanelsPhp) {
    Sandbox box(OSTest::kRhel8);
    // No PHP 8.4 binary: the 8.3 tree.
    EXPECT_EQ(Bin::get_php_version(), "8.3");
    // With true the dot is dropped, which gives the form used in directory names: 8.3 becomes 83,
    // hence 3rdparty/php/83.
    EXPECT_EQ(Bin::get_php_version(true), "83");
    EXPECT_EQ(Bin::path("php"), product("3rdparty/php/83/bin/php"));
    EXPECT_EQ(Bin::get_prefix("pecl"), product("3rdparty/php/83"));

    // A PHP 8.4 binary that is not executable does not count.
    make_tool(product("3rdparty/php/84/bin/php"), 0644);
    EXPECT_EQ(Bin::get_php_version(true), "83");
    ::chmod(product("3rdparty/php/84/bin/php").c_str(), 0755);
    // Only the mode changed and no cache was cleared, so the version has to be worked out from the
    // disk again and not remembered from the calls above.
    EXPECT_EQ(Bin::get_php_version(), "8.4");
    EXPECT_EQ(Bin::get_php_3rdparty_dir(), product("3rdparty/php/84"));
    for (const std::string& tool : Bin::dynamic_php_binaries())
        EXPECT_EQ(Bin::path(tool), product("3rdparty/php/84/bin/" + tool));

    // The panel's perl and python win over the system's.
    EXPECT_EQ(Bin::path("perl"), product("3rdparty/perl/bin/perl"));
    // This test creates no python3 file, so path() names the third-party location without
    // requiring the tool to be there.
    EXPECT_EQ(Bin::path("python3"), product("3rdparty/python/3/bin/python3"));
    EXPECT_EQ(Bin::path("composer"), product("3rdparty/bin/composer"));
    // A prefix is the path without its last two parts: 3rdparty/node/bin/node gives 3rdparty/node,
    // and 3rdparty/bin/composer gives 3rdparty.
    EXPECT_EQ(Bin::get_prefix("node"), product("3rdparty/node"));
    EXPECT_EQ(Bin::get_prefix("composer"), product("3rdparty"));
    EXPECT_EQ(Bin::thirdparty_binary_locations().size(), 27u + 8u);
}

TEST(BinariesLinks, ToolsLivingElsewhereAreLinkedIntoTheThirdPartyBinDirectory) {
    Sandbox box(OSTest::kRhel8);
    for (const char* tool : {"3rdparty/node/bin/node", "3rdparty/node/bin/npm", "3rdparty/git/bin/git",
                             "3rdparty/perl/bin/perl", "3rdparty/bin/composer", "bin/ovpkg"})
        make_tool(product(tool));
    const std::string bin = Bin::thirdparty_bin_dir();
    // The target need not exist, because a symbolic link only stores text. The directory is there
    // already, made along with composer above.
    ASSERT_EQ(::symlink("/elsewhere/git", (bin + "/git").c_str()), 0);     // a wrong link
    FilesTest::write_plain(bin + "/perl", "not the tool");                 // a file in the way

    CaptureOut out;
    // The result is true although python3 is missing: an absent tool is logged, and only a link
    // that cannot be put in place makes the run fail.
    EXPECT_TRUE(Bin::symlink_into_3rdparty_bin());
    std::string log = out.take();
    for (const char* name : {"node", "npm", "git", "perl"})
        EXPECT_EQ(link_target(bin + "/" + name), Bin::path(name)) << name;
    // Tools in the bin directory itself and the panel's own are left alone.
    EXPECT_EQ(link_target(bin + "/composer"), "(no link)");
    EXPECT_EQ(link_target(bin + "/ovpkg"), "(no link)");
    EXPECT_NE(log.find("Removing “" + bin + "/git”"), std::string::npos) << log;
    EXPECT_NE(log.find("Removing “" + bin + "/perl”"), std::string::npos) << log;
    EXPECT_NE(log.find("Linked “" + bin + "/node” to “" + product("3rdparty/node/bin/node") + "”."), std::string::npos)
        << log;
    // A missing tool is reported unless it is optional.
    EXPECT_NE(log.find("The binary “" + product("3rdparty/python/3/bin/python3") + "” is missing."), std::string::npos)
        << log;
    EXPECT_EQ(log.find("ffmpeg"), std::string::npos) << log;

    // A second run finds everything in place.
    CaptureOut again;
    EXPECT_TRUE(Bin::symlink_into_3rdparty_bin());
    std::string second = again.take();
    EXPECT_EQ(second.find("Linked"), std::string::npos) << second;
    EXPECT_EQ(second.find("Removing"), std::string::npos) << second;
}

TEST(BinariesLinks, ALinkThatCannotBeMadeIsReportedAsFailure) {
    Sandbox box(OSTest::kRhel8);
    make_tool(product("3rdparty/ruby/bin/ruby"));
    const std::string bin = Bin::thirdparty_bin_dir();
    Orvane::Mkdir::ensure_directory_existence_and_mode(bin + "/ruby/inside", 0755);  // a directory cannot be unlinked
    CaptureOut out;
    // The directory occupying the name ruby cannot be cleared away, so the obstacle stays and the
    // call reports false.
    EXPECT_FALSE(Bin::symlink_into_3rdparty_bin());
    EXPECT_NE(out.take().find("Cannot remove “" + bin + "/ruby”"), std::string::npos);
}

TEST(BinariesLinks, OnlyExecutableToolsWithAFreeNameAreLinkedIntoTheSystemBinDirectory) {
    Sandbox box(OSTest::kRhel8);
    const std::string sys = Bin::system_bin_dir();
    Orvane::Mkdir::ensure_directory_existence_and_mode(sys, 0755);
    make_tool(product("3rdparty/bin/composer"));
    make_tool(product("3rdparty/bin/wp"), 0644);        // not executable
    make_tool(product("3rdparty/node/bin/node"));
    FilesTest::write_plain(sys + "/node", "the system's own");  // name taken
    CaptureOut out;
    // The result counts the links made. Of the four tools looked at below only composer qualifies:
    // wp is not executable, node's name is taken and git does not exist.
    EXPECT_EQ(Bin::symlink_thirdparty_into_system_bin(), 1);
    // The text is not examined; taking it ends the capture.
    out.take();
    EXPECT_EQ(link_target(sys + "/composer"), product("3rdparty/bin/composer"));
    EXPECT_EQ(link_target(sys + "/wp"), "(no link)");
    EXPECT_EQ(FilesTest::read_plain(sys + "/node"), "the system's own");
    EXPECT_EQ(link_target(sys + "/git"), "(no link)");  // missing
}
