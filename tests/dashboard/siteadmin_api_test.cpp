// Site information, users, updates and migrations through the handler, with
// the fake wp answering for WP-CLI.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/command.hpp"
#include "core/json.hpp"
#include "dashboard/server.hpp"
#include "support/api.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::dashboard;
using sitewarden::test::ScopedEnv;
using sitewarden::test::TempDir;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// Server holds store and a shared history log, so tests can read back the events its handlers
// write. SetUp registers shop and staging with roots under the temporary folder, which are not
// created there. Every wp call goes to the fake programs unless a test narrows PATH.
struct SiteAdminApi : ::testing::Test {
    TempDir t;
    ScopedEnv home{"HOME", (t / "home").c_str()};
    ScopedEnv backups{"VANTOR_BACKUPS", (t / "Backups").c_str()};
    test::FakePrograms fakes{t / "fakes"};
    config::Store store = *config::Store::New((t / "cfg/config.json").string());
    // Both the fixture and the Server hold the log through this shared_ptr.
    std::shared_ptr<history::Log> log = std::make_shared<history::Log>((t / "cfg/history.jsonl").string());
    std::unique_ptr<Server> server = std::make_unique<Server>(store, log);

    void SetUp() override {
        addSite({.Name = "shop", .Root = (t / "shop").string()});
        addSite({.Name = "staging", .Root = (t / "staging").string()});
    }
    Response call(const std::string& method, const std::string& target, const std::string& body = "") {
        return test::call(*server, method, target, body);
    }
    static Json json(const Response& r) {
        auto j = decodeAll(r.body);
        EXPECT_TRUE(j) << r.body;
        return j ? *j : Json();
    }
    // Tests index the result newest first. A failed read is flagged as a non-fatal failure and
    // yields an empty list.
    std::vector<history::Event> events() {
        auto e = log->Events();
        EXPECT_TRUE(e) << e.error().text();
        return e ? *e : std::vector<history::Event>{};
    }
    // A failed ASSERT here returns from this helper only, not from the calling test.
    void addSite(config::Site site) {
        ASSERT_TRUE(store.Update([&](config::Config& c) -> Result<bool> {
            c.Sites[site.Name] = site;
            return true;
        }));
    }
    // The body is printed on failure so the whole response is visible.
    void expectError(const Response& res, int status, const std::string& error) {
        EXPECT_EQ(res.status, status) << res.body;
        EXPECT_EQ(json(res)["error"], error) << res.body;
    }
};

// No words gives "nothing" and two are joined with "and". Three use a comma and then "and", with
// no comma before it.
TEST(UpdateWord, JoinsTheChosenWords) {
    EXPECT_EQ(updateWord(false, false, false), "nothing");
    EXPECT_EQ(updateWord(false, true, false), "themes");
    EXPECT_EQ(updateWord(true, false, true), "plugins and core");
    EXPECT_EQ(updateWord(true, true, true), "plugins, themes and core");
}

// Each wp query is answered by pattern, seven calls in all. The plugin status field is dropped
// from the output. Only two of the three users count as admins across these role shapes.
// core_update reports 6.4 from the two offers. Reading info records no event.
TEST_F(SiteAdminApi, InfoOfAHealthySite) {
    fakes.answer("wp", "option get home*", "https://shop.test\n");
    fakes.answer("wp", "core version*", "6.1.1\n");
    fakes.answer("wp", "eval*", "8.2.36");
    fakes.answer("wp", "plugin list*",
                 R"([{"name":"akismet","status":"active","version":"5.0","update_version":"5.1","title":"Akismet","auto_update":"off"}])");
    fakes.answer("wp", "theme list*", "[]");
    fakes.answer("wp", "core check-update*",
                 R"([{"version":"6.4","update_type":"major","package_url":"x"},{"version":"6.1.2"}])");
    fakes.answer("wp", "user list*",
                 R"([{"ID":1,"user_login":"a","roles":"editor,administrator"},{"ID":2,"user_login":"b","roles":["Administrator"]},{"ID":3,"user_login":"c","roles":"administrator"}])");
    Response res = call("GET", "/api/sites/shop/info");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body,
              R"({"url":"https://shop.test","core_version":"6.1.1","php_version":"8.2.36","plugin_updates":1,"theme_updates":0,)"
              R"("plugins":[{"name":"akismet","version":"5.0","update_version":"5.1","title":"Akismet","auto_update":"off"}],)"
              R"("admin_users":2,"total_users":3,"update_available":true,"core_update":"6.4"})"
              "\n");
    EXPECT_EQ(fakes.calls().size(), 7u);
    EXPECT_TRUE(events().empty());
}

