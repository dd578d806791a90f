/*
 * Drives the component loader through its public functions: name checks, the path made from a
 * name, loading, import lists, quiet and lazy loading, custom components and directory listings.
 * Most tests register a callback under a name, load that name, and read from the callback's side
 * effects whether it ran and with what. Registrations and the loaded state belong to the process,
 * so the tests use component names of their own. Where output must be captured or state must not
 * leak, the work runs in a forked child whose exit code tells which step failed.
 */
#include "core/LoadModule.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "../support/Child.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "core/Text.hpp"

namespace LM = Orvane::LoadModule;
using Orvane::Exception;

namespace {
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
}  // namespace

TEST(LoadModule, ValidNamesFollowThePattern) {
    // The row with the trailing newline catches an end anchor that also matches before a final
    // newline, as `$` does in Perl-style patterns.
    const std::pair<const char*, bool> cases[] = {
        {"Foo::Bar_2", true}, {"Foo'Bar", true}, {"_x", true},     {"A::B::C", true}, {"2Foo", false},
        {"Foo::", false},     {"Foo::-x", false}, {"", false},      {"Foo:Bar", false}, {"::Foo", false},
        {"Foo::Bar\n", false}, {"Foo Bar", false},
    };
    for (auto [name, valid] : cases) EXPECT_EQ(LM::is_valid_module_name(name), valid) << name;
}

TEST(LoadModule, ModulePathTurnsSeparatorsIntoSlashesAndAddsTheSuffixOnce) {
    EXPECT_EQ(LM::Utils::module_path("A::B::C"), "A/B/C.ovm");
    EXPECT_EQ(LM::Utils::module_path("A'B"), "A/B.ovm");
    EXPECT_EQ(LM::Utils::module_path("A/B/C.ovm"), "A/B/C.ovm");
    // An empty name has no path at all, rather than a bare ".ovm", and asking whether it is loaded
    // answers false instead of throwing.
    EXPECT_EQ(LM::Utils::module_path(""), std::nullopt);
    EXPECT_FALSE(LM::module_is_loaded(""));
}

TEST(LoadModule, AMissingComponentIsNotFoundButAFailingSetUpIsNot) {
    // The nested load throws out of the callback, so the outer load fails although Test::Broken
    // itself was found.
    LM::register_module("Test::Broken", [](const auto&) {
        // A component whose own dependency is absent.
        LM::load_module("Test::Broken::Dependency");
    });
    try {
        LM::load_module("Test::Absent");
        FAIL();
    } catch (const Exception::ModuleLoadError& e) {
        EXPECT_TRUE(e.is_not_found()) << e.to_string();
        EXPECT_EQ(e.get("module"), "Test::Absent");
        EXPECT_TRUE(contains(e.to_string(), "Test/Absent.ovm")) << e.to_string();
    }
    try {
        LM::load_module("Test::Broken");
        FAIL();
    } catch (const Exception::ModuleLoadError& e) {
        // Callers can treat not-found as "component absent", so a component that exists but cannot
        // start must not report it. The inner failure stays readable under "error", with the path
        // of the dependency.
        EXPECT_FALSE(e.is_not_found()) << e.to_string();
        EXPECT_TRUE(contains(Orvane::Text::to_text(e.get("error")), "Test/Broken/Dependency.ovm")) << e.to_string();
    }
    // A set-up that threw leaves its component unloaded, which is what lets a later load run it
    // again.
    EXPECT_FALSE(LM::module_is_loaded("Test::Broken"));
}

TEST(LoadModule, BadNamesAreRefusedBeforeAnyLoad) {
    EXPECT_THROW(LM::load_module("2Foo"), Exception::InvalidParameter);
    try {
        // With separators turned into slashes this name would give Foo/../Bar.ovm, a path that
        // climbs back out of Foo.
        LM::load_module("Foo::..::Bar");
        FAIL();
    } catch (const Exception& e) {
        // The type is the base exception itself, not InvalidParameter as for "2Foo".
        EXPECT_EQ(e.type(), "Orvane::Exception");
        EXPECT_TRUE(contains(e.to_string(), "Foo::..::Bar")) << e.to_string();
    }
}

TEST(LoadModule, LoadingRunsTheSetUpOnceAndLeavesErrnoAlone) {
    int calls = 0;
    LM::register_module("Test::Once", [&](const auto&) {
        ++calls;
        errno = EIO;  // a set-up that disturbs errno
    });
    // Each load starts from a different errno: EAGAIN must survive the set-up that stores EIO, and
    // ENOTDIR the repeated load that skips the set-up.
    errno = EAGAIN;
    EXPECT_EQ(LM::load_module("Test::Once"), "Test::Once");
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(LM::module_is_loaded("Test::Once"));
    errno = ENOTDIR;
    EXPECT_EQ(LM::load_module("Test::Once"), "Test::Once");
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(calls, 1);
    // The apostrophe form names the same component.
    EXPECT_TRUE(LM::module_is_loaded("Test'Once"));
}

