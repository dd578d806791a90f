/*
 * Compares the property table behind the OS profiles with a text fixture that has a line per
 * property and a column per class. An empty cell means that the class inherits, so the main test
 * walks the parent columns itself and checks that Table::resolve finds the same owner, and that
 * the cell's kind and value fit the fixture's description. The later tests look closer at
 * properties that are computed or derived from a parent, and at the OS functions that answer from
 * the process's detected profile.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/Exception.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "os/OS.hpp"
#include "os/ProfileTable.hpp"

#include "OSTestSupport.hpp"

namespace OS = Orvane::OS;
namespace Table = Orvane::OS::Table;
using Orvane::Json;
using OSTest::error_of;
using OSTest::Sandbox;

namespace {

// The classes in the fixture's column order, with each one's parent column.
struct Column {
    const char* cls;
    // An index into kColumns, or -1 for the root. Parents stand before their children, so
    // following it ends: Cloudlinux9 goes 5, 3, 1, 0.
    int parent;
    // The identity used when a profile of this class is built directly, without detection.
    OS::Info info;
};
// The order must match the fixture's columns, and the parent numbers are positions in this list. A
// new class in the middle shifts both, as well as the numbers passed to profile() in the tests.
const Column kColumns[] = {
    {"Orvane::OS::Linux", -1, {"Linux", "debian", "12", "0", "0"}},
    {"Orvane::OS::Rhel", 0, {"Linux", "rhel", "7", "9", "0"}},
    {"Orvane::OS::Rhel8", 1, {"Linux", "rhel", "8", "10", "0"}},
    {"Orvane::OS::Rhel9", 1, {"Linux", "rhel", "9", "4", "0"}},
    {"Orvane::OS::Cloudlinux8", 2, {"Linux", "cloudlinux", "8", "9", "0"}},
    {"Orvane::OS::Cloudlinux9", 3, {"Linux", "cloudlinux", "9", "4", "0"}},
};
constexpr size_t kClasses = std::size(kColumns);

struct Row {
    std::string property;
    std::vector<std::string> cells;  // one per column, "" inherits
};

std::vector<Row> read_fixture() {
    // If the file cannot be opened the result is an empty list, which the row count in the main
    // test catches.
    std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/tests/os/profile_table.txt");
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Empty fields must be kept, because their position names the class. The line
        // x|text||||none| splits into seven fields: text for Linux, none for Cloudlinux8, and four
        // classes that inherit.
        auto f = Orvane::Text::split(line, '|', Orvane::Text::KeepEmpty::Yes);
        if (f.size() != kClasses + 1) ADD_FAILURE() << "bad fixture line: " << line;
        // ADD_FAILURE records the bad line but does not stop, so a short line is padded and a long
        // one cut. Indexing by column then stays in range.
        f.resize(kClasses + 1);
        rows.push_back({f[0], {f.begin() + 1, f.end()}});
    }
    return rows;
}

// Why `value` does not fit the fixture's description `cell`; "" when it does.
std::string mismatch(const std::string& cell, const Table::Cell& c, const Json& value) {
    // Anchored at both ends, so the whole cell has to match. The optional s accepts a list of 1
    // text.
    static const Orvane::Regex kList(R"(\Alist of (\d+) texts?\z)");
    static const Orvane::Regex kNumber(R"(\A\d+\z)");
    // Abstract and computed cells are compared by kind alone; their value is not looked at.
    auto want_kind = [&](Table::CellKind k) { return c.kind == k ? "" : std::string("wrong kind of cell"); };
    if (cell == "abstract") return want_kind(Table::CellKind::Abstract);
    if (cell == "computed") return want_kind(Table::CellKind::Computed);
    if (cell == "pattern") {
        if (c.kind != Table::CellKind::Pattern || !value.is_string()) return "not a pattern";
        // Built only to find out whether the pattern compiles; the object is not used further.
        Orvane::Regex compiles(value.get<std::string>());
        return "";
    }
    // The remaining descriptions are about stored values, so the other kinds of cell are turned
    // away before the value is examined.
    if (c.kind != Table::CellKind::Value) return "not a plain value";
    if (cell == "text") return value.is_string() && !value.get<std::string>().empty() ? "" : "not a text";
    // Null, an empty list and an empty map are three different values, and a property that mixes
    // them up fails.
    if (cell == "none") return value.is_null() ? "" : "not none";
    if (cell == "empty list") return value == Json::array() ? "" : "not an empty list";
    if (cell == "empty map") return value == Json::object() ? "" : "not an empty map";
    // The comparison is with a JSON number, so the same digits stored as text do not pass.
    if (kNumber.matches(cell)) return value == Json(std::stoi(cell)) ? "" : "not " + cell;
    if (auto m = kList.search(cell)) {
        // A cell reading list of 3 texts needs an array of exactly three elements, and the loop
        // below wants non-empty strings in it.
        if (!value.is_array() || value.size() != std::stoul(std::string(m->group(1)))) return "wrong list length";
        for (const Json& item : value)
            if (!item.is_string() || item.get<std::string>().empty()) return "a list element is not a text";
        return "";
    }
    if (cell == "list [0, 128, 384]") return value == Json::array({0, 128, 384}) ? "" : "not [0, 128, 384]";
    if (cell == "map (see below)") {
        std::vector<std::string> keys;
        for (const auto& [k, v] : value.items()) {
            if (!v.is_string() || v.get<std::string>().empty()) return "a rule is not a text";
            keys.push_back(k);
        }
        // The keys are compared in the order items() yields them, so this list has to keep that
        // order too.
        std::vector<std::string> want = {"bind-chroot", "dovecot", "exim", "filesystem", "kernel",
                                         "kmod-",       "p0f",     "php",  "proftpd",    "pure-ftpd"};
        return keys == want ? "" : "wrong rule keys";
    }
    // The modes are octal literals but are stored as plain numbers: 0755 is compared as 493 and
    // 0770 as 504.
    for (auto [text, mode] : {std::pair{"map: ownership 2 texts, mode 0755", 0755},
                              std::pair{"map: ownership 2 texts, mode 0770", 0770}}) {
        if (cell != text) continue;
        // The type and size are tested first, since looking up a key in a value that is not an
        // object is an error.
        bool ok = value.is_object() && value.size() == 2 && value["mode"] == Json(mode) &&
                  value["ownership"].is_array() && value["ownership"].size() == 2 &&
                  value["ownership"][0].is_string() && value["ownership"][1].is_string();
        return ok ? "" : "wrong ownership map";
    }
    // A description that no branch knows counts as a mismatch, so a misspelled cell cannot pass
    // unnoticed.
    return "the fixture cell is not understood";
}

const Table::ProfileClass& cls(const char* name) {
    const Table::ProfileClass* c = Table::find_class(name);
    // Throws where find_class finds nothing, since a reference cannot stand for a missing class.
    if (!c) throw std::runtime_error(std::string("no class ") + name);
    return *c;
}

// Bypasses detection altogether, so tests using it need no release text in their Sandbox.
OS::Profile profile(size_t column) { return OS::Profile(kColumns[column].info, cls(kColumns[column].cls)); }

}  // namespace

TEST(OSProperties, EveryPropertyOfEveryClassIsTheOneTheTableGives) {
    Sandbox box;
    std::vector<Row> rows = read_fixture();
    // Guards against a fixture that is missing or cut short, with which the loops would check
    // little or nothing. It changes whenever a property is added.
    ASSERT_EQ(rows.size(), 160u);
    for (size_t k = 0; k < kClasses; ++k) {
        OS::Profile p = profile(k);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(kColumns[k].cls) + " " + row.property);
            // Climbs from the class to the nearest ancestor with a non-empty cell. A property set
            // only for Rhel is found from Cloudlinux9 by 5, 3, 1, while from Linux the walk ends
            // at -1.
            int owner = static_cast<int>(k);
            while (owner >= 0 && row.cells[static_cast<size_t>(owner)].empty()) owner = kColumns[owner].parent;
            auto found = Table::resolve(cls(kColumns[k].cls), row.property);
            if (owner < 0) {
                // The streamed text is evaluated only when the expectation fails, which means that
                // found is set, so it may be dereferenced there.
                EXPECT_FALSE(found) << "set by " << found->owner->name;
                EXPECT_EQ(error_of([&] { p.get(row.property); }), "The class “" + std::string(kColumns[k].cls) +
                                                                      "” does not provide the method “" +
                                                                      row.property + "”.");
                continue;
            }
            ASSERT_TRUE(found);
            EXPECT_EQ(found->owner->name, kColumns[owner].cls);
            const std::string& cell = row.cells[static_cast<size_t>(owner)];
            // get throws for an abstract property, so a null stands in and mismatch looks only at
            // the kind.
            Json value = found->cell->kind == Table::CellKind::Abstract ? Json() : p.get(row.property);
            EXPECT_EQ(mismatch(cell, *found->cell, value), "") << "cell “" << cell << "”, value " << value.dump();
            // A computed property counts as available; an abstract one does not, although resolve
            // finds it.
            EXPECT_EQ(p.can(row.property), cell != "abstract");
        }
    }
}

TEST(OSProperties, TheRegistryIsTheTablesNamesSortedAndRefusesAnyOther) {
    Sandbox box(OSTest::kRhel8);
    std::vector<std::string> names;
    for (const Row& row : read_fixture()) names.push_back(row.property);
    std::sort(names.begin(), names.end());
    // Both sides are compared element by element, so the order and any duplicate matter as well as
    // the names.
    EXPECT_EQ(OS::supported_methods(), names);

    // The misspelling is deliberate: the error must repeat the name as it was asked for.
    EXPECT_EQ(error_of([] { OS::get("package_manger"); }), "Orvane::OS has no method “package_manger”.");
    EXPECT_EQ(error_of([] { OS::get(""); }), "Orvane::OS has no method “”.");
    EXPECT_FALSE(OS::can("package_manger"));
    EXPECT_FALSE(OS::is_supported_method("major"));
    EXPECT_TRUE(OS::is_supported_method("CAB_path"));
}

TEST(OSProperties, AnAbstractPropertyThrowsWithAStackTrace) {
    Sandbox box;
    OS::Profile rhel = profile(1);
    try {
        rhel.get("binary_sync_source");
        FAIL() << "no error";
    } catch (const Orvane::Exception& e) {
        // Rhel inherits the abstract cell, so the message names Linux as the class that declares
        // it and Rhel as the one that must supply it.
        EXPECT_EQ(e.to_string_no_id(),
                  "The method “binary_sync_source” is abstract in “Orvane::OS::Linux”: the class “Orvane::OS::Rhel” "
                  "must supply it.");
        EXPECT_TRUE(e.has_trace());
    }
    for (const char* name : {"ws4tooling_dnsonly", "ws4tooling", "system_exclude_rules", "base_distro",
                             "kernel_package_pattern", "mysql_versions_use_repo_template",
                             "mariadb_versions_use_repo_template", "binary_sync_source"})
        EXPECT_NE(error_of([&] { profile(0).get(name); }).find("is abstract"), std::string::npos) << name;
}

TEST(OSProperties, TheComputedNamesDescribeTheProfile) {
    Sandbox box;
    OS::Profile cl9 = profile(5);
    // The full name joins the pretty distribution name with major, minor and build. The lite form
    // uses the raw name and the major version, and the third puts the distribution in capitals and
    // leaves out the build.
    EXPECT_EQ(cl9.get("display_name"), "CloudLinux v9.4.0");
    EXPECT_EQ(cl9.get("display_name_lite"), "cloudlinux 9");
    EXPECT_EQ(cl9.get("ovanalytics_ovos"), "CLOUDLINUX-9-4");
    // debian has no pretty name, so the placeholder takes its place while the numbers are still
    // shown.
    EXPECT_EQ(profile(0).get("display_name"), "(unknown) v12.0.0");
}

TEST(OSProperties, Rhel9AsksRsyncForOldArgumentsBeforeMinorTwo) {
    Sandbox box;
    const auto& rhel9 = cls("Orvane::OS::Rhel9");
    struct Case {
        // The minor version is compared as a number. As text, 10 would sort before 2 and wrongly
        // get the old arguments.
        const char* minor;
        Json expected;
    } cases[] = {{"0", Json::array({"--old-args"})}, {"1", Json::array({"--old-args"})}, {"2", Json::array()},
                 {"10", Json::array()}};
    for (const Case& c : cases)
        EXPECT_EQ(OS::Profile({"Linux", "rhel", "9", c.minor, "0"}, rhel9).get("rsync_old_args"), c.expected)
            << c.minor;
    EXPECT_EQ(profile(2).get("rsync_old_args"), Json::array());
    // A CloudLinux 9 profile inherits the operation.
    EXPECT_EQ(OS::Profile({"Linux", "cloudlinux", "9", "0", "0"}, cls("Orvane::OS::Cloudlinux9")).get("rsync_old_args"),
              Json::array({"--old-args"}));
}

TEST(OSProperties, ThePackageListsAreBuiltFromTheParents) {
    Sandbox box;
    auto texts = [](const Json& j) { return j.get<std::vector<std::string>>(); };
    std::vector<std::string> rhel_req = texts(profile(1).get("packages_required"));
    std::vector<std::string> rhel_sup = texts(profile(1).get("packages_supplemental"));
    // Rhel8 neither adds to nor removes from the list it takes from Rhel.
    EXPECT_EQ(texts(profile(2).get("packages_required")), rhel_req);

    // Rhel9: six names gone, the rest sorted, five appended in their order.
    std::vector<std::string> req9 = texts(profile(3).get("packages_required"));
    // Six names out and five in make the list one shorter than the parent's.
    ASSERT_EQ(req9.size(), rhel_req.size() - 6 + 5);
    // The five appended names are left out of the sorting check, since they keep their given
    // order, with s-nail before chrony.
    std::vector<std::string> head(req9.begin(), req9.end() - 5);
    EXPECT_TRUE(std::is_sorted(head.begin(), head.end()));
    for (const char* gone : {"mailx", "nscd", "perl-libwww-perl", "rdate", "telnet", "traceroute"}) {
        // Confirms that the name was in the parent's list; otherwise its absence below would prove
        // nothing.
        EXPECT_NE(std::find(rhel_req.begin(), rhel_req.end(), gone), rhel_req.end()) << gone;
        EXPECT_EQ(std::find(req9.begin(), req9.end(), gone), req9.end()) << gone;
    }
    EXPECT_EQ(std::vector<std::string>(req9.end() - 5, req9.end()),
              (std::vector<std::string>{"s-nail", "chrony", "libnsl", "perl-File-Copy", "python3-dnf"}));

    std::vector<std::string> sup9 = texts(profile(3).get("packages_supplemental"));
    ASSERT_EQ(sup9.size(), rhel_sup.size() + 2);
    // The parent's names come first and unsorted, so the two extra ones can only be at the end.
    EXPECT_TRUE(std::equal(rhel_sup.begin(), rhel_sup.end(), sup9.begin()));

    // CloudLinux: the parent's list sorted (this server type adds nothing).
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(texts(profile(4).get("packages_required")), sorted(rhel_req));
    // Here the whole list is sorted, including the five names Rhel9 appends, so they no longer
    // stand together at the end.
    EXPECT_EQ(texts(profile(5).get("packages_required")), sorted(req9));
    EXPECT_EQ(texts(profile(4).get("packages_supplemental")), sorted(rhel_sup));
    EXPECT_EQ(texts(profile(5).get("packages_supplemental")), sorted(sup9));
    EXPECT_EQ(texts(profile(4).get("ws4tooling")), OS::Cloudlinux::ws4_yum_tooling());
    EXPECT_EQ(OS::Cloudlinux::ws4_dnf_tooling().size(), 3u);
}

TEST(OSProperties, TheTypedQuestionsReadTheProcesssProfile) {
    Sandbox box(OSTest::kRhel8);
    EXPECT_EQ(OS::package_manager(), "dnf");
    EXPECT_EQ(OS::package_manager_module(), "Orvane::Pkgr::Yum");
    EXPECT_TRUE(OS::binary_locations().empty());
    EXPECT_TRUE(OS::retry_rpm_cmd_no_tty_hack());
    EXPECT_TRUE(OS::flag("is_rpm_based"));
    EXPECT_FALSE(OS::flag("is_apt_based"));
    // A property without a value comes back as an empty optional and not as an error.
    EXPECT_EQ(OS::text("ovsc_from_bare_repo_key_url"), std::nullopt);
    EXPECT_EQ(OS::text("default_uid_min"), "1000");
    EXPECT_EQ(OS::list("dns_supported"), (std::vector<std::string>{"bind", "powerdns"}));
    // Asking for a list does not wrap a single text into one; the wrong type is an error.
    EXPECT_EQ(error_of([] { OS::list("package_manager"); }), "The Orvane::OS property “package_manager” is not a list.");
    EXPECT_NO_THROW(OS::assert_unreachable_on_ubuntu());
    // The pattern must take an el8 kernel release and refuse one in Debian's style.
    Orvane::Regex stock(OS::text("stock_kernel_version_regex").value());
    EXPECT_TRUE(stock.matches("4.18.0-513.5.1.el8_9.x86_64"));
    EXPECT_FALSE(stock.matches("6.1.0-27-amd64"));
}

TEST(OSProperties, ListContainsValueComparesTextsAndRefusesNonLists) {
    Sandbox box(OSTest::kRhel8);
    struct Case {
        const char* key;
        std::optional<std::string> value;
        bool expected;
    } cases[] = {
        {"dns_supported", "bind", true},     {"dns_supported", "bin", false},   {"dns_supported", "BIND", false},
        {"etc_shadow_perms", "384", true},   {"etc_shadow_perms", "0", true},   {"etc_shadow_perms", "600", false},
        {"dns_supported", std::nullopt, false}, {"can_elevate_to", "anything", false},
    };
    // Elements are compared by their exact text, so part of a name or another case does not match.
    // Numbers are compared in decimal: 384 is octal 0600, so “384” is found and “600” is not. A
    // missing value matches nothing.
    for (const Case& c : cases)
        EXPECT_EQ(OS::list_contains_value(c.key, c.value), c.expected) << c.key << " " << c.value.value_or("(none)");
    EXPECT_EQ(error_of([] { OS::list_contains_value("package_manager", "dnf"); }),
              "The Orvane::OS property “package_manager” is not a list.");
    // A map is refused like a single text, even though mode might look like one of its keys.
    EXPECT_EQ(error_of([] { OS::list_contains_value("var_named_permissions", "mode"); }),
              "The Orvane::OS property “var_named_permissions” is not a list.");
}

TEST(OSProperties, PrettyNamesAreGivenForSupportedDistributionsOnly) {
    Sandbox box;
    struct Case {
        const char* target;
        std::optional<std::string> expected;
    } cases[] = {
        {"cloudlinux8", "CloudLinux 8"}, {"Cloudlinux9", "CloudLinux 9"}, {"cLOUDLINUX9", "CloudLinux 9"},
        {"ubuntu22", std::nullopt},      {"cloudlinux7", std::nullopt},   {"rhel9", std::nullopt},
        {"cloudlinux", std::nullopt},    {"cloudlinux 9", std::nullopt},  {"9", std::nullopt},
        {"", std::nullopt},
    };
    // The case of the letters is ignored, but the name must be followed directly by a supported
    // major version: “cloudlinux 9” and “cloudlinux” give nothing. rhel9 gives nothing either,
    // although there is a profile class for it.
    for (const Case& c : cases) EXPECT_EQ(OS::lookup_pretty_distro(c.target), c.expected) << c.target;

    EXPECT_EQ(OS::All::supported_distros(),
              (std::vector<std::pair<std::string, int>>{{"cloudlinux", 8}, {"cloudlinux", 9}}));
    // The majors of one distribution are gathered behind a single pretty name, so the two pairs
    // above become “CloudLinux 8, 9”.
    EXPECT_EQ(OS::All::advertise_supported_distros(), "This version of the panel supports: CloudLinux 8, 9.");
}
