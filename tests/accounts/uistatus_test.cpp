#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "../config/ConfigTestSupport.hpp"
#include "../support/Child.hpp"
#include "accounts/UIStatus.hpp"
#include "util/MagicRevision.hpp"
#include "core/Paths.hpp"

namespace UI = Overdesk::UI;
namespace P = Orvane::Paths;

namespace {

// Runs `body` in a child (the UI state is the process's) with the
// environment of a CGI request or of a shell; returns what it printed.
// Whatever body returns is appended after a "|" so that returned lines can
// be told from printed ones.
OrvaneTest::ChildResult in_child(bool cgi, const std::function<std::string()>& body) {
    return OrvaneTest::run_child([&] {
        if (cgi) ::setenv("GATEWAY_INTERFACE", "CGI/1.1", 1);
        else ::unsetenv("GATEWAY_INTERFACE");
        std::string returned = body();
        std::fputs(("|" + returned).c_str(), stdout);
        return 0;
    });
}

TEST(UIStatus, PlainLinesIndentANestedBlockAndCloseWithTheirWords) {
    auto r = in_child(false, [] {
        UI::setstatus("Copying\nthe files");
        UI::setstatus("Inner step");
        UI::setstatusdone();
        UI::setstatuserror();
        UI::setstatusdone();  // nothing open: the depth stays at 0
        UI::clearstatus();
        return std::to_string(UI::state().status_block_depth);
    });
    EXPECT_EQ(r.out, "Copying the files ...\n  Inner step ...\n  Done\nError\nDone\n|0");
}

TEST(UIStatus, HtmlLinesMirrorTheTextInAScriptAndShowItEscaped) {
    FilesTest::TempDir tmp;
    P::ScopedTestRoot root(tmp.path());
    const std::string icon = Orvane::MagicRevision::document_root() + std::string(UI::DONE_ICON);
    std::filesystem::create_directories(std::filesystem::path(icon).parent_path());
    FilesTest::write_plain(icon, "png");
    ConfigTest::set_mtime(icon, 1700000000, 0);
    auto r = in_child(true, [] {
        UI::setstatus("<b>Copy</b> & 'go'\n</script>");
        UI::setstatus("inner");
        UI::setstatusdone();
        UI::setstatuserror();
        UI::clearstatus();
        return std::string();
    });
    EXPECT_EQ(r.out,
              "<script>if (window.setStatusLine) setStatusLine(\"<b>Copy<\\/b> & 'go' <\\/script>\");</script>\n"
              "<div class=\"statusline\">&lt;b&gt;Copy&lt;/b&gt; &amp; &#39;go&#39; &lt;/script&gt; ..."
              "<script>if (window.setStatusLine) setStatusLine(\"inner\");</script>\n"
              "<div class=\"statusline\" style=\"margin-left: 2em\">inner ..."
              " <img class=\"statusicon\" src=\"/images/status-done.png?rev=1700000000\" alt=\"\" /> Done</div>\n"
              " <img class=\"statusicon\" src=\"/images/status-error.png\" alt=\"\" /> Error</div>\n"
              "<script>if (window.clearStatusLine) clearStatusLine();</script>\n"
              "|");
}

TEST(UIStatus, TheMethodChoosesBetweenPrintingAndReturningAndCanSuppressScripts) {
    auto hide = in_child(true, [] {
        UI::state().method = std::string(UI::METHOD_HIDE);
        std::string line = UI::setstatus("a<b");
        UI::clearstatus();
        return line + "+" + UI::setstatusdone();
    });
    EXPECT_EQ(hide.out, "|<div class=\"statusline\">a&lt;b ...+ <img class=\"statusicon\" "
                        "src=\"/images/status-done.png\" alt=\"\" /> Done</div>\n");
    auto ret = in_child(true, [] {
        UI::state().method = "return";
        return UI::setstatus("a");
    });
    EXPECT_EQ(ret.out, "<script>if (window.setStatusLine) setStatusLine(\"a\");</script>\n|"
                       "<div class=\"statusline\">a ...");
}

TEST(UIStatus, PlainTextWithNohtmlOnATerminalOrWithoutACgiGateway) {
    auto nohtml = in_child(true, [] {
        UI::state().nohtml = true;
        UI::setstatus("a<b");
        return std::string();
    });
    EXPECT_EQ(nohtml.out, "a<b ...\n|");

    auto other_gateway = OrvaneTest::run_child([] {
        ::setenv("GATEWAY_INTERFACE", "FastThing/1", 1);
        return UI::html_mode() ? 1 : 0;
    });
    EXPECT_EQ(other_gateway.exit_code(), 0);

    // Standard output a terminal: the lines are plain although a CGI
    // gateway is named. The returned line goes to standard error.
    auto tty = OrvaneTest::run_child([] {
        ::setenv("GATEWAY_INTERFACE", "CGI/1.1", 1);
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 2;
        int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0 || ::dup2(slave, STDOUT_FILENO) < 0) return 3;
        UI::state().method = "return";
        std::string line = UI::setstatus("a<b");
        std::fputs(line.c_str(), stderr);
        return 0;
    });
    EXPECT_EQ(tty.exit_code(), 0);
    EXPECT_EQ(tty.err, "a<b ...\n");
}

}  // namespace
