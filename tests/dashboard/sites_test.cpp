/*
 * Exercises the dashboard's site registration and removal endpoints by sending requests through
 * test::call to a Server built on a config::Store inside a temporary directory. Each test posts
 * JSON to /api/sites or sends DELETE to /api/sites/<name>. It then checks the HTTP answer and,
 * separately, what the store reads back from disk, so a handler that answers correctly but
 * persists the wrong thing still fails. HOME and the backups variable point inside the temporary
 * directory while a fixture lives. Removal of local Docker sites runs against fake programs whose
 * recorded calls are inspected.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/json.hpp"
#include "dashboard/server.hpp"
#include "support/api.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::dashboard;
using sitewarden::test::ScopedEnv;
using sitewarden::test::TempDir;

namespace {

// Members are initialised in declaration order. The TempDir exists before the ScopedEnv paths and
// the store path are built from it, and server is constructed last from a ready store; moving t
// below any of them would use it unconstructed.
struct SitesApi : ::testing::Test {
    TempDir t;
    ScopedEnv home{"HOME", (t / "home").c_str()};
    ScopedEnv backups{"VANTOR_BACKUPS", (t / "Backups").c_str()};
    config::Store store = *config::Store::New((t / "cfg/config.json").string());
    Server server{store};

    Response call(const std::string& method, const std::string& target, const std::string& body = "") {
        return test::call(server, method, target, body);
    }
    // Decodes the whole body. On failure it records a non-fatal expectation showing the body and
    // returns an empty Json, so later field checks fail rather than crash the test.
    static Json json(const Response& r) {
        auto j = decodeAll(r.body);
        EXPECT_TRUE(j) << r.body;
        return j ? *j : Json();
    }
    // Reloads the config through the store, so assertions see what was persisted rather than what
    // the handler echoed.
    config::Config load() { return *store.Load(); }
};

}  // namespace

// Name, host, user and url are trimmed, and host and user are also lowercased, e.g. "  WebHost01 "
// becomes "webhost01". The unknown field is ignored without an error.
TEST_F(SitesApi, RegistersANormalisedSite) {
    Response res = call("POST", "/api/sites",
                        R"({"name":" shop ","root":"/var/www/shop","host":"  WebHost01 ","user":" Deploy ",)"
                        R"("port":2222,"url":" https://shop.example ","excludes":[" *.log"],"unknown":1})");
    ASSERT_EQ(res.status, 200) << res.body;
    Json j = json(res);
    EXPECT_EQ(j["name"], "shop");
    EXPECT_EQ(j["host"], "webhost01");
    EXPECT_EQ(j["user"], "deploy");
    EXPECT_EQ(j["url"], "https://shop.example");
    EXPECT_EQ(j["excludes"][0], " *.log");  // excludes are taken as sent
    // A new site is echoed with a schedule holding only last_run at the zero timestamp.
    EXPECT_EQ(j["schedule"], (Json{{"last_run", "0001-01-01T00:00:00Z"}}));
    auto cfg = load();
    ASSERT_EQ(cfg.Sites.count("shop"), 1u);
    EXPECT_EQ(cfg.Sites["shop"].Port, 2222);
}

// A root without a host is local and is resolved against the current working directory, with its
// trailing slash dropped: "sites/blog/" becomes cwd + "/sites/blog".
TEST_F(SitesApi, LocalRootsBecomeAbsolute) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    Response res = call("POST", "/api/sites", R"({"name":"local","root":"sites/blog/"})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json(res)["root"], std::string(cwd) + "/sites/blog");
    // A remote root is kept as sent.
    res = call("POST", "/api/sites", R"({"name":"far","root":"www/blog","host":"web01"})");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(json(res)["root"], "www/blog");
}

// Re-sending an identical registration is answered 200 with status already_exists, while any
// differing registration under the same name is a 409 conflict.
TEST_F(SitesApi, SameSiteTwiceAndConflicts) {
    const std::string body = R"({"name":"shop","root":"/srv/shop","host":"web01","excludes":["a","b"]})";
    ASSERT_EQ(call("POST", "/api/sites", body).status, 200);
    // A schedule set meanwhile must survive a repeated registration.
    ASSERT_TRUE(store.Update([](config::Config& c) -> Result<bool> {
        c.Sites["shop"].schedule.Every = "daily";
        return true;
    }));
    Response again = call("POST", "/api/sites", body);
    ASSERT_EQ(again.status, 200);
    Json j = json(again);
    EXPECT_EQ(j["status"], "already_exists");
    // The echoed site carries the default schedule, not the stored daily one, yet the next check
    // shows the stored Every was left alone.
    EXPECT_EQ(j["site"]["schedule"], (Json{{"last_run", "0001-01-01T00:00:00Z"}}));
    EXPECT_EQ(load().Sites["shop"].schedule.Every, "daily");

    // Each variant differs in one way: another root, the same excludes in another order, or no
    // excludes at all. Order of excludes therefore counts in the comparison.
    for (const char* other : {R"({"name":"shop","root":"/srv/other","host":"web01","excludes":["a","b"]})",
                              R"({"name":"shop","root":"/srv/shop","host":"web01","excludes":["b","a"]})",
                              R"({"name":"shop","root":"/srv/shop","host":"web01"})"}) {
        Response res = call("POST", "/api/sites", other);
        EXPECT_EQ(res.status, 409) << other;
        EXPECT_EQ(json(res)["error"], "site \"shop\" already exists");
    }
}

// Every case must be refused with 400, and the final check proves none of them wrote a site.
TEST_F(SitesApi, RefusesBadInputAndStoresNothing) {
    struct Case { std::string body; std::string error; };
    const Case cases[] = {
        {R"({"name":"shop","root":"/srv","host":"-oProxyCommand=evil"})", "SSH host contains unsupported characters"},
        {R"({"name":"shop","root":"/srv","host":"h","user":"a;touch /tmp/x"})",
         "SSH user contains unsupported characters"},
        {R"({"name":"My Site","root":"/srv"})", "site name may contain lowercase letters, numbers, '-' and '_' only"},
        {R"({"name":"café","root":"/srv"})", "site name may contain lowercase letters, numbers, '-' and '_' only"},
        {R"({"name":"shop","root":"/srv","host":"h","port":65536})", "SSH port must be between 1 and 65535"},
        {R"({"name":"shop","root":"  "})", "WordPress root is required"},
        {R"({"name":"shop","root":"","host":"h"})", "WordPress root is required"},
        {R"({"name":"shop","root":"/srv","user":"bob"})", "--user/--port/--identity require --host"},
        {R"({"name":"shop","root":"/srv","port":"22","host":"h"})", ""},
        {R"({"name":["shop"]})", ""},
        {"", ""},
        {"[1,2]", ""},
        {"{", ""},
    };
    for (const auto& c : cases) {
        Response res = call("POST", "/api/sites", c.body);
        EXPECT_EQ(res.status, 400) << c.body;
        Json j = json(res);
        // An empty expected error only requires some non-empty message, for cases whose wording is
        // not pinned: a port sent as a string, a non-string name, an empty body, a JSON array, or
        // truncated JSON.
        if (!c.error.empty()) EXPECT_EQ(j["error"], c.error) << c.body;
        else EXPECT_FALSE(j["error"].get<std::string>().empty()) << c.body;
    }
    EXPECT_TRUE(load().Sites.empty());
    // The collection path accepts POST only; GET is answered 405.
    EXPECT_EQ(call("GET", "/api/sites").status, 405);
}

// Eight registrations with distinct names run at once, and all eight must be in the stored config;
// if writes overwrote one another, fewer would remain.
TEST_F(SitesApi, ConcurrentRegistrationsBothLand) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i] {
            Response r = call("POST", "/api/sites",
                              R"({"name":"site-)" + std::to_string(i) + R"(","root":"/srv/)" + std::to_string(i) + "\"}");
            EXPECT_EQ(r.status, 200) << r.body;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(load().Sites.size(), 8u);
}

TEST_F(SitesApi, DeleteSite) {
    ASSERT_EQ(call("POST", "/api/sites", R"({"name":"shop","root":"/srv/shop"})").status, 200);
    ASSERT_EQ(call("POST", "/api/sites", R"({"name":"blog","root":"/srv/blog"})").status, 200);
    // A backup set for shop, with a manifest naming it, is placed in the backups folder to show
    // that removal leaves it in place.
    test::writeText(t / "Backups/shop-01-01-2026_00-00-00/manifest.json",
                    R"({"version":1,"site":"shop","scope":"full"})");
    Response res = call("DELETE", "/api/sites/shop");
    ASSERT_EQ(res.status, 200) << res.body;
    // Without the local option nothing is run, so the log comes back empty.
    EXPECT_EQ(json(res), (Json{{"status", "removed"}, {"log", ""}}));
    auto cfg = load();
    EXPECT_EQ(cfg.Sites.count("shop"), 0u);
    EXPECT_EQ(cfg.Sites.count("blog"), 1u);
    // Backup sets of a removed site are never touched.
    EXPECT_TRUE(std::filesystem::exists(t / "Backups/shop-01-01-2026_00-00-00/manifest.json"));

    Response gone = call("DELETE", "/api/sites/shop");
    EXPECT_EQ(gone.status, 404);
    // An unknown site gets a plain-text 404 body, not a JSON error object.
    EXPECT_EQ(gone.body, "404 page not found\n");
}

// DELETE with local=true only proceeds for a site whose root's parent folder holds a
// docker-compose.yml. A failed compose tear-down must leave both the config entry and the files.
TEST_F(SitesApi, DeleteWithLocalTakesTheDockerStackDownFirst) {
    test::FakePrograms fakes(t / "fakes");
    ScopedEnv tmpdir("TMPDIR", (t / "tmp").c_str());
    // TMPDIR points into t/tmp, which has to exist before anything uses it.
    std::filesystem::create_directories(t / "tmp");
    const auto stack = t / "stacks" / "demo";
    test::writeText(stack / "docker-compose.yml", "services:\n  wpcli:\n    image: wordpress:cli\n");
    test::writeText(stack / "html" / "index.php", "<?php");
    // The registered root is stack/html/; the compose file sits in its parent, stack.
    ASSERT_EQ(call("POST", "/api/sites", R"({"name":"demo","root":")" + (stack / "html/").string() + "\"}").status, 200);
    ASSERT_EQ(call("POST", "/api/sites", R"({"name":"plain","root":")" + (t / "plain" / "html").string() + "\"}").status,
              200);
    ASSERT_EQ(call("POST", "/api/sites", R"({"name":"far","root":"/srv/html","host":"web.example"})").status, 200);

    // Not Docker sites: refused, nothing run, nothing removed.
    for (const char* name : {"plain", "far"}) {
        Response res = call("DELETE", std::string("/api/sites/") + name + "?local=true&files=true");
        EXPECT_EQ(res.status, 400) << res.body;
        EXPECT_EQ(json(res)["error"], "site does not look like a vantor local Docker site");
        EXPECT_EQ(load().Sites.count(name), 1u);
    }
    // No recorded calls means the refusal came before any program, including the compose version
    // probe, was started.
    EXPECT_TRUE(fakes.calls().empty());

    // A failed tear-down keeps the site.
    fakes.answer("docker", "compose down*", "", "Cannot connect to the Docker daemon\n", 1);
    Response failed = call("DELETE", "/api/sites/demo?local=true&files=true");
    // The failure is a 500 whose details carry the program's stderr.
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_NE(json(failed)["details"].get<std::string>().find("Cannot connect to the Docker daemon"), std::string::npos);
    EXPECT_EQ(load().Sites.count("demo"), 1u);
    EXPECT_TRUE(std::filesystem::exists(stack / "html" / "index.php"));
}

// Runs once keeping files and once removing them, each time in a fresh stack folder.
// Re-registering demo in the second pass only works because the first pass removed it.
TEST_F(SitesApi, DeleteWithLocalKeepsOrRemovesTheFiles) {
    test::FakePrograms fakes(t / "fakes");
    ScopedEnv tmpdir("TMPDIR", (t / "tmp").c_str());
    std::filesystem::create_directories(t / "tmp");
    fakes.answer("docker", "compose down*", "Container demo-wordpress-1 Removed\n");
    for (const bool files : {false, true}) {
        const auto stack = t / (files ? "with-files" : "keep-files");
        test::writeText(stack / "docker-compose.yml", "services: {}\n");
        test::writeText(stack / "html" / "index.php", "<?php");
        ASSERT_EQ(call("POST", "/api/sites", R"({"name":"demo","root":")" + (stack / "html").string() + "\"}").status,
                  200);
        // Drops calls made before this deletion, so the exact two-call check below covers this
        // removal only.
        fakes.clearCalls();
        Response res = call("DELETE", std::string("/api/sites/demo?local=true&files=") + (files ? "true" : "false"));
        ASSERT_EQ(res.status, 200) << res.body;
        const std::string log = json(res)["log"];
        EXPECT_NE(log.find("→ Removing local WordPress stack and volumes...\nContainer demo-wordpress-1 Removed\n"),
                  std::string::npos)
            << log;
        // Compose is asked whether it is there before it is used.
        auto calls = fakes.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"compose", "version"}));
        EXPECT_EQ(calls[1].args, (std::vector<std::string>{"compose", "down", "-v", "--remove-orphans"}));
        // compose runs in the stack folder, the parent of the registered html root.
        EXPECT_EQ(calls[1].dir, stack.string());
        EXPECT_EQ(load().Sites.count("demo"), 0u);
        // With files=true the whole stack folder is deleted, not only html; with false it stays.
        EXPECT_EQ(std::filesystem::exists(stack), !files);
        EXPECT_EQ(log.find("Local files removed: " + stack.string() + "\n") != std::string::npos, files) << log;
    }
}
