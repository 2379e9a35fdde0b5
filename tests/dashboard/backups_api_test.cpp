// Making, restoring, trashing and revealing backup sets through the handler.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "backup/format.hpp"
#include "core/command.hpp"
#include "core/files.hpp"
#include "core/gzip.hpp"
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

namespace {

using namespace std::chrono_literals;

#ifdef __APPLE__
// Program the reveal tests expect the server to launch with a folder as its only argument: open on
// macOS builds, xdg-open elsewhere.
constexpr const char* kFileManager = "open";
#else
constexpr const char* kFileManager = "xdg-open";
#endif

// Sets the modification time of `path` to `age` ago.
void ageBy(const fs::path& path, std::chrono::seconds age) {
    // Sets both the access and the modification time to the same instant, in whole seconds. For
    // example, an age of 72h puts the stamp three days before now, well past the 24-hour trash
    // limit used below.
    Time t = Time::now() - age;
    struct timespec times[2] = {{t.unixSeconds(), 0}, {t.unixSeconds(), 0}};
    // An ASSERT inside a void helper ends only this helper; gtest still marks the calling test
    // failed, but that test keeps running.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Returns the modification time in whole seconds, or -1 when stat fails, so a missing trashed set
// fails the later comparison instead of crashing.
int64_t mtimeOf(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec;
}

// Members are built in declaration order: the temporary tree first, then HOME and the backups
// variable, and only then the store and server, so both are created while the environment points
// into the temporary tree. The server is held in a unique_ptr so a test can destroy it and build a
// fresh one on the same store and log.
struct BackupsApi : ::testing::Test {
    TempDir t;
    ScopedEnv home{"HOME", (t / "home").c_str()};
    ScopedEnv backups{"VANTOR_BACKUPS", (t / "Backups").c_str()};
    config::Store store = *config::Store::New((t / "cfg/config.json").string());
    // The log is shared with the server, so events() reads back exactly what each request
    // recorded.
    std::shared_ptr<history::Log> log = std::make_shared<history::Log>((t / "cfg/history.jsonl").string());
    std::unique_ptr<Server> server = std::make_unique<Server>(store, log);

    fs::path backupDir() const { return t / "Backups"; }
    fs::path trashDir() const { return t / "Backups/.trash"; }

    // Always goes through the server the fixture currently holds, including one rebuilt after a
    // reset.
    Response call(const std::string& method, const std::string& target, const std::string& body = "") {
        return test::call(*server, method, target, body);
    }
    // On a body that is not JSON, the check fails and shows the raw body. An empty Json is
    // returned so the caller's lookups still run and report their own mismatches.
    static Json json(const Response& r) {
        auto j = decodeAll(r.body);
        EXPECT_TRUE(j) << r.body;
        return j ? *j : Json();
    }
    // Returns the recorded events, which the tests index newest first, or an empty list after
    // flagging a read error.
    std::vector<history::Event> events() {
        auto e = log->Events();
        EXPECT_TRUE(e) << e.error().text();
        return e ? *e : std::vector<history::Event>{};
    }
    // Adds the site keyed by its Name through a store update; a second call with the same name
    // replaces the first.
    void addSite(config::Site site) {
        ASSERT_TRUE(store.Update([&](config::Config& c) -> Result<bool> {
            c.Sites[site.Name] = site;
            return true;
        }));
    }
    // A valid set with the given files, listed in its manifest.
    fs::path makeSet(const std::string& name, const std::string& site, const std::string& scope,
                     const std::vector<std::pair<std::string, std::string>>& files) {
        // Creates the folder directly under the backups directory. Each file is written and then
        // inspected, so its manifest entry matches the bytes on disk. A file that fails inspection
        // is flagged and left out of the manifest.
        fs::path dir = backupDir() / name;
        fs::create_directories(dir);
        backup::Manifest m;
        m.site = site;
        m.scope = scope;
        m.source = "/srv/" + site;
        m.createdAt = Time::now();
        for (const auto& [file, content] : files) {
            test::writeText(dir / file, content);
            auto f = backup::inspect((dir / file).string());
            EXPECT_TRUE(f) << f.error().text();
            if (f) m.files.push_back(*f);
        }
        auto st = backup::writeManifest(dir.string(), m);
        EXPECT_TRUE(st) << st.error().text();
        return dir;
    }
};

// scopeWord is case-sensitive: only the four lowercase scopes get their label, while a capitalised
// scope or an empty one falls back to the generic word.
TEST(BackupNames, ScopeWordsAndSitesOfSets) {
    const std::pair<const char*, const char*> words[] = {
        {"full", "Full"}, {"content", "Content"}, {"database", "Database"},
        {"content-db", "Content + DB"}, {"Full", "Backup"}, {"", "Backup"},
    };
    for (const auto& [scope, word] : words) EXPECT_EQ(scopeWord(scope), word) << scope;

    // siteOfBackup removes exactly one trailing dash and stamp shaped NN-NN-NNNN_NN-NN-NN. A name
    // with two stamps loses only the last one, and a one-digit first field is not a stamp. A name
    // that is nothing but a stamp, or has none, comes back whole.
    const std::pair<const char*, const char*> sites[] = {
        {"shop-03-03-2025_14-05-09", "shop"},
        {"my-shop-03-03-2025_14-05-09", "my-shop"},
        {"shop-03-03-2025_14-05-09-02-02-2024_01-01-01", "shop-03-03-2025_14-05-09"},
        {"shop-3-03-2025_14-05-09", "shop-3-03-2025_14-05-09"},
        {"-03-03-2025_14-05-09", "-03-03-2025_14-05-09"},
        {"shop", "shop"},
    };
    for (const auto& [set, site] : sites) EXPECT_EQ(siteOfBackup(set), site) << set;
}

TEST_F(BackupsApi, BackupRefusesBadRequestsWithoutAnEvent) {
    addSite({.Name = "shop", .Root = (t / "site").string()});
    // Every case expects 400 and no event. An empty expected error accepts any non-empty decoder
    // message, for bodies that are not an object with the right types.
    struct Case {
        std::string body;
        std::string error;  // empty: any decoder message
    };
    const Case cases[] = {
        {R"({"site":"nope","scope":"full"})", "unknown site \"nope\""},
        {R"({"site":"shop","scope":"files"})", "scope must be content, database, full, or content-db"},
        {R"({"site":"shop"})", "scope must be content, database, full, or content-db"},
        {R"({"site":"shop","scope":1})", ""},
        {"", ""},
        {"[]", ""},
    };
    for (const auto& c : cases) {
        Response res = call("POST", "/api/backups", c.body);
        EXPECT_EQ(res.status, 400) << c.body;
        std::string error = json(res)["error"];
        if (c.error.empty()) EXPECT_FALSE(error.empty()) << c.body;
        else EXPECT_EQ(error, c.error) << c.body;
    }
    // The collection route answers only POST.
    EXPECT_EQ(call("GET", "/api/backups").status, 405);
    // A refused request writes no event and does not even create the backups directory.
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(fs::exists(backupDir()));
}

TEST_F(BackupsApi, RemoteSiteWithoutSshIsRefusedWithoutAnEvent) {
    fs::create_directories(t / "empty");
    ScopedEnv path("PATH", (t / "empty").c_str());
    // The site has a Host, so it needs ssh, and PATH points at an empty directory where ssh cannot
    // be found.
    addSite({.Name = "shop", .Root = "/var/www/shop", .Host = "web01"});
    Response res = call("POST", "/api/backups", R"({"site":"shop","scope":"full"})");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json(res)["error"], "missing required programs: ssh");

    // A real set is made so the restore names an existing backup. It is still refused with the
    // same message as the backup, and neither request writes an event.
    std::string set = makeSet("shop-01-02-2025_10-00-00", "shop", "database", {{"database.sql.gz", "x"}}).filename();
    res = call("POST", "/api/restores", R"({"site":"shop","backup":")" + set + R"(","scope":"database","yes":true})");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json(res)["error"], "missing required programs: ssh");
    EXPECT_TRUE(events().empty());
}

