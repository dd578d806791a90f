// A WordPress instance reaching its site: the management tool's endpoint as
// root (a scripted FastCGI server on a Unix socket), the privileged call
// service as the account (the fake wrapper daemon), feature switches, and
// the creation marker in the account's tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/Child.hpp"
#include "../support/FakeFcgi.hpp"
#include "../support/FakePrivd.hpp"
#include "InstanceFixture.hpp"
#include "core/Exception.hpp"
#include "notify/Notify.hpp"
#include "wptool/Fcgi.hpp"
#include "wptool/Instance.hpp"
#include "wptool/WebAPIFeatures.hpp"

namespace {

using Orvane::Json;
namespace I = Orvane::Quillbox::Instance;
namespace F = Overdesk::Quillbox::WebAPI::Features;

Json stdout_record(const std::string& text) { return {{"type", 6}, {"content", text}}; }
Json end_record() { return {{"type", 3}, {"app_status", 0}, {"protocol_status", 0}}; }
Json reply(const Json& body, const std::string& status = "200 OK") {
    return Json::array({stdout_record("Status: " + status + "\r\nContent-Type: application/json\r\n\r\n" + body.dump()),
                        end_record()});
}
Json connections(const Json& list) { return Json{{"connections", list}}; }

template <class Body>
std::string thrown_text(Body&& body) {
    try {
        body();
    } catch (const Orvane::Exception& e) {
        return e.type() + ": " + e.to_en_string_no_id();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

class QuillboxInstanceSite : public InstanceTest::Fixture {
protected:
    ~QuillboxInstanceSite() override { Orvane::Notify::set_delivery({}); }

    // The endpoint's socket of the paths table leads to the fake's.
    void point_endpoint_at(const OrvaneTest::FakeFcgi& fake) {
        const std::string link = Orvane::ConfigFiles::quillbox_swengine_socket();
        std::filesystem::create_directories(std::filesystem::path(link).parent_path());
        std::filesystem::create_symlink(fake.socket_path(), link);
    }
    // Notifications are appended to a file, one JSON line each, with the
    // effective uid that sent them.
    std::string deliver_to_file() {
        ::chmod(notes_dir.path().c_str(), 0777);
        const std::string file = notes_dir / "notes.jsonl";
        Orvane::Notify::set_delivery([file](const Orvane::Notify::Notification& n) {
            std::ofstream(file, std::ios::app) << Json{{"class", n.class_name}, {"args", n.constructor_args},
                                                       {"euid", ::geteuid()}}
                                                      .dump()
                                               << "\n";
        });
        return file;
    }
    OrvaneTest::TempDir notes_dir;
};

// ---- As root: the endpoint directly ----

TEST_F(QuillboxInstanceSite, AnEndpointCallWithoutInstanceRestoresTheClientsIdAlsoWhenItThrows) {
    const Json installation = {{"id", 10}, {"features", {{"debug", false}, {"indexing", true}}}};
    OrvaneTest::FakeFcgi fake(connections(Json::array({
        Json::array({{{"reply", reply(installation)}},
                     {{"reply", reply({{"meta", {{"message", "No such installation."}}}}, "404 Not Found")}},
                     {{"reply", reply({{"ok", 1}})}},
                     {{"reply", Json::array({stdout_record("Status: 200 OK\r\n")})}, {"close", true}}}),
    })));
    point_endpoint_at(fake);
    I::Base site({.username = "nobody", .domain = "a.example"});
    auto& api = site._wp_fcgi();
    ASSERT_EQ(api.instance_id(), 10);

    EXPECT_EQ(site.installation_features(), installation["features"]);
    EXPECT_EQ(site.installation_data(), installation);  // kept, not asked again
    EXPECT_EQ(api.instance_id(), 10);

    EXPECT_EQ(thrown_text([&] { site._do_fcgi_get_without_instance_id("/installations/99"); }),
              "Orvane::Exception: The request “GET /api/v1/installations/99” failed: No such installation.");
    EXPECT_EQ(api.instance_id(), 10);

    EXPECT_EQ(site._do_fcgi_post_without_instance_id("/cache"), (Json{{"ok", 1}}));
    EXPECT_EQ(api.instance_id(), 10);

    // A transport failure (the stream ends before the end of the request).
    EXPECT_NE(thrown_text([&] { site._do_fcgi_get_without_instance_id("/installations/10"); }), "");
    EXPECT_EQ(api.instance_id(), 10);

    // A method the client does not offer is named.
    EXPECT_EQ(thrown_text([&] { site._do_fcgi_method_without_instance_id("BREW", "/x", Json()); }),
              "InvalidParameter: The management tool’s endpoint has no method “BREW”.");
    EXPECT_EQ(api.instance_id(), 10);

    auto got = fake.requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0]["params"]["REQUEST_URI"], "/api/v1/installations/10");
    EXPECT_EQ(got[0]["params"]["REQUEST_METHOD"], "GET");
    EXPECT_EQ(got[1]["params"]["REQUEST_URI"], "/api/v1/installations/99");
    EXPECT_EQ(got[2]["params"]["REQUEST_URI"], "/api/v1/cache");
    EXPECT_EQ(got[2]["params"]["REQUEST_METHOD"], "POST");
    EXPECT_EQ(got[2]["stdin"], "{}");
}

TEST_F(QuillboxInstanceSite, UpdateFeatureChecksFeatureAndOwnershipBeforeAnyRequest) {
    // No endpoint at all: any request would fail with a connection error.
    EXPECT_EQ(thrown_text([] { F::update_feature("nobody", 10, "telepathy", 1); }),
              "InvalidParameter: The management tool has no feature “telepathy” to switch.");
    EXPECT_EQ(thrown_text([] { F::update_feature("nobody", 10, F::FEATURE_VIRTUAL_PATCHES, 1); }),
              "InvalidParameter: The management tool has no feature “virtualPatches” to switch.");
    // Another account's site (or none): refused by the account's own map.
    EXPECT_EQ(thrown_text([] { F::update_feature("nobody", 4242, F::FEATURE_DEBUG, 1); }),
              "InvalidParameter: The user “nobody” has no WordPress site with the instance ID “4242”.");
    EXPECT_TRUE(thrown_text([] { F::update_feature("nobody", -10, F::FEATURE_DEBUG, 1); }).starts_with("InvalidParameter"));
}

TEST_F(QuillboxInstanceSite, UpdateFeatureSendsTheTablesRequestAndKeepsTheNotificationCurrent) {
    const std::string notes = deliver_to_file();
    OrvaneTest::FakeFcgi fake(connections(Json::array({
        Json::array({{{"reply", reply({{"debug", true}})}}}),
        Json::array({{{"reply", reply({{"debug", false}})}}}),
        Json::array({{{"reply", reply({{"indexing", true}})}}}),
        Json::array({{{"reply", reply({{"meta", {{"message", "Locked by the administrator."}}}}, "403 Forbidden")}}}),
    })));
    point_endpoint_at(fake);

    auto on = F::update_feature("nobody", 10, F::FEATURE_DEBUG, "true", Json{{"note", "x"}});
    EXPECT_EQ(on.data(), (Json{{"debug", true}}));
    I::Base site({.username = "nobody", .domain = "a.example"});
    EXPECT_EQ(site._update_feature(F::FEATURE_DEBUG, 0), (Json{{"debug", false}}));
    EXPECT_EQ(F::update_feature("nobody", 10, F::FEATURE_VULNERABILITY_FILTERING, 1).data(), (Json{{"indexing", true}}));
    EXPECT_EQ(thrown_text([] { F::update_feature("nobody", 10, F::FEATURE_HOTLINK, 1); }),
              "Orvane::Exception: The request “PUT /api/v1/instances/10/features/hotlink-protection” failed: "
              "Locked by the administrator.");

    auto got = fake.requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0]["params"]["REQUEST_METHOD"], "PUT");
    EXPECT_EQ(got[0]["params"]["REQUEST_URI"], "/api/v1/instances/10/features/debug");
    EXPECT_EQ(Json::parse(got[0]["stdin"].get<std::string>()), (Json{{"note", "x"}, {"status", true}}));
    EXPECT_EQ(Json::parse(got[1]["stdin"].get<std::string>()), (Json{{"status", false}}));
    EXPECT_EQ(got[2]["params"]["REQUEST_METHOD"], "PATCH");
    EXPECT_EQ(got[2]["params"]["REQUEST_URI"], "/api/v1/instances/10/features/vulnerability-filtering");

    // Only the debug switches are notified, each as the account.
    std::vector<Json> sent;
    std::ifstream in(notes);
    for (std::string line; std::getline(in, line);) sent.push_back(Json::parse(line));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["class"], F::NOTIFICATION_CLASS);
    EXPECT_EQ(sent[0]["args"], (Json{{"user", "nobody"}, {"feature", "debug"}, {"state", 1}, {"instance_id", 10}}));
    EXPECT_EQ(sent[0]["euid"], 65534);
    EXPECT_EQ(sent[1]["args"]["state"], 0);
}