// When every wp call fails, info is still 200 with empty strings and zero counts. plugins, notice
// and core_update are left out entirely.
TEST_F(SiteAdminApi, InfoOfASiteWhereWPCLIFailsIsEmpty) {
    fakes.answer("wp", "*", "", "Error: This does not seem to be a WordPress installation.\n", 1);
    Response res = call("GET", "/api/sites/shop/info");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body,
              R"({"url":"","core_version":"","php_version":"","plugin_updates":0,"theme_updates":0,"admin_users":0,"total_users":0,"update_available":false})"
              "\n");
    expectError(call("POST", "/api/sites/shop/info"), 405, "method not allowed");
    expectError(call("GET", "/api/sites/nope/info"), 400, "unknown site \"nope\"");
}

// Calls with --skip-plugins --skip-themes answer "[]", so the home option read in that mode yields
// "[]" as the url. The core version call loads no WordPress and succeeds normally. Every other
// call fails with a fatal error whose path names the plugin folder shop, which the notice then
// quotes.
TEST_F(SiteAdminApi, InfoReadsAroundAFatalErrorWithTheFirstNotice) {
    fakes.answer("wp", "*--skip-plugins --skip-themes*", "[]");
    fakes.answer("wp", "core version*", "6.1.1\n");  // loads no WordPress
    fakes.answer("wp", "*", "",
                 "PHP Fatal error:  Uncaught Error: x in /s/wp-content/plugins/shop/shop.php:2\n"
                 "  thrown in /s/wp-content/plugins/shop/shop.php on line 2\n", 255);
    Json j = json(call("GET", "/api/sites/shop/info"));
    EXPECT_EQ(j["core_version"], "6.1.1");
    EXPECT_EQ(j["url"], "[]");
    EXPECT_EQ(j["notice"], "WordPress is throwing a fatal error, so this was read with plugins and themes disabled. "
                           "The plugin \"shop\" is failing.");
}

// WP-CLI fields are renamed (ID to id, user_login to login), and a roles string becomes an array.
// A path with a user id takes PATCH and DELETE, so GET there is 405.
TEST_F(SiteAdminApi, UsersListAndWrongMethods) {
    fakes.answer("wp", "user list*", R"([{"ID":4,"user_login":"bo","user_email":"b@x","display_name":"Bo","roles":"author","user_registered":"2024-01-01 00:00:00"}])");
    Response res = call("GET", "/api/sites/shop/users");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body,
              R"({"users":[{"id":4,"login":"bo","email":"b@x","display_name":"Bo","roles":["author"],"registered":"2024-01-01 00:00:00"}]})"
              "\n");
    expectError(call("PUT", "/api/sites/shop/users"), 405, "method not allowed");
    expectError(call("GET", "/api/sites/shop/users/3"), 405, "method not allowed");
    expectError(call("GET", "/api/sites/nope/users"), 400, "unknown site \"nope\"");
}

TEST_F(SiteAdminApi, EmptySiteListsNoUsers) {
    fakes.answer("wp", "user list*", "[]\n");
    Response res = call("GET", "/api/sites/shop/users");
    EXPECT_EQ(res.body, "{\"users\":[]}\n");
}