TEST_F(BackupsApi, ContentAndDatabaseBackupOfALocalSite) {
    test::FakePrograms fakes(t / "fakes");
    // The fake wp prints a one-table dump for calls matching db export - followed by anything. The
    // site tree holds a config file with a table prefix and one upload.
    fakes.answer("wp", "db export - *", "CREATE TABLE wp_posts (id int);\n");
    test::writeText(t / "site/wp-config.php", "<?php\n$table_prefix = 'wp_';\n");
    test::writeText(t / "site/wp-content/uploads/photo.txt", "an upload");
    addSite({.Name = "shop", .Root = (t / "site").string()});

    // The scope arrives with spaces and mixed case, and the saved manifest shows it normalised to
    // content-db.
    Response res = call("POST", "/api/backups", R"({"site":"shop","scope":" Content+DB "})");
    ASSERT_EQ(res.status, 200) << res.body;
    Json j = json(res);
    std::string path = j["path"];
    // The set is created directly in the backups directory, and its folder name parses back to the
    // site.
    EXPECT_EQ(dirName(path), backupDir().string());
    EXPECT_EQ(siteOfBackup(baseName(path)), "shop");
    auto m = backup::ReadManifest(path);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->scope, "content-db");
    // verifyManifestFiles checks the set on disk against its manifest for that scope.
    EXPECT_TRUE(backup::verifyManifestFiles(path, "content-db", *m));
    // The one log holds the step lines of the whole operation.
    std::string text = j["log"];
    EXPECT_NE(text.find("→ Preparing backup in " + path + "..."), std::string::npos) << text;
    EXPECT_NE(text.find("✓ Manifest written"), std::string::npos) << text;

    // There is exactly one event, from the user. Its message uses the scope's display word and the
    // set's bare name.
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Site, "shop");
    EXPECT_EQ(e[0].Kind, "backup");
    EXPECT_EQ(e[0].Message, "Content + DB backup saved to " + baseName(path));
    EXPECT_TRUE(e[0].OK);
    EXPECT_EQ(e[0].Source, "user");
}