TEST(LoadModule, ImportListsArePassedOnAndQuoted) {
    std::vector<std::string> seen;
    LM::register_module("Test::Imports", [&](const std::vector<std::string>& imports) { seen = imports; });
    LM::load_module("Test::Imports", Orvane::Json{"plain", "it's", "back\\slash"});
    EXPECT_EQ(seen, (std::vector<std::string>{"plain", "it's", "back\\slash"}));
    // Quoting puts a backslash before each apostrophe and each backslash, so it's becomes 'it\'s'
    // and a single backslash becomes two.
    EXPECT_EQ(LM::Utils::quote_import_list(seen), R"('plain','it\'s','back\\slash')");
    try {
        // The object in second place is not a string, so the list is refused, and the message
        // shows it whole as compact JSON.
        LM::load_module("Test::Other", Orvane::Json::array({"ok", Orvane::Json{{"k", 1}}}));
        FAIL();
    } catch (const Orvane::PlainError& e) {
        EXPECT_TRUE(contains(e.what(), R"(["ok",{"k":1}])")) << e.what();
    }
}

TEST(LoadModule, LazyLoadTriesAgainAfterAFailure) {
    int calls = 0;
    LM::register_module("Test::Flaky", [&](const auto&) {
        if (++calls == 1) throw Orvane::PlainError("first start fails");
    });
    // No value covers both a failed start and a component that was already loaded; true means that
    // this call did the load.
    EXPECT_EQ(LM::lazy_load_module("Test::Flaky"), std::nullopt);
    EXPECT_FALSE(LM::module_is_loaded("Test::Flaky"));
    EXPECT_EQ(LM::lazy_load_module("Test::Flaky"), true);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(LM::lazy_load_module("Test::Flaky"), std::nullopt);  // already loaded
    EXPECT_EQ(calls, 2);
}

TEST(LoadModule, QuietLoadersWarnOnStandardErrorAndReturnNothing) {
    auto r = OrvaneTest::run_child([] {
        if (LM::lazy_load_module("2bad") != std::nullopt) return 1;
        if (LM::loadmodule("") != std::nullopt) return 2;
        if (LM::loadmodule("No::Such") != std::nullopt) return 3;
        LM::register_module("Orvane::Test::Part", [](const auto&) {});
        // loadmodule puts "Orvane::" before the name, so "Test::Part" finds the registration made
        // as "Orvane::Test::Part".
        if (LM::loadmodule("Test::Part") != true) return 4;
        if (!LM::orvane_namespace_module_is_loaded("Test::Part")) return 5;
        // A repeated loadmodule still answers true, unlike lazy_load_module, which returns no
        // value for a loaded component.
        return LM::loadmodule("Test::Part") == true ? 0 : 6;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Invalid module name “2bad”")) << r.err;
    EXPECT_TRUE(contains(r.err, "Failed to load the module “Orvane::No::Such”")) << r.err;
    EXPECT_TRUE(contains(r.err, "Orvane/No/Such.ovm")) << r.err;
}

TEST(LoadModule, CustomComponentsComeFirstUnlessBuiltinFirst) {
    for (bool builtin_first : {false, true}) {
        // Each order gets its own child, so the component loaded in the first round cannot decide
        // the second.
        auto r = OrvaneTest::run_child([&] {
            std::string used;
            LM::register_module("Test::Provider", [&](const auto&) { used = "builtin"; });
            LM::register_custom_module("Test::Provider", [&](const auto&) { used = "custom"; });
            LM::Custom::load_module("Test::Provider", builtin_first);
            std::fputs(used.c_str(), stdout);
            return 0;
        });
        EXPECT_EQ(r.out, builtin_first ? "builtin" : "custom");
    }
    // Only custom: found through Custom, not through the plain loader.
    LM::register_custom_module("Test::OnlyCustom", [](const auto&) {});
    EXPECT_THROW(LM::load_module("Test::OnlyCustom"), Exception::ModuleLoadError);
    // Even with builtin_first set, the search goes on to the custom component when no built-in one
    // exists.
    EXPECT_EQ(LM::Custom::load_module("Test::OnlyCustom", true), "Test::OnlyCustom");
}

TEST(LoadModule, DirectoryListingsGiveComponentNamesAndErrorsNameThePath) {
    OrvaneTest::TempDir tmp;
    Orvane::Paths::ScopedTestRoot root(tmp.path());
    // A missing directory gives an empty list, while one that exists but cannot be opened throws,
    // as the end of this test shows.
    EXPECT_TRUE(LM::Name::get_module_names_from_directory(tmp / "missing").empty());

    std::string ns = LM::Custom::custom_modules_dir() + "/Orvane/Notify";
    std::filesystem::create_directories(ns);
    // ".ovm" has nothing before the suffix and "Mail.ovm.bak" does not end in it, so two of the
    // five files count. The result is sorted below because the test does not rely on listing
    // order.
    for (const char* f : {"Mail.ovm", "Slack.ovm", ".ovm", "notes.txt", "Mail.ovm.bak"}) std::ofstream(ns + "/" + f) << "";
    std::filesystem::create_directories(ns + "/Sub.ovm.d");
    auto names = LM::Custom::list_modules_for_namespace("Orvane::Notify");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Mail", "Slack"}));

    // Unreadable for an unprivileged user: the open error names the path.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to uid 65534";
    ::chmod(ns.c_str(), 0700);
    auto r = OrvaneTest::run_child([&] {
        // The group ids go first: once the user id is no longer root, the process may not change
        // them. The child does this because the parent must stay root.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 10;
        try {
            LM::Name::get_module_names_from_directory(ns);
        } catch (const Exception::IO::DirectoryOpenError& e) {
            std::fputs(e.to_string_no_id().c_str(), stdout);
            return e.get("error") == EACCES ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(contains(r.out, ns)) << r.out;
}