// The role defaults to subscriber. The password reaches wp as --user_pass with its leading space
// intact, and --path is always passed last. One event is recorded, with kind and source both user.
TEST_F(SiteAdminApi, CreateUserIsRecordedWithItsRole) {
    fakes.answer("wp", "user create*", "Success: Created user 9.\n");
    Response res = call("POST", "/api/sites/shop/users", R"({"login":"bo","email":"bo@x.test","password":" pw secret"})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json(res)["log"], "→ Creating WordPress user bo...\nSuccess: Created user 9.\n✓ User created\n");
    EXPECT_EQ(fakes.calls().back().args, (Args{"user", "create", "bo", "bo@x.test", "--role=subscriber",
                                               "--user_pass= pw secret", "--path=" + (t / "shop").string()}));
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Site, "shop");
    EXPECT_EQ(e[0].Kind, "user");
    EXPECT_EQ(e[0].Message, "Created user bo (subscriber)");
    EXPECT_TRUE(e[0].OK);
    EXPECT_EQ(e[0].Source, "user");
}

// Neither the error body nor any event message contains the password. Event messages quote the id
// as typed, "#007", while wp itself receives 7. A PATCH with no fields fails with 500, not 400,
// and is still recorded.
TEST_F(SiteAdminApi, FailedUserChangesAreRecordedWithoutThePassword) {
    fakes.answer("wp", "user create*", "", "Error: Sorry, that username already exists!\n", 1);
    Response res = call("POST", "/api/sites/shop/users", R"({"login":"bo","email":"bo@x.test","password":"hunter2"})");
    expectError(res, 500, "create user: exit status 1: Error: Sorry, that username already exists!");
    EXPECT_EQ(res.body.find("hunter2"), std::string::npos);

    res = call("PATCH", "/api/sites/shop/users/007", "{}");
    expectError(res, 500, "choose at least one user field to update");
    res = call("DELETE", "/api/sites/shop/users/007");
    ASSERT_EQ(res.status, 500);
    auto e = events();
    ASSERT_EQ(e.size(), 3u);
    // Newest first.
    EXPECT_EQ(e[2].Message, "Could not create user bo: create user: exit status 1: Error: Sorry, that username already exists!");
    EXPECT_EQ(e[1].Message, "Could not update user #007: choose at least one user field to update");
    EXPECT_EQ(e[0].Message.rfind("Could not delete user #007: delete user: exit status 1: ", 0), 0u) << e[0].Message;
    for (const auto& ev : e) EXPECT_FALSE(ev.OK);
    // 007 is user 7.
    EXPECT_EQ(fakes.calls().back().args[2], "7");
}

// The update log leaves out the new password. Events come back newest first, so the delete is
// index 0.
TEST_F(SiteAdminApi, UserChangeAndDelete) {
    fakes.answer("wp", "user update*", "Success: Updated user 7.\n");
    fakes.answer("wp", "user delete*", "Success: Removed user 7 from http://shop.test.\n");
    Response res = call("PATCH", "/api/sites/shop/users/7", R"({"role":"editor","password":"new pw"})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json(res)["log"].get<std::string>().find("new pw"), std::string::npos);
    res = call("DELETE", "/api/sites/shop/users/7");
    ASSERT_EQ(res.status, 200) << res.body;
    auto e = events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].Message, "Updated user #7");
    EXPECT_EQ(e[0].Message, "Deleted user #7");
}

// The site is resolved before the id, so an unknown site wins over a bad id. Zero, negatives,
// non-digits, trailing text and a number too large to fit are all refused before any wp call or
// event.
TEST_F(SiteAdminApi, BadUserIdsAreRefusedBeforeWPCLI) {
    for (const char* id : {"0", "-3", "abc", "7x", "99999999999999999999"})
        expectError(call("DELETE", std::string("/api/sites/shop/users/") + id), 400, "invalid user id");
    expectError(call("DELETE", "/api/sites/nope/users/abc"), 400, "unknown site \"nope\"");
    EXPECT_TRUE(fakes.calls().empty());
    EXPECT_TRUE(events().empty());
}