TEST_F(BackupsApi, FailedBackupAnswersWithTheWholeLogAndIsRecorded) {
    test::FakePrograms fakes(t / "fakes");
    // The fake wp fails any db export with exit status 1 and a connection error on stderr.
    fakes.answer("wp", "db export *", "", "Error: Error establishing a database connection.\n", 1);
    // tar and its gzip, the fake wp, and no php for the database fallback.
    fs::create_directories(t / "bin");
    // Real tar and gzip are linked into a private bin, so file archiving succeeds before the
    // database step fails.
    for (const char* program : {"tar", "gzip"}) {
        auto found = lookPath(program);
        ASSERT_TRUE(found) << program;
        fs::create_symlink(*found, t / "bin" / program);
    }
    // PATH holds only the fakes and that private bin, so no other program can be found, php
    // included.
    ScopedEnv path("PATH", (test::fakesDir() + ":" + (t / "bin").string()).c_str());
    test::writeText(t / "site/wp-config.php", "<?php\n$table_prefix = 'wp_';\n");
    test::writeText(t / "site/wp-content/uploads/photo.txt", "an upload");
    addSite({.Name = "shop", .Root = (t / "site").string()});

    Response res = call("POST", "/api/backups", R"({"site":"shop","scope":"content-db"})");
    ASSERT_EQ(res.status, 500) << res.body;
    Json j = json(res);
    std::string error = j["error"], details = j["details"];
    // rfind(prefix, 0) == 0 is a starts-with test. The error must begin with the WP-CLI step, and
    // the details must begin with that error on its own line.
    EXPECT_EQ(error.rfind("export database with WP-CLI: ", 0), 0u) << error;
    EXPECT_EQ(details.rfind(error + "\n", 0), 0u) << details;
    // The error, then the log of everything that ran before it.
    for (const char* step : {"\n→ Preparing backup in ", "\n✓ Files archived\n", "\n→ Exporting database with WP-CLI...\n"})
        EXPECT_NE(details.find(step), std::string::npos) << step << "\n" << details;
    // The failed attempt leaves nothing in the backups directory.
    EXPECT_TRUE(fs::is_empty(backupDir()));

    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Site, "shop");
    EXPECT_EQ(e[0].Kind, "backup");
    // The failure is still recorded, with OK false and the same error text.
    EXPECT_EQ(e[0].Message, "Backup failed: " + error);
    EXPECT_FALSE(e[0].OK);
}

