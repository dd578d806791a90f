// The readers of package tools' output: any text is read without failing
// underneath. The first byte picks the reader, the rest is the output.
#include "FuzzSupport.hpp"
#include "os/pkg/Debian.hpp"
#include "os/pkg/Pkgr.hpp"
#include "os/pkg/Rpm.hpp"

// Runs each input through one case of the switch and drops what the parsers return, so it tests
// how they end, not what they find. The calls run inside accepted(), whose verdict is dropped too,
// so a refusal passes like a result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace Deb = Orvane::Binaries::Debian;
    // With no bytes there is no selector, and size - 1 would wrap round to a huge length.
    if (size == 0) return 0;
    const std::string_view out = text_of(data + 1, size - 1);
    (void)accepted([&] {
        // The modulus must equal the number of cases: a case 13 added without raising it would
        // never run.
        switch (data[0] % 13) {
            case 0:
                (void)Deb::Dpkg::parse_search(out);
                break;
            case 1:
                (void)Deb::Dpkg::parse_search(out, {"/usr/bin/x", "/etc/a b"});
                break;
            case 2:
                (void)Deb::Dpkg::parse_listing(out);
                break;
            case 3:
                (void)Deb::Dpkg::parse_contents(out);
                break;
            // The selector's top bit doubles as the flag: 4 gives false, 134 (130 + 4) gives true.
            case 4:
                (void)Deb::DpkgQuery::parse_query(out, data[0] & 0x80);
                break;
            case 5:
                (void)Deb::AptCache::parse_show(out);
                break;
            case 6:
                (void)Deb::AptCache::parse_rdepends(out);
                break;
            case 7:
                (void)Deb::ChangelogParser::parse_changes(out);
                break;
            case 8:
                (void)Orvane::Binaries::Rpm::parse_versions(out, data[0] & 0x80);
                break;
            case 9:
                (void)Orvane::Binaries::Rpm::parse_changelog(out);
                break;
            // The raw text follows the parsed entries, so the name reader runs even when the list
            // is empty.
            case 10:
                for (const auto& entry : Orvane::Binaries::Dnf::parse_versionlock_list(out)) {
                    (void)Orvane::Binaries::Dnf::versionlock_entry_name(entry);
                }
                (void)Orvane::Binaries::Dnf::versionlock_entry_name(out);
                break;
            case 11:
                (void)Orvane::Pkgr::Apt::parse_dependency_field(out);
                break;
            case 12:
                (void)Orvane::Pkgr::Apt::parse_requires(out, "self");
                break;
        }
    });
    return 0;
}
