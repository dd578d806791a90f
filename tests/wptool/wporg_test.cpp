// The directory search client against a directory stand-in on loopback:
// the query each search sends, the slug lookups and their per-user cache
// (run as an unprivileged user whose home is a test directory), and the
// failures that must throw.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DirectoryServer.hpp"
#include "accounts/PwCache.hpp"
#include "accounts/UserCache.hpp"
#include "core/Exception.hpp"
#include "wptool/WPOrg.hpp"

using Orvane::Json;
using WPOrgTest::DirectoryServer;

namespace {

const std::string kPlugins = "/plugins/info/1.2/?action=query_plugins";
const std::string kThemes = "/themes/info/1.2/?action=query_themes";

Orvane::WP::Org org_for(const DirectoryServer& srv) { return Orvane::WP::Org({.api_url_base = srv.base_url()}); }

// The target with the parameter names' brackets shown plainly; values stay
// exactly as sent.
std::string brackets(std::string t) {
    for (auto [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}})
        for (size_t p; (p = t.find(from)) != std::string::npos;) t.replace(p, 3, to);
    return t;
}

const std::string kTail = "&request[per_page]=24&request[page]=1&request[fields][description]=0";

TEST(WPOrgSearch, EachOptionBecomesItsParameterInTheDocumentedOrder) {
    DirectoryServer srv({{"query_", {200, R"({"info":{"results":0},"plugins":[]})"}}});
    auto org = org_for(srv);
    struct Case {
        Json options;
        std::string query;  // after the query address
    };
    const std::vector<Case> cases = {
        {Json::object(), "&request[browse]=popular" + kTail},
        {Json(nullptr), "&request[browse]=popular" + kTail},
        // A text search gets the second default, which is no category: none is sent.
        {{{"search", "contact form"}}, "&request[search]=contact+form" + kTail},
        {{{"search", ""}}, "&request[browse]=popular" + kTail},
        {{{"search", "x"}, {"browse", "new"}}, "&request[search]=x&request[browse]=new" + kTail},
        {{{"browse", "trending"}}, kTail},
        {{{"per_page", 0}, {"page", 0}}, "&request[browse]=popular" + kTail},
        {{{"per_page", -5}, {"page", -1}}, "&request[browse]=popular" + kTail},
        {{{"per_page", "10abc"}, {"page", 3.9}},
         "&request[browse]=popular&request[per_page]=10&request[page]=3&request[fields][description]=0"},
        {{{"tags", {"a b", "c&d"}}},
         "&request[tag][]=a+b&request[tag][]=c%26d&request[browse]=popular" + kTail},
        {{{"tags", "not-a-list"}}, "&request[browse]=popular" + kTail},
        {{{"show_description", true}}, "&request[browse]=popular&request[per_page]=24&request[page]=1"},
        {{{"show_homepage", false}}, "&request[browse]=popular" + kTail + "&request[fields][homepage]=0"},
        {{{"show_homepage", true}}, "&request[browse]=popular" + kTail},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].options.dump());
        org.plugin_search(cases[i].options);
        ASSERT_EQ(srv.targets().size(), i + 1);
        EXPECT_EQ(brackets(srv.targets().back()), kPlugins + cases[i].query);
    }
}

// Values are percent-encoded, never HTML-escaped: an entity's "&" or a "="
// in a search would otherwise split the query into parameters of its own.
TEST(WPOrgSearch, ValuesArePercentEncodedSoTheyCannotAddParameters) {
    DirectoryServer srv({{"query_", {200, R"({"themes":[]})"}}});
    auto org = org_for(srv);
    org.theme_search({{"search", "1+1=2 <b>&amp;request[page]=9 ü"}, {"browse", "new&request[page]=9"}});
    ASSERT_EQ(srv.targets().size(), 1u);
    EXPECT_EQ(srv.targets()[0], kThemes +
                                    "&request%5Bsearch%5D=1%2B1%3D2+%3Cb%3E%26amp%3Brequest%5Bpage%5D%3D9+%C3%BC"
                                    "&request%5Bper_page%5D=24&request%5Bpage%5D=1"
                                    "&request%5Bfields%5D%5Bdescription%5D=0");
    EXPECT_EQ(Orvane::WP::Org::encode(""), "");
    EXPECT_EQ(Orvane::WP::Org::encode("  a"), "++a");
}