TEST_F(BackupsApi, RestoreNeedsConfirmationBeforeAnythingElse) {
    // Without a literal true in yes, every body gets the same refusal, even when site, backup and
    // scope are also invalid. This shows the confirmation is checked first.
    for (const char* body : {R"({"site":"nope","backup":"../x","scope":"bad"})",
                             R"({"site":"nope","yes":false})", "{}"}) {
        Response res = call("POST", "/api/restores", body);
        EXPECT_EQ(res.status, 400) << body;
        EXPECT_EQ(json(res)["error"], "restore requires confirmation") << body;
    }
    // A confirmation of the wrong type is a bad body, not a missing confirmation.
    Response res = call("POST", "/api/restores", R"({"site":"nope","yes":"true"})");
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(json(res)["error"], "restore requires confirmation");
    EXPECT_EQ(call("GET", "/api/restores").status, 405);
    EXPECT_TRUE(events().empty());
}

TEST_F(BackupsApi, RestoreValidatesSiteScopeAndSet) {
    addSite({.Name = "shop", .Root = (t / "site").string()});
    makeSet("shop-01-02-2025_10-00-00", "shop", "database", {{"database.sql.gz", "x"}});
    // A folder with no manifest, used to reach the read-manifest failure.
    fs::create_directories(backupDir() / "loose");
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {R"({"yes":true,"site":"blog","backup":"shop-01-02-2025_10-00-00","scope":"database"})",
         "unknown site \"blog\""},
        {R"({"yes":true,"site":"shop","backup":"shop-01-02-2025_10-00-00"})",
         "scope must be content, database, full, or content-db"},
        {R"({"yes":true,"site":"shop","backup":"../shop-01-02-2025_10-00-00","scope":"database"})", "invalid backup"},
        {R"({"yes":true,"site":"shop","backup":"loose","scope":"database"})", "read manifest: "},
    };
    // Errors are compared by prefix, so the read-manifest case matches whatever reason follows.
    // All four cases answer 400 and record nothing.
    for (const auto& c : cases) {
        Response res = call("POST", "/api/restores", c.body);
        EXPECT_EQ(res.status, 400) << c.body;
        std::string error = json(res)["error"];
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.body << ": " << error;
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(BackupsApi, RestoreOfAnotherSitesSetFailsAndIsRecorded) {
    test::FakePrograms fakes(t / "fakes");
    addSite({.Name = "shop", .Root = (t / "site").string()});
    const std::string set = "blog-01-02-2025_10-00-00";
    makeSet(set, "blog", "database", {{"database.sql.gz", "x"}});
    // The set belongs to blog but is restored onto shop. The request passes validation and fails
    // as an operation: 500, the error at the head of the details, one event under the target site,
    // and no program called.
    Response res = call("POST", "/api/restores",
                        R"({"yes":true,"site":"shop","backup":")" + set + R"(","scope":"database"})");
    ASSERT_EQ(res.status, 500) << res.body;
    Json j = json(res);
    EXPECT_EQ(j["error"], "backup was created for site \"blog\", not \"shop\"");
    std::string details = j["details"];
    EXPECT_EQ(details.rfind("backup was created for site \"blog\", not \"shop\"", 0), 0u) << details;
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Site, "shop");
    EXPECT_EQ(e[0].Kind, "restore");
    EXPECT_EQ(e[0].Message, "Restore of " + set + " failed: backup was created for site \"blog\", not \"shop\"");
    EXPECT_FALSE(e[0].OK);
    EXPECT_TRUE(fakes.calls().empty());
}

