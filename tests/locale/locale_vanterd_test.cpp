// The built vanterd shows its messages through the locale handle.
#include <sys/stat.h>

#include "../e2e/PanelSupport.hpp"
#include "LocaleTestSupport.hpp"
#include "taskqueue/Vanterd.hpp"

namespace {

using VanterdTest::PanelTest;

// Runs the built vanterd without root rights in a test panel and compares its refusal with and
// without a German catalogue.
class VanterdLocale : public PanelTest {};

TEST_F(VanterdLocale, TheRefusalIsInTheServersLanguage) {
    OrvaneTest::TraversableCopy vanterd(ORVANE_VANTERD);
    LocaleTest::make_cdb(panel / "var/locale/de.cdb",
                         {{Orvane::Vanterd::kNotRootPhrase, "Dieser Befehl muss als root laufen: [_1]"}});
    LocaleTest::write_file(panel / "var/server_locale", "de\n");
    ::chmod((panel / ".").c_str(), 0755);
    // setpriv drops to uid 65534 before vanterd starts, which brings about the refusal and exit
    // code 1.
    auto r = panel.run("setpriv --reuid=65534 --regid=65534 --clear-groups " + vanterd.path() + "\n");
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_EQ(r.out, "Dieser Befehl muss als root laufen: vanterd\n");
    EXPECT_EQ(r.err, "");

    // Without a catalogue for it, the same run speaks English.
    std::filesystem::remove(panel / "var/locale/de.cdb");
    // The server locale file still says de; only the catalogue has gone.
    r = panel.run("setpriv --reuid=65534 --regid=65534 --clear-groups " + vanterd.path() + "\n");
    EXPECT_EQ(r.out, std::string(Orvane::Vanterd::kNotRootMessage) + "vanterd\n");
}

}  // namespace
