// Setting up the shared resolver context: flagged workarounds, the resolve
// mode link, and one context per process. Nothing here sends a query.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../support/Child.hpp"
#include "DnsTestSupport.hpp"
#include "config/ConfigFiles.hpp"
#include "core/Finally.hpp"
#include "core/LoadModule.hpp"
#include "core/Paths.hpp"
#include "net/DnsUnbound.hpp"

namespace {

using DnsTest::FakeLibrary;
using Orvane::DNS::Unbound;

// Each test gets its own directory as the root for Orvane::Paths, so flags, the mode link and
// resolv.conf start out absent and the machine's own configuration plays no part.
class DnsContext : public ::testing::Test {
protected:
    FilesTest::TempDir dir_;
    // Declared after dir_ because it needs that path, and destroyed before it, so the root
    // override ends while the directory object still exists.
    Orvane::Paths::ScopedTestRoot root_{dir_.path()};

    // The flags directory is not created here. flag() makes it when needed, and the first test
    // relies on its absence counting as no flags.
    void SetUp() override {
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Var));
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Etc));
    }
    // The reply function only satisfies the constructor, as these tests look at the options and
    // paths set on the fake.
    static std::shared_ptr<FakeLibrary> fake() {
        return std::make_shared<FakeLibrary>([](const std::string&, int) { return FakeLibrary::Reply{}; });
    }
    // The file is empty, so its name alone carries the flag. The result of mkdir is ignored
    // because a second flag in the same test finds the directory already there.
    static void flag(const std::string& name) {
        const std::string d = Orvane::ConfigFiles::DNS_FLAGS_DIR();
        ::mkdir(d.c_str(), Unbound::Workarounds::Config::DNS_FLAGS_DIR_PERMS);
        FilesTest::write_plain(d + "/" + name, "");
    }
    // The link's target text is the mode word itself and need not name an existing file. symlink
    // does not replace an existing link, so a test that changes the mode must unlink the old one
    // first.
    static void mode(const std::string& word) {
        ASSERT_EQ(::symlink(word.c_str(), Orvane::ConfigFiles::dns_resolve_mode_link().c_str()), 0);
    }
};

TEST_F(DnsContext, OnlyTheFlaggedWorkaroundsAreSet) {
    auto none = fake();
    // The result is 1 even though no option was set, so it is not a count of the workarounds
    // applied.
    EXPECT_EQ(Unbound::Workarounds::Read::enable_workarounds_on_unbound_object(*none), 1);
    EXPECT_TRUE(none->options().empty());

    flag("disable_ipv6");
    flag("small_edns_buffer");
    auto some = fake();
    Unbound::Workarounds::Read::enable_workarounds_on_unbound_object(*some);
    // Comparing the whole map also shows that no option beyond the two flagged ones was touched.
    EXPECT_EQ(some->options(), (std::map<std::string, std::string>{{"do-ip6", "no"}, {"edns-buffer-size", "512"}}));

    // On the real library the values are accepted and read back.
    auto real = Orvane::DNS::UnboundLibrary::create_threaded();
    Unbound::Workarounds::Read::enable_workarounds_on_unbound_object(*real);
    EXPECT_EQ(real->get_option("do-ip6"), "no");
    EXPECT_EQ(real->get_option("edns-buffer-size"), "512");
    // No flag was set for UDP, so this option must still have the library's default.
    EXPECT_EQ(real->get_option("do-udp"), "yes");
}

TEST_F(DnsContext, AFlagThatCannotBeCheckedIsAnError) {
    // The flags directory is a file: the check fails with ENOTDIR, which is
    // not the same as "no flag".
    FilesTest::write_plain(Orvane::ConfigFiles::DNS_FLAGS_DIR(), "");
    auto f = fake();
    EXPECT_THROW(Unbound::Workarounds::Read::enable_workarounds_on_unbound_object(*f),
                 Orvane::Exception::IO::StatError);
}