TEST_F(BackupsApi, BackupItemRoutes) {
    const std::string set = "shop-01-02-2025_10-00-00";
    makeSet(set, "shop", "database", {{"database.sql.gz", "x"}});
    // An empty or slash-only set name matches no route, so it gets the plain-text 404 instead of a
    // JSON error.
    for (const char* target : {"/api/backups/", "/api/backups//"}) {
        Response res = call("DELETE", target);
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_EQ(res.body, "404 page not found\n") << target;
        EXPECT_EQ(res.headers["Content-Type"].rfind("text/plain", 0), 0u) << target;
    }
    // Each target names a set but uses a wrong method or an unknown trailing part. Each gets a
    // JSON 405, and the set and log stay untouched.
    const std::pair<const char*, std::string> notAllowed[] = {
        {"DELETE", "/api/backups/" + set + "/files"},
        {"DELETE", "/api/backups/" + set + "/undelete"},
        {"GET", "/api/backups/" + set},
        {"POST", "/api/backups/" + set},
        {"POST", "/api/backups/" + set + "/undelete/more"},
        {"GET", "/api/backups/" + set + "/undelete"},
    };
    for (const auto& [method, target] : notAllowed) {
        Response res = call(method, target);
        EXPECT_EQ(res.status, 405) << method << " " << target;
        EXPECT_EQ(json(res)["error"], "method not allowed") << method << " " << target;
    }
    EXPECT_TRUE(fs::exists(backupDir() / set / "manifest.json"));
    EXPECT_TRUE(events().empty());
}

TEST_F(BackupsApi, DeleteRefusesNamesThatAreNotSets) {
    makeSet("shop-01-02-2025_10-00-00", "shop", "database", {{"database.sql.gz", "x"}});
    fs::create_directories(backupDir() / "loose");
    // A set name with no folder fails while reading its manifest; only the prefix is fixed, and
    // the reason after it varies.
    EXPECT_EQ(json(call("DELETE", "/api/backups/nothing"))["error"].get<std::string>().rfind("read manifest: ", 0), 0u);
    // A folder without a manifest is refused with 400, and so is the dot name.
    EXPECT_EQ(call("DELETE", "/api/backups/loose").status, 400);
    EXPECT_EQ(call("DELETE", "/api/backups/.").status, 400);
    EXPECT_EQ(json(call("DELETE", "/api/backups/.."))["error"], "invalid backup");
    // A set whose name is already taken in the trash stays where it is.
    makeSet("shop-01-02-2025_10-00-00", "shop", "database", {{"database.sql.gz", "x"}});
    // The first delete moves the copy holding x into the trash. The copy holding y, made later
    // under the same name, cannot be renamed onto it, so that delete answers 500 and each copy
    // keeps its contents.
    ASSERT_EQ(call("DELETE", "/api/backups/shop-01-02-2025_10-00-00").status, 200);
    makeSet("shop-01-02-2025_10-00-00", "shop", "database", {{"database.sql.gz", "y"}});
    Response res = call("DELETE", "/api/backups/shop-01-02-2025_10-00-00");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json(res)["error"].get<std::string>().rfind("rename ", 0), 0u) << res.body;
    EXPECT_EQ(test::readText(backupDir() / "shop-01-02-2025_10-00-00/database.sql.gz"), "y");
    EXPECT_EQ(test::readText(trashDir() / "shop-01-02-2025_10-00-00/database.sql.gz"), "x");
}

TEST_F(BackupsApi, SafeBackupDirAcceptsOnlyBareNames) {
    makeSet("shop-01-02-2025_10-00-00", "shop", "database", {{"database.sql.gz", "x"}});
    // Each name that contains a slash, is a dot entry, or is empty after trimming gets the same
    // refusal.
    for (const char* bad : {"../x", "a/b", ".", "", "/", "..", "  "}) {
        auto got = server->safeBackupDir(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().text(), "invalid backup") << bad;
    }
    // Surrounding spaces are trimmed, and the answer is the full path under the backups directory.
    auto ok = server->safeBackupDir("  shop-01-02-2025_10-00-00 ");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, (backupDir() / "shop-01-02-2025_10-00-00").string());
}

