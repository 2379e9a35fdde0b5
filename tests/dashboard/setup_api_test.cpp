// The endpoints that test, discover and create sites before they are added.
#include <gtest/gtest.h>

#include <filesystem>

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

namespace fs = std::filesystem;

// All requests in a test go through one Server sharing store. HOME, TMPDIR and the backups folder
// point inside the temporary directory. The constructor creates the folder that TMPDIR names.
struct SetupApi : ::testing::Test {
    TempDir t;
    ScopedEnv home{"HOME", (t / "home").c_str()};
    ScopedEnv tmpdir{"TMPDIR", (t / "tmp").c_str()};
    ScopedEnv backups{"VANTOR_BACKUPS", (t / "Backups").c_str()};
    config::Store store = *config::Store::New((t / "cfg/config.json").string());
    Server server{store};

    SetupApi() { fs::create_directories(t / "tmp"); }
    Response call(const std::string& method, const std::string& target, const std::string& body = "") {
        return test::call(server, method, target, body);
    }
    static Json json(const Response& r) {
        auto j = decodeAll(r.body);
        EXPECT_TRUE(j) << r.body;
        return j ? *j : Json();
    }
};

// A blank root fails before any program runs. The response holds a single fatal check, and the
// fakes record no calls.
TEST_F(SetupApi, SiteCheckWithoutRootRunsNothing) {
    test::FakePrograms fakes(t / "fakes");
    Response res = call("POST", "/api/site-check", R"({"root":"  ","host":"example.com"})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json(res), Json::parse(R"({"checks":[{"name":"Site folder","ok":false,
        "detail":"Fill in the folder WordPress is installed in, then test again.","fatal":true}]})"));
    EXPECT_TRUE(fakes.calls().empty());
}

// "~/sites/blog" resolves under the test's HOME, where wp-config.php exists, so both folder checks
// pass. The first of the three checks is not pinned here.
TEST_F(SetupApi, SiteCheckExpandsTheHomeFolderOfALocalRoot) {
    test::writeText(t / "home/sites/blog/wp-config.php", "<?php");
    Response res = call("POST", "/api/site-check", R"({"root":"~/sites/blog"})");
    ASSERT_EQ(res.status, 200) << res.body;
    Json checks = json(res)["checks"];
    ASSERT_EQ(checks.size(), 3u) << res.body;
    EXPECT_EQ(checks[1], Json::parse(R"({"name":"Site folder exists","ok":true})"));
    EXPECT_EQ(checks[2], Json::parse(R"({"name":"WordPress found","ok":true})"));
}

// A root of 8200 characters and a port sent as a string are both 400 on each endpoint. GET is 405.
TEST_F(SetupApi, BodiesAreBoundedAndTyped) {
    const std::string longRoot = std::string(8200, 'r');
    for (const char* path : {"/api/site-check", "/api/discover"}) {
        EXPECT_EQ(call("POST", path, R"({"root":")" + longRoot + R"("})").status, 400) << path;
        EXPECT_EQ(call("POST", path, R"({"port":"22"})").status, 400) << path;
        EXPECT_EQ(call("GET", path).status, 405) << path;
    }
    // local-sites takes only POST.
    EXPECT_EQ(call("GET", "/api/local-sites").status, 405);
}

// The fakes answer the compose start and the WordPress install check, so no real container is
// needed. docker info is left to its default answer except where a test overrides it.
struct LocalSitesApi : SetupApi {
    test::FakePrograms fakes{t / "fakes"};
    LocalSitesApi() {
        fakes.answer("docker", "compose up -d", "Container demo-db-1 Started\n");
        fakes.answer("docker", "compose run --rm -T wpcli wp core is-installed", "");
    }
    // The name carries spaces that the server trims. extra is spliced in before the closing brace,
    // so it must start with a comma.
    std::string body(const std::string& extra = "") {
        return R"({"name":" demo ","dir":")" + (t / "stacks/demo").string() + R"(","port":8897)" + extra + "}";
    }
};

// The site root is the stack's html folder, and the url is localhost on the given port. The given
// password is echoed back, and the docker output appears in the log.
TEST_F(LocalSitesApi, StartsTheStackAndRegistersTheSite) {
    Response res = call("POST", "/api/local-sites", body(R"(,"admin_password":"pw")"));
    ASSERT_EQ(res.status, 200) << res.body;
    Json j = json(res);
    const std::string root = (t / "stacks/demo/html").string();
    EXPECT_EQ(j["name"], "demo");
    EXPECT_EQ(j["dir"], (t / "stacks/demo").string());
    EXPECT_EQ(j["root"], root);
    EXPECT_EQ(j["url"], "http://localhost:8897");
    EXPECT_EQ(j["password"], "pw");
    EXPECT_NE(j["log"].get<std::string>().find("Container demo-db-1 Started"), std::string::npos);

    auto cfg = store.Load();
    ASSERT_TRUE(cfg);
    ASSERT_EQ(cfg->Sites.count("demo"), 1u);
    EXPECT_EQ(cfg->Sites["demo"].Root, root);
    EXPECT_EQ(cfg->Sites["demo"].URL, "http://localhost:8897");
}

TEST_F(LocalSitesApi, StoreRulesForAnExistingName) {
    // Same root: only the address changes, the schedule stays.
    config::Site have{.Name = "demo", .Root = (t / "stacks/demo/html").string(), .URL = "http://localhost:8881"};
    have.schedule.Every = "daily";
    ASSERT_TRUE(store.Update([&](config::Config& c) -> Result<bool> {
        c.Sites["demo"] = have;
        return true;
    }));
    ASSERT_EQ(call("POST", "/api/local-sites", body()).status, 200);
    auto cfg = *store.Load();
    // Because the stored root matches, the URL moves to the new port while the daily schedule is
    // kept.
    EXPECT_EQ(cfg.Sites["demo"].URL, "http://localhost:8897");
    EXPECT_EQ(cfg.Sites["demo"].schedule.Every, "daily");

    // Another root: 409, the store is left alone.
    have.Root = "/elsewhere";
    ASSERT_TRUE(store.Update([&](config::Config& c) -> Result<bool> {
        c.Sites["demo"] = have;
        return true;
    }));
    Response clash = call("POST", "/api/local-sites", body());
    EXPECT_EQ(clash.status, 409) << clash.body;
    EXPECT_EQ(json(clash)["error"], "site \"demo\" already exists with another root");
    // On the 409 the stored root is still /elsewhere.
    EXPECT_EQ(store.Load()->Sites["demo"].Root, "/elsewhere");
}

TEST_F(LocalSitesApi, AddSiteFalseBadNamesAndFailures) {
    // With add_site false the stack is handled but nothing is written to the store.
    ASSERT_EQ(call("POST", "/api/local-sites", body(R"(,"add_site":false,"install":false)")).status, 200);
    EXPECT_TRUE(store.Load()->Sites.empty());

    // Uppercase letters and spaces break the name rule. An empty name gets its own message.
    Response bad = call("POST", "/api/local-sites", R"({"name":"My Site"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json(bad)["error"], "site name may contain lowercase letters, numbers, '-' and '_' only");
    EXPECT_EQ(json(call("POST", "/api/local-sites", R"({"name":""})"))["error"], "site name is required");

    // Making docker info fail turns the request into a 500 whose error mentions the unreachable
    // daemon.
    fakes.answer("docker", "info", "", "Cannot connect to the Docker daemon\n", 1);
    Response down = call("POST", "/api/local-sites", body());
    EXPECT_EQ(down.status, 500);
    EXPECT_NE(json(down)["error"].get<std::string>().find("Docker daemon is not reachable"), std::string::npos);
}

}  // namespace