TEST(WPOrgSearch, TheReplyComesBackDecodedFromTheRightDirectory) {
    DirectoryServer srv({{"query_themes", {200, R"({"themes":[{"slug":"t1"}]})"}},
                         {"query_plugins", {200, R"({"plugins":[{"slug":"p1"}]})"}}});
    auto org = org_for(srv);
    EXPECT_EQ(org.theme_search()["themes"][0]["slug"], "t1");
    EXPECT_EQ(org.plugin_search()["plugins"][0]["slug"], "p1");
    EXPECT_EQ(Orvane::WP::Org::QUERY_PLUGIN_URL(), "https://api.wordpress.org" + kPlugins);
}

TEST(WPOrgErrors, HttpErrorsTransportErrorsAndBadJsonThrow) {
    DirectoryServer srv({{"search%5D=broken", {200, "{\"plugins\": [ "}},
                         {"search%5D=gone", {404, R"({"error":"Plugin not found."})"}},
                         {"search%5D=oops", {500, "<html>oops</html>"}}});
    auto org = org_for(srv);
    EXPECT_THROW(org.plugin_search({{"search", "broken"}}), Orvane::Exception::JSONParseError);
    for (const char* s : {"gone", "oops"}) {
        SCOPED_TRACE(s);
        try {
            org.plugin_search({{"search", s}});
            FAIL() << "an HTTP error status was returned as a reply";
        } catch (const Orvane::Exception::NetworkError& e) {
            EXPECT_NE(e.to_string().find(s == std::string("gone") ? "404" : "500"), std::string::npos)
                << e.to_string();
        }
    }
    // A lookup that fails is not cached as not-found: it throws as well.
    EXPECT_THROW(org.plugin_slug_search("gone"), Orvane::Exception::NetworkError);

    // Nothing listens on a port the server gave up.
    int port;
    {
        DirectoryServer closed({});
        port = std::stoi(closed.base_url().substr(closed.base_url().rfind(':') + 1));
    }
    Orvane::WP::Org dead({.api_url_base = "http://127.0.0.1:" + std::to_string(port)});
    EXPECT_THROW(dead.theme_search(), Orvane::Exception::NetworkError);
}

TEST(WPOrgErrors, AnInvalidSlugThrowsBeforeAnyRequest) {
    DirectoryServer srv({{"query_", {200, R"({"plugins":[]})"}}});
    auto org = org_for(srv);
    EXPECT_THROW(org.plugin_slug_search(""), Orvane::Exception::MissingParameter);
    for (const char* bad : {"-rf", "../x", "a/b", "a b", "x&request[page]=2"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(org.plugin_slug_search(bad), Orvane::Exception::InvalidParameter);
        EXPECT_THROW(org.theme_slug_search(bad), Orvane::Exception::InvalidParameter);
    }
    EXPECT_TRUE(srv.targets().empty());
}

// As root there is no per-user cache: every lookup asks the directory.
TEST(WPOrgSlug, TheRecordIsTheListedEntryWithThatSlugOrTheNotFoundRecord) {
    DirectoryServer srv({{"query_plugins",
                          {200, R"({"plugins":[{"slug":"akismet-extra","name":"X"},{"slug":"akismet","name":"A"}]})"}},
                         {"query_themes", {200, R"({"themes":[{"slug":"astra","name":"Astra"}],"plugins":[]})"}}});
    auto org = org_for(srv);
    EXPECT_EQ(org.plugin_slug_search("akismet"), (Json{{"slug", "akismet"}, {"name", "A"}}));
    EXPECT_EQ(org.theme_slug_search("astra"), (Json{{"slug", "astra"}, {"name", "Astra"}}));
    EXPECT_EQ(org.plugin_slug_search("hello"), (Json{{"slug", "hello"}, {"not_found", 1}}));
    // The themes reply's plugin list is not the theme's.
    EXPECT_EQ(org.theme_slug_search("akismet"), (Json{{"slug", "akismet"}, {"not_found", 1}}));
    const auto t = srv.targets();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], kPlugins + "&request%5Bsearch%5D=akismet");
    EXPECT_EQ(t[1], kThemes + "&request%5Bsearch%5D=astra");
}