TEST_F(BackupsApi, DeleteThenUndelete) {
    const std::string set = "shop-01-02-2025_10-00-00";
    fs::path dir = makeSet(set, "shop", "database", {{"database.sql.gz", "dump"}});
    ageBy(dir, 72h);  // made three days ago

    Response res = call("DELETE", "/api/backups/" + set);
    ASSERT_EQ(res.status, 200) << res.body;
    // Delete answers removed with the set name, and the folder moves from the backups directory to
    // the trash.
    EXPECT_EQ(json(res), (Json{{"status", "removed"}, {"backup", set}}));
    EXPECT_FALSE(fs::exists(dir));
    ASSERT_TRUE(fs::exists(trashDir() / set / "manifest.json"));
    // The trash directory must carry owner-only permissions (0700); masking with all keeps just
    // the permission bits.
    EXPECT_EQ(fs::status(trashDir()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The set is gone from the state answer.
    EXPECT_EQ(json(call("GET", "/api/state"))["backups"], Json::array());

    // Undelete answers restored and moves the same folder back with its contents intact.
    res = call("POST", "/api/backups/" + set + "/undelete");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json(res), (Json{{"status", "restored"}, {"backup", set}}));
    EXPECT_EQ(test::readText(dir / "database.sql.gz"), "dump");
    EXPECT_FALSE(fs::exists(trashDir() / set));
    EXPECT_EQ(json(call("GET", "/api/state"))["backups"][0]["name"], set);

    auto e = events();
    // Newest first: the undelete is at index 0 and the delete at 1. Both are user backup events
    // for shop.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].Message, "Backup " + set + " deleted");
    EXPECT_EQ(e[0].Message, "Backup " + set + " restored from the trash");
    for (const auto& ev : e) {
        EXPECT_EQ(ev.Site, "shop");
        EXPECT_EQ(ev.Kind, "backup");
        EXPECT_TRUE(ev.OK);
        EXPECT_EQ(ev.Source, "user");
    }
}

TEST_F(BackupsApi, TrashedSetOutlivesThePurgeForADay) {
    const std::string set = "shop-01-02-2025_10-00-00";
    fs::path dir = makeSet(set, "shop", "database", {{"database.sql.gz", "dump"}});
    ageBy(dir, 72h);
    // Taken before the delete, so the trashed set's time can be compared with it.
    const int64_t before = Time::now().unixSeconds();
    ASSERT_EQ(call("DELETE", "/api/backups/" + set).status, 200);
    server.reset();  // waits for the purge the deletion started
    ASSERT_TRUE(fs::exists(trashDir() / set / "manifest.json"));
    // The set was aged 72h, beyond the 24-hour purge, yet it survives the purge the delete
    // started. Moving it to the trash left it with a modification time no older than before.
    EXPECT_GE(mtimeOf(trashDir() / set), before);

    // A day later the next purge takes it, and it cannot be taken back.
    ageBy(trashDir() / set, 24h + 1s);
    // The stamp is now 24h+1s old, one second past the limit, so the purge removes the set and the
    // trash is left empty.
    purgeTrash(backupDir().string(), std::chrono::hours(24));
    EXPECT_TRUE(fs::is_empty(trashDir()));
    // A fresh server on the same store and log replaces the destroyed one; call() reaches it
    // through the fixture's pointer.
    server = std::make_unique<Server>(store, log);
    Response res = call("POST", "/api/backups/" + set + "/undelete");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(json(res)["error"], "that backup is no longer in the trash");
}

TEST_F(BackupsApi, UndeleteRefusals) {
    // A trashed folder without a manifest is answered like a missing one: 404 with the same
    // message.
    fs::create_directories(trashDir() / "broken");
    const std::pair<std::string, std::string> cases[] = {
        {"/api/backups/nothing/undelete", "that backup is no longer in the trash"},
        {"/api/backups/broken/undelete", "that backup is no longer in the trash"},
    };
    for (const auto& [target, error] : cases) {
        Response res = call("POST", target);
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_EQ(json(res)["error"], error) << target;
    }
    // ".." would name the backup folder itself.
    Response res = call("POST", "/api/backups/../undelete");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json(res)["error"], "invalid backup");

    // A set of that name made again meanwhile is not overwritten.
    const std::string set = "shop-01-02-2025_10-00-00";
    makeSet(set, "shop", "database", {{"database.sql.gz", "old"}});
    ASSERT_EQ(call("DELETE", "/api/backups/" + set).status, 200);
    makeSet(set, "shop", "database", {{"database.sql.gz", "new"}});
    // The undelete answers 500 and neither copy moves: the new set keeps new, and the trashed set
    // keeps old.
    res = call("POST", "/api/backups/" + set + "/undelete");
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_EQ(test::readText(backupDir() / set / "database.sql.gz"), "new");
    EXPECT_EQ(test::readText(trashDir() / set / "database.sql.gz"), "old");
}