TEST_F(DnsContext, TheResolveModeLinkChoosesForwardingOrRecursion) {
    // One fake serves all three steps. Forwarding comes last because the two checks for an empty
    // path need a fake that has not been given one yet.
    auto f = fake();
    Unbound::ResolveMode::set_up(*f);  // no link
    EXPECT_EQ(f->resolvconf_path(), "");

    mode("recursive");
    Unbound::ResolveMode::set_up(*f);
    EXPECT_EQ(f->resolvconf_path(), "");

    ASSERT_EQ(::unlink(Orvane::ConfigFiles::dns_resolve_mode_link().c_str()), 0);
    mode("forward");
    Unbound::ResolveMode::set_up(*f);
    EXPECT_EQ(f->resolvconf_path(), Orvane::Paths::under(Orvane::Paths::Root::Etc, "resolv.conf"));

    // The real library reads the file: a missing one is an error naming it.
    auto real = Orvane::DNS::UnboundLibrary::create_threaded();
    // The link still says "forward", and nothing has written a resolv.conf under the test root
    // yet.
    try {
        Unbound::ResolveMode::set_up(*real);
        FAIL() << "no error";
    } catch (const Orvane::Exception& e) {
        EXPECT_NE(e.to_string_no_id().find(Orvane::ConfigFiles::system_resolv_conf()), std::string::npos)
            << e.to_string_no_id();
    }
    FilesTest::write_plain(Orvane::ConfigFiles::system_resolv_conf(), "nameserver 127.0.0.1\n");
    // The same context is used again, so the failed attempt must not keep a later one from
    // succeeding once the file exists.
    EXPECT_NO_THROW(Unbound::ResolveMode::set_up(*real));
}

TEST_F(DnsContext, AnUnknownResolveModeMakesContextCreationFailNamingTheLinkAndTheWord) {
    mode("sideways");
    try {
        // Called directly rather than through get(), so neither a cached context nor a factory can
        // stand between the test and the link.
        Unbound::Singleton::create_production_context();
        FAIL() << "no error";
    } catch (const Orvane::Exception& e) {
        EXPECT_TRUE(e.is_a("InvalidParameter"));
        EXPECT_EQ(e.to_string_no_id(), "The DNS resolve mode link “" + Orvane::ConfigFiles::dns_resolve_mode_link() +
                                           "” points to “sideways”, which is not a known mode.");
    }
}

TEST_F(DnsContext, TheProductionContextCarriesTheWorkarounds) {
    flag("disable_udp");
    auto ctx = Unbound::Singleton::create_production_context();
    // The option is read back from the real library, which shows that creating the context applies
    // the flags without a separate call.
    EXPECT_EQ(ctx->get_option("do-udp"), "no");
}

// No component loaded by name, and no file, can put answers of its own into
// the production context: only a factory set in-process does that.
TEST_F(DnsContext, AComponentRegisteredUnderTheOverrideNameIsNeverLoaded) {
    bool loaded = false;
    Orvane::LoadModule::register_module("Orvane::SSL::DCV::Mock", [&](const std::vector<std::string>&) { loaded = true; });
    auto ctx = Unbound::Singleton::create_production_context();
    // The cast yields null for a context of another class, so this proves that the library-backed
    // one was built.
    EXPECT_NE(dynamic_cast<Orvane::DNS::LibUnboundContext*>(ctx.get()), nullptr);
    // The callback would have set this variable; the next check asks the module registry for its
    // own view.
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(Orvane::LoadModule::module_is_loaded("Orvane::SSL::DCV::Mock"));
}

TEST_F(DnsContext, OneContextPerProcessUntilCleared) {
    int made = 0;
    Unbound::Singleton::set_factory([&] {
        ++made;
        return fake();
    });
    // The factory refers to the local counter, so it must not outlive this test. Finally removes
    // it on an early return as well.
    Orvane::Finally reset([] { Unbound::Singleton::set_factory({}); });
    auto first = Unbound::Singleton::get();
    EXPECT_EQ(Unbound::Singleton::get(), first);
    EXPECT_EQ(made, 1);
    Unbound::Singleton::clear();
    auto second = Unbound::Singleton::get();
    // The first context is still held here, so the second cannot reuse its address and the
    // pointers can be compared reliably.
    EXPECT_NE(second, first);
    EXPECT_EQ(made, 2);

    // The child inherits the parent's cached context but must get one that carries its own process
    // id. It reports through its exit code, because a failed expectation there would not reach the
    // parent's results.
    auto r = OrvaneTest::run_child([&] {
        auto mine = Unbound::Singleton::get();
        return mine != second && mine->owner_pid() == ::getpid() ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // What the child created stays in its own memory, so the parent goes on with the context it
    // had.
    EXPECT_EQ(Unbound::Singleton::get(), second);
}

}  // namespace