// The cache lives in the user's home: the lookups run in a child as uid
// 65534 whose password entry (through the password cache's test directory)
// names a home made for the test.
class WPOrgCache : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the test user a home";
        ::chmod(dir_.path().c_str(), 0755);
        home_ = dir_ / "home";
        std::filesystem::create_directories(dir_ / "etc");
        ::mkdir(home_.c_str(), 0755);
        ASSERT_EQ(::chown(home_.c_str(), 65534, 65534), 0);
        const std::string passwd = dir_ / "etc/passwd";
        FILE* f = std::fopen(passwd.c_str(), "w");
        std::fprintf(f, "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:%s:/usr/sbin/nologin\n",
                     home_.c_str());
        std::fclose(f);
        ::chmod(passwd.c_str(), 0644);
    }
    OrvaneTest::ChildResult as_user(const std::function<int()>& body) {
        return OrvaneTest::run_child_as_nobody([&] {
            Orvane::PwCache::Helpers::ScopedConfDir conf(dir_ / "etc");
            return body();
        });
    }
    OrvaneTest::TempDir dir_;
    std::string home_;
};

TEST_F(WPOrgCache, TwoLookupsOfOneSlugWithinTwelveHoursMakeOneRequest) {
    DirectoryServer srv({{"search%5D=akismet", {200, R"({"plugins":[{"slug":"akismet","version":"5.3"}]})"}},
                         {"query_", {200, R"({"plugins":[],"themes":[]})"}}});
    auto r = as_user([&] {
        auto org = org_for(srv);
        const Json first = org.plugin_slug_search("akismet");
        const Json again = org.plugin_slug_search("akismet");
        if (first != Json{{"slug", "akismet"}, {"version", "5.3"}}) return 10;
        if (again != first) return 11;  // the cache's own fields stay out of the record
        // An unlisted slug is cached like any answer.
        const Json missing = org.plugin_slug_search("no-such-plugin");
        if (org.plugin_slug_search("no-such-plugin") != missing || missing["not_found"] != 1) return 12;
        // The same slug as a theme is another key.
        if (org.theme_slug_search("akismet")["not_found"] != 1) return 13;
        // Kept for 12 hours, not the tool's 24-hour slug timeout.
        Orvane::User::Cache cache;
        auto row = cache.retrieve("wporg_slug:plugin:akismet");
        if (!row) return 14;
        const auto life = (*row)["_cache_expires_at"].get<long>() - (*row)["_cache_cached_at"].get<long>();
        if (life < 43200 || life > 43201) return 15;
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(srv.targets(), (std::vector<std::string>{kPlugins + "&request%5Bsearch%5D=akismet",
                                                       kPlugins + "&request%5Bsearch%5D=no-such-plugin",
                                                       kThemes + "&request%5Bsearch%5D=akismet"}));
    struct stat st {};
    ASSERT_EQ(::stat((home_ + "/.orvane/usercache.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "the cache is the user's own file";
}

// An expired entry is asked for again.
TEST_F(WPOrgCache, AnExpiredEntryIsLookedUpAgain) {
    DirectoryServer srv({{"query_plugins", {200, R"({"plugins":[{"slug":"akismet","version":"5.4"}]})"}}});
    auto r = as_user([&] {
        Orvane::User::Cache cache;
        const long past = static_cast<long>(::time(nullptr)) - 1;
        if (!cache.store("wporg_slug:plugin:akismet", Json{{"slug", "akismet"}, {"version", "1.0"}}, past)) return 20;
        return org_for(srv).plugin_slug_search("akismet")["version"] == "5.4" ? 0 : 21;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(srv.targets().size(), 1u);
}

}  // namespace
