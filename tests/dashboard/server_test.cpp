/*
 * Drives the dashboard Server through test::call, covering the state endpoint, routing, embedded
 * assets, error shaping and the helpers for backup folders, sites and home expansion. The
 * Dashboard fixture points HOME and VANTOR_BACKUPS at folders inside a temporary directory, so
 * every Server built in a test reads its backup sets from there. call builds a new Server and
 * Store for each request. Tests that need to watch state change across requests keep one Server
 * and use callOn instead. A backup set is a folder holding a manifest.json written by writeSet,
 * usually from the manifest template.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "core/crypto.hpp"
#include "core/embedded.hpp"
#include "core/json.hpp"
#include "dashboard/server.hpp"
#include "support/api.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::dashboard;
using sitewarden::test::ScopedEnv;
using sitewarden::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Members are initialised in declaration order: t first, then the path strings, then the ScopedEnv
// guards that take c_str() of those strings. The strings must therefore stay declared above the
// guards.
struct Dashboard : ::testing::Test {
    TempDir t;
    std::string backups = (t / "Backups").string();
    std::string home = (t / "home").string();
    ScopedEnv homeEnv{"HOME", home.c_str()};
    ScopedEnv backupsEnv{"VANTOR_BACKUPS", backups.c_str()};
    // The cfg folder is not created here. Some tests write the file with writeText; others depend
    // on a missing file reading as an empty config, as StateWithNothingOnDisk shows.
    std::string configPath = (t / "cfg/config.json").string();

    // A fresh Server per call means nothing held in a Server can carry from one request to the
    // next. The Store::New result is dereferenced without a check.
    Response call(const std::string& method, const std::string& target, const std::string& body = "") {
        Server server(*config::Store::New(configPath));
        return callOn(server, method, target, body);
    }
    static Response callOn(Server& server, const std::string& method, const std::string& target,
                           const std::string& body = "") {
        return test::call(server, method, target, body);
    }
    // The content-type check is a non-fatal expectation. On a parse failure the body is logged and
    // an empty Json is returned, so the caller's comparisons fail instead of crashing.
    static Json json(const Response& res) {
        EXPECT_EQ(res.headers.at("Content-Type"), "application/json");
        auto j = decodeAll(res.body);
        EXPECT_TRUE(j) << res.body;
        return j ? *j : Json();
    }
    void writeSet(const std::string& name, const std::string& manifest) {
        test::writeText(fs::path(backups) / name / "manifest.json", manifest);
    }
    // Builds a version-1 manifest with one file entry. The source is derived from the site:
    // manifest("shop", T) gives "source":"/srv/shop" and scope "full" unless another scope is
    // passed.
    static std::string manifest(const std::string& site, const std::string& createdAt,
                                const std::string& scope = "full") {
        return R"({"version":1,"site":")" + site + R"(","scope":")" + scope +
               R"(","source":"/srv/)" + site + R"(","created_at":")" + createdAt +
               R"(","table_prefix":"wp_","files":[{"name":"database.sql.gz","sha256":"ab","bytes":3}]})";
    }
};

}  // namespace

TEST_F(Dashboard, Ping) {
    Response res = call("GET", "/api/ping");
    EXPECT_EQ(res.status, 200);
    // The body is compared byte for byte, including the trailing newline the server appends to
    // JSON.
    EXPECT_EQ(res.body, "{\"app\":\"vantor-dashboard\"}\n");
    Response post = call("POST", "/api/ping");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(json(post), (Json{{"error", "method not allowed"}, {"details", "method not allowed"}}));
}

// With no config file and no Backups folder the request still succeeds. Both arrays are empty and
// the two resolved folders are echoed back.
TEST_F(Dashboard, StateWithNothingOnDisk) {
    Response res = call("GET", "/api/state");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "{\"sites\":[],\"backups\":[],\"backup_dir\":\"" + backups + "\",\"home_dir\":\"" + home +
                            "\"}\n");
    EXPECT_EQ(call("POST", "/api/state").status, 405);
}

// The config lists zed before alpha, yet the response sorts the sites by name. The last_run string
// keeps its original offset rather than being normalised.
TEST_F(Dashboard, StateListsSitesAndValidSetsNewestFirst) {
    test::writeText(configPath, R"({"version":1,"sites":{
        "zed":{"name":"zed","root":"/srv/zed","schedule":{"last_run":"0001-01-01T00:00:00Z"}},
        "alpha":{"name":"alpha","root":"/srv/alpha","host":"web01","schedule":{"every":"daily","last_run":"2026-01-01T03:00:00+01:00"}}}})");
    writeSet("shop-b", manifest("shop", "2026-01-02T10:00:00Z"));
    writeSet("shop-a", manifest("shop", "2026-01-02T10:00:00Z"));  // same time: folder order kept
    writeSet("shop-new", manifest("shop", "2026-02-01T00:00:00.5Z", "content"));
    writeSet("old", manifest("blog", "2025-01-01T00:00:00Z"));
    // None of these is a set.
    writeSet("broken", "{not json");
    // Each of these breaks one manifest rule: a version other than 1, no site, or a scope of
    // files. The empty folder has no manifest at all.
    writeSet("v2", R"({"version":2,"site":"shop","scope":"full"})");
    writeSet("nosite", R"({"version":1,"scope":"full"})");
    writeSet("badscope", R"({"version":1,"site":"x","scope":"files"})");
    fs::create_directories(fs::path(backups) / "empty-folder");
    // A set under .trash and a loose file at the top level are both skipped, even though their
    // manifests are valid and newer than any listed set.
    writeSet(".trash/shop-gone", manifest("shop", "2026-03-01T00:00:00Z"));
    test::writeText(fs::path(backups) / "loose-file.json", manifest("shop", "2026-03-01T00:00:00Z"));

    Response res = call("GET", "/api/state");
    ASSERT_EQ(res.status, 200) << res.body;
    Json j = json(res);
    ASSERT_EQ(j["sites"].size(), 2u);
    EXPECT_EQ(j["sites"][0]["name"], "alpha");
    EXPECT_EQ(j["sites"][0]["schedule"]["last_run"], "2026-01-01T03:00:00+01:00");
    EXPECT_EQ(j["sites"][1]["name"], "zed");
    std::vector<std::string> names;
    for (const auto& b : j["backups"]) names.push_back(b["name"]);
    // Sets are ordered newest created_at first, so the fractional-second time puts shop-new ahead.
    // The two equal times fall back to folder order, which places shop-a before shop-b. Invalid
    // sets are absent.
    EXPECT_EQ(names, (std::vector<std::string>{"shop-new", "shop-a", "shop-b", "old"}));
    const Json& first = j["backups"][0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    // Key order is part of the contract. The test walks the object in iteration order and expects
    // offsite last, although the manifest carries no offsite field.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "site", "scope", "source", "table_prefix",
                                              "created_at", "files", "offsite"}));
    // path is the backups folder joined with the set's folder name.
    EXPECT_EQ(first["path"], backups + "/shop-new");
    EXPECT_EQ(first["created_at"], "2026-02-01T00:00:00.5Z");
    EXPECT_EQ(first["files"][0], (Json{{"name", "database.sql.gz"}, {"sha256", "ab"}, {"bytes", 3}}));
}

TEST_F(Dashboard, StateSeesSetsChangeBetweenRequests) {
    // One Server serves every request here, so the listing must be reread from disk each time and
    // not kept from the first call.
    Server server(*config::Store::New(configPath));
    auto names = [&] {
        std::vector<std::string> out;
        Json j = json(callOn(server, "GET", "/api/state"));
        for (const auto& b : j["backups"]) out.push_back(b["name"].get<std::string>() + ":" + b["site"].get<std::string>());
        return out;
    };
    writeSet("a", manifest("shop", "2026-01-01T00:00:00Z"));
    writeSet("b", manifest("shop", "2026-01-02T00:00:00Z"));
    EXPECT_EQ(names(), (std::vector<std::string>{"b:shop", "a:shop"}));
    // Rewritten the way the program writes files: a new file renamed into place.
    test::writeText(fs::path(backups) / "a/manifest.json.tmp", manifest("blog", "2026-01-03T00:00:00Z"));
    fs::rename(fs::path(backups) / "a/manifest.json.tmp", fs::path(backups) / "a/manifest.json");
    fs::remove_all(fs::path(backups) / "b");
    writeSet("c", "{broken");
    // After the rename, a names blog, b is gone and c's broken manifest is dropped.
    EXPECT_EQ(names(), (std::vector<std::string>{"a:blog"}));
    // Rewritten in place, same size.
    test::writeText(fs::path(backups) / "a/manifest.json", manifest("bloh", "2026-01-03T00:00:00Z"));
    writeSet("c", manifest("shop", "2026-01-04T00:00:00Z"));
    // bloh has the same length as blog, so the change must be noticed without any size difference.
    // c now parses and is the newest set.
    EXPECT_EQ(names(), (std::vector<std::string>{"c:shop", "a:bloh"}));
}

// The folder name and the site each hold a byte that is not valid UTF-8. The response still
// parses, with that byte replaced by the three-byte encoding of U+FFFD.
TEST_F(Dashboard, StateSurvivesBytesThatAreNotUtf8) {
    writeSet("caf\xe9-set", manifest("caf\xe9", "2026-01-01T00:00:00Z"));
    Response res = call("GET", "/api/state");
    ASSERT_EQ(res.status, 200) << res.body;
    Json j = json(res);
    ASSERT_EQ(j["backups"].size(), 1u);
    EXPECT_EQ(j["backups"][0]["name"], "caf\xEF\xBF\xBD-set");
    EXPECT_EQ(j["backups"][0]["site"], "caf\xEF\xBF\xBD");
}

// A config that fails to parse gives 500, with an error starting "parse config: ". After that, a
// regular file standing where the backups folder should be gives 500, with the path named in the
// error.
TEST_F(Dashboard, StateFailsWith500OnUnreadableStoreOrBackupFolder) {
    test::writeText(configPath, "{broken");
    Response res = call("GET", "/api/state");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json(res)["error"].get<std::string>().rfind("parse config: ", 0), 0u);

    fs::remove(configPath);
    test::writeText(backups, "a file where the folder should be");
    res = call("GET", "/api/state");
    EXPECT_EQ(res.status, 500);
    EXPECT_NE(json(res)["error"].get<std::string>().find(backups), std::string::npos);
}

// Rows marked plain404 expect the plain-text not-found body; the others expect a JSON 405. Empty,
// extra or unknown path segments are 404. A known route with a method it does not take is 405, and
// that includes a site path with no action.
TEST_F(Dashboard, Routing) {
    struct Case { std::string method, path; int status; bool plain404; };
    const Case cases[] = {
        {"GET", "/nope", 404, true},
        {"GET", "/api/nope", 404, true},
        {"GET", "/api/sites/", 404, true},
        {"GET", "/api/sites//", 404, true},
        {"GET", "/api/sites/shop/unknown", 404, true},
        {"GET", "/api/sites/shop/info/more/extra", 404, true},
        {"GET", "/api/sites/shop", 405, false},
        {"PUT", "/api/sites/shop/", 405, false},
        {"POST", "/assets/app.js", 405, false},
        {"GET", "/assets/missing.js", 404, true},
    };
    for (const auto& c : cases) {
        Response res = call(c.method, c.path);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
        if (c.plain404) EXPECT_EQ(res.body, "404 page not found\n") << c.path;
        else EXPECT_EQ(json(res)["error"], "method not allowed");
    }
}

// The asset version tag is the first 10 hex digits of one SHA-256 over the four embedded files,
// fed in this order. Changing any of those files, or the order, changes the tag that the index
// page links with.
TEST_F(Dashboard, IndexPageAndAssets) {
    std::string tag;
    {
        Sha256 h;
        for (const char* n : {"app.css", "app.js", "icons.woff2", "outfit.woff2"}) h.update(*embedded::find(n));
        tag = h.hexDigest().substr(0, 10);
    }
    // The index page answers 200 to any method, not only GET.
    for (const char* method : {"GET", "POST", "DELETE"}) {
        Response res = call(method, "/");
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.headers.at("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(res.headers.at("Cache-Control"), "no-store");
        EXPECT_NE(res.body.find("/assets/app.css?v=" + tag), std::string::npos);
        EXPECT_NE(res.body.find("/assets/app.js?v=" + tag), std::string::npos);
    }
    const std::pair<const char*, const char*> types[] = {
        {"/assets/mark.svg", "image/svg+xml"},
        {"/assets/app.css", "text/css; charset=utf-8"},
        {"/assets/app.js", "text/javascript; charset=utf-8"},
        {"/assets/icons.woff2", "font/woff2"},
        {"/assets/outfit.woff2", "font/woff2"},
        {"/assets/outfit-ext.woff2", "font/woff2"},
    };
    for (auto [path, type] : types) {
        Response get = call("GET", path);
        ASSERT_EQ(get.status, 200) << path;
        EXPECT_EQ(get.headers.at("Content-Type"), type);
        EXPECT_EQ(get.headers.at("Cache-Control"), "no-store");
        EXPECT_FALSE(get.body.empty());
        // HEAD gets the same status and Content-Type as GET but an empty body.
        Response head = call("HEAD", path);
        EXPECT_EQ(head.status, 200);
        EXPECT_TRUE(head.body.empty());
        EXPECT_EQ(head.headers.at("Content-Type"), type);
    }
    // The served font starts with the WOFF2 signature, so the raw embedded bytes are returned
    // unchanged.
    EXPECT_EQ(call("GET", "/assets/outfit.woff2").body.substr(0, 4), "wOF2");
}

// error is the first non-blank line, trimmed; details is the text with leading blank lines and the
// trailing newline removed. For example, "\n\n  first real line  \nmore" gives error "first real
// line" and details "first real line  \nmore". When the text is blank, error falls back to the
// status's reason phrase and details is empty.
TEST(WriteError, Shape) {
    struct Case { std::string text; int status; std::string error, details; };
    const Case cases[] = {
        {"backup failed\nline two\n", 500, "backup failed", "backup failed\nline two"},
        {"\n\n  first real line  \nmore", 500, "first real line", "first real line  \nmore"},
        {"", 500, "Internal Server Error", ""},
        {"  \n ", 400, "Bad Request", ""},
    };
    for (const auto& c : cases) {
        Response res;
        writeError(res, Error(c.text), c.status);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.headers.at("Content-Type"), "application/json");
        auto j = decodeAll(res.body);
        ASSERT_TRUE(j);
        EXPECT_EQ((*j)["error"], c.error) << c.text;
        EXPECT_EQ((*j)["details"], c.details) << c.text;
        EXPECT_EQ(res.body.back(), '\n');
    }
}

// A line of up to 200 characters passes whole. A longer line is cut to 197 characters plus "..."
// for exactly 200, so a 250-character line yields 197 'b's and three dots.
TEST(FirstLine, CutsLongLines) {
    EXPECT_EQ(firstLine("one\ntwo"), "one");
    EXPECT_EQ(firstLine("no newline"), "no newline");
    std::string exact(200, 'a');
    EXPECT_EQ(firstLine(exact), exact);
    std::string longLine(250, 'b');
    std::string cut = firstLine(longLine + "\nrest");
    EXPECT_EQ(cut.size(), 200u);
    EXPECT_EQ(cut, std::string(197, 'b') + "...");
}

TEST_F(Dashboard, SafeBackupDirAndFileNames) {
    writeSet("shop-1", manifest("shop", "2026-01-01T00:00:00Z"));
    Server server(*config::Store::New(configPath));
    // Empty, blank and dot-only names, names containing a slash, and a valid name with a trailing
    // slash are all refused with the same message.
    for (const char* bad : {"../x", "a/b", ".", "", "  ", "/", "..", "shop-1/"}) {
        auto r = server.safeBackupDir(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "invalid backup") << bad;
    }
    // Surrounding spaces are trimmed before lookup. A well-formed name with no manifest on disk
    // fails with a "read manifest: " prefix instead of "invalid backup".
    auto ok = server.safeBackupDir("  shop-1 ");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, backups + "/shop-1");
    auto missing = server.safeBackupDir("shop-2");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text().rfind("read manifest: ", 0), 0u);

    // The listed names are the manifest itself plus each file the manifest names.
    auto names = backupFileNames(*ok);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::set<std::string>{"manifest.json", "database.sql.gz"}));
}

TEST_F(Dashboard, LoadSite) {
    test::writeText(configPath, R"({"sites":{"shop":{"name":"shop","root":"/srv/shop"}}})");
    Server server(*config::Store::New(configPath));
    auto s = server.loadSite("shop");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Root, "/srv/shop");
    // The quote inside the name is escaped in the message, so the unknown name appears as a quoted
    // string.
    auto missing = server.loadSite("sh\"op");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "unknown site \"sh\\\"op\"");
}

// Only "~" and "~/…" expand. "~user" forms and absolute paths pass through unchanged, and with
// HOME unset the tilde is left as it is.
TEST_F(Dashboard, ExpandHome) {
    EXPECT_EQ(expandDashboardHome("~"), home);
    EXPECT_EQ(expandDashboardHome("~/.ssh/id_ed25519"), home + "/.ssh/id_ed25519");
    EXPECT_EQ(expandDashboardHome("~bob/x"), "~bob/x");
    EXPECT_EQ(expandDashboardHome("/abs"), "/abs");
    ScopedEnv noHome("HOME", nullptr);
    EXPECT_EQ(expandDashboardHome("~/x"), "~/x");
}

TEST_F(Dashboard, TrashIsPurgedAtStart) {
    writeSet(".trash/old-set", manifest("shop", "2026-01-01T00:00:00Z"));
    writeSet(".trash/fresh-set", manifest("shop", "2026-01-01T00:00:00Z"));
    std::string old = backups + "/.trash/old-set";
    struct utimbuf times{};
    // The old set is backdated 25 hours while the fresh one keeps the current time. The purge
    // deletes the first and keeps the second, so its age cut-off lies between those two ages.
    times.actime = times.modtime = ::time(nullptr) - 25 * 3600;
    ASSERT_EQ(::utime(old.c_str(), &times), 0);
    {
        Server server(*config::Store::New(configPath));
    }  // the destructor waits for the purge
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(backups + "/.trash/fresh-set/manifest.json"));
}