// Checks run in this order: confirmation, site, at least one target, boolean types, then the
// required programs. A PATH holding no wp makes the program check fail. No failed preflight
// records an event.
TEST_F(SiteAdminApi, UpdatesPreflight) {
    expectError(call("POST", "/api/updates", R"({"site":"nope","plugins":true})"), 400, "update requires confirmation");
    expectError(call("POST", "/api/updates", R"({"site":"nope","plugins":true,"yes":true})"), 400,
                "unknown site \"nope\"");
    expectError(call("POST", "/api/updates", R"({"site":"shop","yes":true})"), 400, "choose at least one update target");
    EXPECT_EQ(call("POST", "/api/updates", R"({"site":"shop","plugins":"yes","yes":true})").status, 400);
    expectError(call("GET", "/api/updates"), 405, "method not allowed");

    fs::create_directories(t / "empty");
    ScopedEnv path("PATH", (t / "empty").c_str());
    expectError(call("POST", "/api/updates", R"({"site":"shop","core":true,"yes":true})"), 400,
                "missing required programs: wp");
    EXPECT_TRUE(events().empty());
}

TEST_F(SiteAdminApi, UpdatesRunInOrderAndAreRecorded) {
    fakes.answer("wp", "plugin update*", "Success: Updated 1 of 1 plugins.\n");
    // core update-db is registered before the broader "core update*" pattern, which would match it
    // too.
    fakes.answer("wp", "core update-db*", "Success: WordPress database already at latest db version.\n");
    fakes.answer("wp", "core update*", "Success: WordPress updated successfully.\n");
    // Plugins are updated first, then core, then core update-db. A single event names the targets
    // in the form updateWord builds.
    Response res = call("POST", "/api/updates", R"({"site":"shop","plugins":true,"core":true,"yes":true})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json(res)["log"],
              "→ Updating plugins...\nSuccess: Updated 1 of 1 plugins.\n✓ Plugins updated\n"
              "→ Updating WordPress core...\nSuccess: WordPress updated successfully.\n"
              "→ Updating WordPress database...\nSuccess: WordPress database already at latest db version.\n"
              "✓ WordPress core updated\n");
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args[1], "update");
    EXPECT_EQ(calls[1].args, (Args{"core", "update", "--path=" + (t / "shop").string()}));
    EXPECT_EQ(calls[2].args, (Args{"core", "update-db", "--path=" + (t / "shop").string()}));
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Kind, "update");
    EXPECT_EQ(e[0].Message, "Updated plugins and core");
    EXPECT_TRUE(e[0].OK);
}

// The themes update fails first, so core is never tried and only one call is made. details holds
// the progress log up to the failure, and the failed event quotes the error.
TEST_F(SiteAdminApi, FailedUpdateStopsAndIsRecorded) {
    fakes.answer("wp", "theme update*", "", "Error: No themes updated.\n", 1);
    Response res = call("POST", "/api/updates", R"({"site":"shop","themes":true,"core":true,"yes":true})");
    expectError(res, 500, "update themes: exit status 1: Error: No themes updated.");
    EXPECT_NE(json(res)["details"].get<std::string>().find("→ Updating themes..."), std::string::npos);
    EXPECT_EQ(fakes.calls().size(), 1u);
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Message, "Update failed: update themes: exit status 1: Error: No themes updated.");
    EXPECT_FALSE(e[0].OK);
}

// Checks run in this order: confirmation, source, target, same site, then scope. That is why a
// bogus scope with identical sites reports the same-site error.
TEST_F(SiteAdminApi, MigrationPreflight) {
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {R"({"source":"shop","target":"staging","scope":"full"})", "migration requires confirmation"},
        {R"({"source":"nope","target":"staging","scope":"full","yes":true})", "unknown site \"nope\""},
        {R"({"source":"shop","target":"nope","scope":"full","yes":true})", "unknown site \"nope\""},
        {R"({"source":"shop","target":"shop","scope":"bogus","yes":true})", "source and target must be different sites"},
        {R"({"source":"shop","target":"staging","scope":"bogus","yes":true})",
         "scope must be content, database, full, or content-db"},
    };
    for (const auto& c : cases) expectError(call("POST", "/api/migrations", c.body), 400, c.error);
    expectError(call("GET", "/api/migrations"), 405, "method not allowed");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(fakes.calls().empty());
}

