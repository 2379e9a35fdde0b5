// "/api/background" and "/api/badge" on the desktop router, with the
// platform's agent switched through its fake service manager.
#include "dashboard/desktop_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/systemd.hpp"
#include "core/json.hpp"
#include "support/executable.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::dashboard {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Fallback handler that records each path it receives and answers 418. This lets a test tell
// requests the router passed on from ones a route answered.
class Next final : public http::Handler {
public:
    void serve(const http::Request& req, http::Response& res) override {
        seen.push_back(req.path);
        res.status = 418;
    }
    std::vector<std::string> seen;
};

// Builds a request from the method, path and body and serves it synchronously, returning whatever
// status, headers and body the handler set.
http::Response call(http::Handler& h, const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    http::Response res;
    h.serve(req, res);
    return res;
}

TEST(BadgeRoute, CountsBecomeLabels) {
    Next next;
    DesktopRouter router(next);
    std::vector<std::string> labels;
    // The route reports labels only through this callback, so labels shows exactly what each
    // request set.
    router.handle("/api/badge", badgeRoute([&](const std::string& l) { labels.push_back(l); }));

    struct Case {
        std::string method, body;
        int status;
        std::vector<std::string> labels;
    } cases[] = {
        {"POST", R"({"count": 3})", 204, {"3"}},
        {"POST", R"({"count": 0})", 204, {""}},
        {"POST", R"({"count": -1})", 204, {""}},
        {"POST", R"({"count": 12345678901} trailing)", 204, {"12345678901"}},
        {"POST", R"({})", 204, {""}},
        {"POST", R"({"count": "3"})", 400, {}},
        {"POST", R"({"count": 2.5})", 400, {}},
        {"POST", R"({"count": )", 400, {}},
        {"POST", R"([3])", 400, {}},
        {"POST", "", 400, {}},
        {"GET", "", 405, {}},
        {"PUT", R"({"count": 3})", 405, {}},
    };
    // A positive count becomes its decimal text, even beyond 32 bits. Zero, a negative count or no
    // count clears the label. A string, a fraction, truncated JSON, an array or an empty body gets
    // 400 and sets nothing, and other methods get 405. Text after a complete object is accepted.
    // Every answer has an empty body.
    for (const auto& c : cases) {
        labels.clear();
        http::Response res = call(router, c.method, "/api/badge", c.body);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.body;
        EXPECT_EQ(res.body, "") << c.body;
        EXPECT_EQ(labels, c.labels) << c.body;
    }
    // Badge requests never reach the fallback, while an unregistered path does.
    EXPECT_TRUE(next.seen.empty());
    EXPECT_EQ(call(router, "GET", "/api/state").status, 418);
}

struct BackgroundFixture {
    TempDir dir;
    test::FakePrograms fakes{dir / "fakes"};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
    Next next;
    DesktopRouter router{next};
    agent::Paths paths;

    // Paths are resolved inside the temporary config directory, with a freshly written executable
    // as the program, and the route is registered with them. XDG_CONFIG_HOME points at that same
    // directory.
    BackgroundFixture() {
        paths = agent::systemd::resolve((dir / "config").string(), (dir / "config/vantor-desktop").string(),
                                        test::writeExecutable(dir / "bin/sitewarden"));
        router.handle("/api/background", backgroundRoute(paths));
    }
};

void expectHeaders(const http::Response& res) {
    EXPECT_EQ(res.headers.at("Content-Type"), "application/json");
    EXPECT_EQ(res.headers.at("Cache-Control"), "no-store");
}

TEST(BackgroundRoute, ReportsAndSwitchesTheAgent) {
    BackgroundFixture f;
    http::Response res = call(f.router, "GET", "/api/background");
    EXPECT_EQ(res.status, 200);
    expectHeaders(res);
    // Before anything is installed, every flag is false and the program is empty. Keys come out in
    // alphabetical order with a trailing newline.
    EXPECT_EQ(res.body, R"({"installed":false,"loaded":false,"program":"","stale":false,"supported":true})" "\n");

    // Off with nothing installed succeeds.
    res = call(f.router, "POST", "/api/background", R"({"enabled": false})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"installed":false,"loaded":false,"program":"","stale":false,"supported":true})" "\n");

    res = call(f.router, "POST", "/api/background", R"({"enabled": true})");
    EXPECT_EQ(res.status, 200);
    expectHeaders(res);
    // Enabling installs and loads the agent, and the report names the program resolved in the
    // fixture.
    EXPECT_EQ(res.body, dumpJson(Json{{"installed", true}, {"loaded", true}, {"program", f.paths.Program},
                                      {"stale", false}, {"supported", true}}) + "\n");

    res = call(f.router, "POST", "/api/background", R"({"enabled": false})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(decodeAll(res.body)->at("installed"), false);
    // Disabling again removes the unit file.
    EXPECT_FALSE(fs::exists(f.paths.Unit));
    EXPECT_TRUE(f.next.seen.empty());
}

TEST(BackgroundRoute, ErrorsCarryOnlyTheirText) {
    BackgroundFixture f;
    // A wrong type, broken or empty JSON, or an array gets 400 with a JSON object holding only the
    // error key. None of them installs a unit.
    for (std::string body : {R"({"enabled": "yes"})", "{", "", "[true]"}) {
        http::Response res = call(f.router, "POST", "/api/background", body);
        EXPECT_EQ(res.status, 400) << body;
        expectHeaders(res);
        auto json = decodeAll(res.body);
        ASSERT_TRUE(json) << res.body;
        ASSERT_EQ(json->size(), 1u) << res.body;
        EXPECT_FALSE(json->at("error").get<std::string>().empty());
    }
    EXPECT_FALSE(fs::exists(f.paths.Unit));

    // The fake systemctl fails enable with exit 1. The 500 body joins the step name and the stderr
    // line without its newline.
    f.fakes.answer("systemctl", "--user enable *", "", "Failed to enable unit: Access denied\n", 1);
    http::Response res = call(f.router, "POST", "/api/background", R"({"enabled": true})");
    EXPECT_EQ(res.status, 500);
    expectHeaders(res);
    EXPECT_EQ(res.body, R"({"error":"systemctl enable: Failed to enable unit: Access denied"})" "\n");

    // Other methods get 405 with an empty body but still carry the JSON headers.
    for (std::string method : {"PUT", "DELETE", "PATCH"}) {
        res = call(f.router, method, "/api/background", R"({"enabled": true})");
        EXPECT_EQ(res.status, 405) << method;
        EXPECT_EQ(res.body, "");
        expectHeaders(res);
    }
}

}  // namespace
}  // namespace sitewarden::dashboard