TEST_F(BackupsApi, RevealOpensTheBackupFolderOrASet) {
    test::FakePrograms fakes(t / "fakes");
    const std::string set = "shop-01-02-2025_10-00-00";
    fs::path dir = makeSet(set, "shop", "database", {{"database.sql.gz", "x"}});

    // An empty object opens the backups directory itself, and naming a set opens that set's
    // folder. Each answer echoes the path it opened.
    Response res = call("POST", "/api/reveal", "{}");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json(res), (Json{{"opened", backupDir().string()}}));
    res = call("POST", "/api/reveal", R"({"backup":")" + set + R"("})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json(res), (Json{{"opened", dir.string()}}));

    // Exactly one program call per request, each with the folder as its only argument.
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].program, kFileManager);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{backupDir().string()}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{dir.string()}));
}

TEST_F(BackupsApi, RevealFailures) {
    test::FakePrograms fakes(t / "fakes");
    makeSet("shop-01-02-2025_10-00-00", "shop", "database", {{"database.sql.gz", "x"}});

    struct Case {
        std::string body;
        int status;
        std::string error;  // empty: any decoder message
    };
    const Case cases[] = {
        {R"({"backup":")" + std::string(5000, 'a') + R"("})", 400, "http: request body too large"},
        {R"({"backup":"../etc"})", 400, "invalid backup"},
        {R"({"backup":"nothing"})", 400, "read manifest: "},
        {R"({"backup":7})", 400, ""},
        {"", 400, ""},
    };
    // Every case answers 400 with a JSON error, compared by prefix when one is given. The
    // oversized body fails with the reader's size error, a set with no folder fails on its
    // manifest, and the file manager is never launched.
    for (const auto& c : cases) {
        Response res = call("POST", "/api/reveal", c.body);
        EXPECT_EQ(res.status, c.status) << c.body.substr(0, 40);
        std::string error = json(res)["error"];
        if (c.error.empty()) EXPECT_FALSE(error.empty());
        else EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
    EXPECT_TRUE(fakes.calls().empty());
    // A body right at the limit is still read.
    std::string padded = R"({"backup":"shop-01-02-2025_10-00-00"})";
    // The JSON is padded with spaces to exactly 4096 bytes, so a body of that size is still
    // admitted.
    padded += std::string(4096 - padded.size(), ' ');
    EXPECT_EQ(call("POST", "/api/reveal", padded).status, 200);

    // The file manager now exits with 4 and writes to stderr. The answer is a fixed 500 text that
    // does not carry that stderr.
    fakes.answer(kFileManager, "*", "", "gio: Operation not supported\n", 4);
    Response res = call("POST", "/api/reveal", "{}");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json(res)["error"], "the folder could not be opened");
    EXPECT_EQ(call("GET", "/api/reveal").status, 405);
}

}  // namespace