TEST_F(QuillboxInstanceSite, TheFeatureTable) {
    EXPECT_EQ(F::get_exposed_features(),
              (std::vector<std::string>{"debug", "hotlinkProtection", "indexing", "passwordProtection",
                                        "vulnerabilityFiltering", "wpCronTakeover"}));
    EXPECT_EQ(F::get_uri_and_method_for_feature("passwordProtection"),
              (F::Route{"/features/password-protection", "POST"}));
    EXPECT_FALSE(F::get_uri_and_method_for_feature(F::FEATURE_VIRTUAL_PATCHES));
}

TEST_F(QuillboxInstanceSite, RootDoesNotUseThePrivilegedCallService) {
    I::Base site({.username = "nobody", .domain = "a.example"});
    EXPECT_THROW(site._admin_bin_fcgi_call(I::ADMINBIN_MODULE, I::ADMINBIN_INSTALLATION_DATA, Json::array({10})),
                 Orvane::Exception::Permission);
}

// ---- As the account: the privileged call service ----

TEST_F(QuillboxInstanceSite, TheAccountReachesTheEndpointThroughThePrivilegedCallService) {
    auto ok = [](const Json& payload) {
        return Json{{"reply", Json{{"status", 1}, {"data", {{"status", 1}, {"payload", Json::array({payload})}}}}.dump()}};
    };
    const Json features = {{"debug", true}};
    OrvaneTest::FakePrivd fake(Json::array({
        ok(Json{{"data", {{"id", 10}, {"features", features}}}, {"error", ""}, {"status", 1}}.dump()),
        ok(Json{{"data", Json::object()}, {"error", "The feature is locked."}, {"status", 0}}.dump()),
        ok("<html>not a response</html>"),
        ok(Json{{"data", {{"debug", false}}}, {"error", ""}}),
    }));
    auto r = OrvaneTest::run_child_as_nobody([&] {
        I::Base site({.domain = "a.example"});
        if (site.installation_features() != features) return 10;
        if (thrown_text([&] { site._update_feature("debug", 1); }) != "Orvane::Exception: The feature is locked.") return 11;
        std::string unreadable = thrown_text([&] { site._update_feature("debug", 1); });
        if (unreadable != "Orvane::Exception: The privileged call “UPDATE_FEATURE” returned a reply that cannot be "
                          "read: <html>not a response</html>") {
            std::fprintf(stderr, "%s\n", unreadable.c_str());
            return 12;
        }
        if (site._update_feature("debug", 0) != Json{{"debug", false}}) return 13;
        // The endpoint itself and the feature switch are root's.
        if (!thrown_text([&] { site._do_fcgi_get_without_instance_id("/installations/10"); }).starts_with("RootRequired"))
            return 14;
        if (!thrown_text([] { F::update_feature("nobody", 10, "debug", 1); }).starts_with("RootRequired")) return 15;
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err;

    auto got = fake.finish();
    ASSERT_EQ(got.size(), 4u);
    for (const auto& rec : got) EXPECT_EQ(rec["uid"], 65534);
    Json first = Json::parse(got[0]["request"].get<std::string>());
    EXPECT_EQ(first["namespace"], I::ADMINBIN_NAMESPACE);
    EXPECT_EQ(first["module"], I::ADMINBIN_MODULE);
    EXPECT_EQ(first["function"], I::ADMINBIN_INSTALLATION_DATA);
    EXPECT_EQ(first["data"][1], Json::array({10}));
    Json second = Json::parse(got[1]["request"].get<std::string>());
    EXPECT_EQ(second["function"], I::ADMINBIN_UPDATE_FEATURE);
    EXPECT_EQ(second["data"][1], Json::array({10, "debug", 1}));
}

// ---- The creation marker ----

TEST_F(QuillboxInstanceSite, AFreshInstallationIsOneWhoseMarkerIsUnderAnHourOld) {
    namespace fs = std::filesystem;
    I::Base site({.username = "nobody", .domain = "a.example"});
    ASSERT_EQ(site.root_directory(), site_root);
    const std::string marker = site_root + "/" + std::string(I::CREATION_MARKER_FILE);
    EXPECT_FALSE(site.is_installation_fresh());

    ConfigTest::write_plain(marker, "");
    EXPECT_TRUE(site.is_installation_fresh());
    ConfigTest::set_mtime(marker, std::time(nullptr) - 4000, 0);
    EXPECT_FALSE(site.is_installation_fresh());

    // A link planted in the account's tree is not followed, even to a
    // fresh file.
    fs::remove(marker);
    const std::string elsewhere = tmp.path() + "/fresh-file";
    ConfigTest::write_plain(elsewhere, "");
    fs::create_symlink(elsewhere, marker);
    EXPECT_FALSE(site.is_installation_fresh());
    fs::remove(marker);
    fs::create_directory(marker);
    EXPECT_FALSE(site.is_installation_fresh());
}

}  // namespace