// The test is skipped if any of the four programs is missing. PATH is then narrowed to links to
// them, so wp is absent. With from_url given, the error names the target's URL replace; without
// it, the source's URL detection.
TEST_F(SiteAdminApi, DatabaseMigrationWithoutWPCLINamesItForTheTarget) {
    // php and mysql serve the restore; the address rewrite needs wp.
    fs::create_directories(t / "bin");
    for (const char* program : {"php", "mysql", "mysqldump", "tar"}) {
        auto found = lookPath(program);
        if (!found) GTEST_SKIP() << program << " is not installed";
        fs::create_symlink(*found, t / "bin" / program);
    }
    ScopedEnv path("PATH", (t / "bin").c_str());
    expectError(call("POST", "/api/migrations",
                     R"({"source":"shop","target":"staging","scope":"database","from_url":"https://a","yes":true})"),
                400, "target missing required programs for URL replace: wp");
    expectError(call("POST", "/api/migrations", R"({"source":"shop","target":"staging","scope":"database","yes":true})"),
                400, "source missing required programs for URL detection: wp");
    EXPECT_TRUE(events().empty());
}

TEST_F(SiteAdminApi, ContentMigrationSkipsTheAddresses) {
    test::writeText(t / "shop/wp-content/uploads/a.txt", "from shop");
    test::writeText(t / "shop/wp-config.php", "<?php\n$table_prefix = 'wp_';\n");
    fs::create_directories(t / "staging");
    // The content scope imports no database. from_url is trimmed and echoed back, to_url stays
    // empty, and no wp call is made. The uploads are copied, and the event is recorded on the
    // target site.
    Response res = call("POST", "/api/migrations",
                        R"({"source":"shop","target":"staging","scope":"content","from_url":" https://a ","yes":true})");
    ASSERT_EQ(res.status, 200) << res.body;
    Json j = json(res);
    EXPECT_EQ(j["from_url"], "https://a");
    EXPECT_EQ(j["to_url"], "");
    EXPECT_TRUE(fs::exists(j["path"].get<std::string>()));
    std::string text = j["log"];
    EXPECT_TRUE(text.ends_with("Skipping URL replace because this migration scope does not import the database.\n"))
        << text;
    EXPECT_TRUE(fs::exists(t / "staging/wp-content/uploads/a.txt"));
    EXPECT_TRUE(fakes.calls().empty());  // no address was read or rewritten
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Site, "staging");
    EXPECT_EQ(e[0].Kind, "migrate");
    EXPECT_EQ(e[0].Message, "Content migration shop → staging");
}

// An empty home option fails before any backup starts, so no event is written and the Backups
// folder is never created.
TEST_F(SiteAdminApi, FailedAddressReadWritesNoEvent) {
    fakes.answer("wp", "option get home*", "\n");
    Response res = call("POST", "/api/migrations", R"({"source":"shop","target":"staging","scope":"full","yes":true})");
    expectError(res, 500, "site url for \"shop\" is empty");
    EXPECT_NE(json(res)["details"].get<std::string>().find("Reading source URL from \"shop\""), std::string::npos);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(fs::exists(t / "Backups"));
}

TEST_F(SiteAdminApi, FailedSourceBackupIsRecordedWithThePhase) {
    // Both addresses given: no read; the source has no wp-config.php.
    fakes.answer("wp", "*", "", "Error: Error establishing a database connection.\n", 1);
    fs::create_directories(t / "shop");
    Response res = call("POST", "/api/migrations",
                        R"({"source":"shop","target":"staging","scope":"content-db","from_url":"https://a","to_url":"https://b","yes":true})");
    ASSERT_EQ(res.status, 500) << res.body;
    // Both addresses are given, so no call reads an option. The failure comes from the source
    // backup, and the event message names that phase.
    for (const auto& c : fakes.calls()) EXPECT_NE(c.args[0], "option");
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Message.rfind("Migration shop → staging failed while backing up the source: ", 0), 0u)
        << e[0].Message;
    EXPECT_FALSE(e[0].OK);
}

}  // namespace