TEST_F(BackupsApi, StoppingTheServerEndsARunningBackupAndItsPrograms) {
    // A wp whose export never ends; it tells its pid and waits.
    const fs::path bin = t / "slow-bin";
    const fs::path pidFile = t / "wp.pid";
    // The script writes its pid under a temporary name and then renames the file, so the polling
    // loop never reads a half-written number. exec keeps that pid for the sleep.
    test::writeText(bin / "wp", "#!/bin/sh\necho $$ > " + pidFile.string() + ".tmp\nmv " + pidFile.string() +
                                    ".tmp " + pidFile.string() + "\nexec sleep 600\n");
    fs::permissions(bin / "wp", fs::perms::owner_all);
    // The slow wp comes first on PATH, ahead of the system directories.
    ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    test::writeText(t / "site/wp-config.php", "<?php\n$table_prefix = 'wp_';\n");
    addSite({.Name = "shop", .Root = (t / "site").string()});

    Response res;
    // The request runs on its own thread because it blocks until the operation ends.
    std::thread request([&] { res = call("POST", "/api/backups", R"({"site":"shop","scope":"database"})"); });
    // Polls up to 3000 times at 10ms, about 30 seconds, for the export to start.
    for (int i = 0; i < 3000 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(pidFile));
    const pid_t pid = std::stoi(test::readText(pidFile));
    // Cancelling while the export sleeps should end the request; join then waits for its answer.
    server->cancelOperations();
    request.join();
    // A zero-length wait returning true shows no operation is still running once the request has
    // returned.
    EXPECT_TRUE(server->waitForOperations(0ms));

    ASSERT_EQ(res.status, 500) << res.body;
    // The cancellation reason appears in the details of the 500.
    EXPECT_NE(json(res)["details"].get<std::string>().find("context canceled"), std::string::npos) << res.body;
    // Signal 0 only probes the pid, so a nonzero result means the sleeping export has ended.
    EXPECT_NE(::kill(pid, 0), 0) << "the export is still running";
    // No partial set remains, and a single failed event is recorded.
    EXPECT_TRUE(fs::is_empty(backupDir()));
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_FALSE(e[0].OK);
}

TEST_F(BackupsApi, VerifyAnswersPerFileAndRecordsAVerifyEvent) {
    // The first set holds a real gzip of a short dump; the second holds a .gz file whose bytes are
    // not gzip.
    makeSet("shop-01-02-2025_10-00-00", "shop", "database",
            {{"database.sql.gz", gzipCompress("CREATE TABLE t (id int);\n-- Dump completed on 2025-02-01 10:00:00\n")}});
    makeSet("shop-02-02-2025_10-00-00", "shop", "database", {{"database.sql.gz", "not gzip at all"}});

    Response good = call("POST", "/api/backups/shop-01-02-2025_10-00-00/verify");
    ASSERT_EQ(good.status, 200) << good.body;
    // The answer is compared as serialised text, so key order and the empty problem string are
    // part of the expectation.
    EXPECT_EQ(json(good).dump(), R"({"ok":true,"files":[{"name":"database.sql.gz","ok":true,"problem":""}]})");

    // A damaged set is an answer, not an error.
    Response bad = call("POST", "/api/backups/shop-02-02-2025_10-00-00/verify");
    ASSERT_EQ(bad.status, 200) << bad.body;
    Json j = json(bad);
    EXPECT_EQ(j["ok"], false);
    ASSERT_EQ(j["files"].size(), 1u);
    EXPECT_EQ(j["files"][0]["ok"], false);
    // The problem text starts with the gzip reader's prefix.
    EXPECT_EQ(j["files"][0]["problem"].get<std::string>().rfind("gzip: ", 0), 0u) << bad.body;

    auto e = events();  // newest first
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].Kind, "verify");
    EXPECT_EQ(e[1].Site, "shop");
    // The good set's message counts its intact files. The bad set's message names the failing file
    // and its gzip problem.
    EXPECT_EQ(e[1].Message, "Backup shop-01-02-2025_10-00-00 verified: 1 file(s) intact");
    EXPECT_TRUE(e[1].OK);
    EXPECT_EQ(e[0].Kind, "verify");
    EXPECT_EQ(e[0].Message.rfind("Backup shop-02-02-2025_10-00-00 failed verification: database.sql.gz: gzip: ", 0),
              0u)
        << e[0].Message;
    EXPECT_FALSE(e[0].OK);

    // A set with no folder gets 400 and GET gets 405. Neither adds an event, so the count stays at
    // two.
    EXPECT_EQ(call("POST", "/api/backups/nothing-01-02-2025_10-00-00/verify").status, 400);
    EXPECT_EQ(call("GET", "/api/backups/shop-01-02-2025_10-00-00/verify").status, 405);
    EXPECT_EQ(events().size(), 2u);
}
