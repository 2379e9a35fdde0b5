// "/api/sites/{name}/lock" and "/api/sites/{name}/debug" on a site folder of
// this computer: actions, answers and history events.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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

// The site "shop" has its root at t/"site" with a minimal wp-config.php. The server is declared
// after the store and log, so both exist when it is built.
struct SecurityApi : ::testing::Test {
    TempDir t;
    ScopedEnv home{"HOME", (t / "home").c_str()};
    ScopedEnv backups{"VANTOR_BACKUPS", (t / "Backups").c_str()};
    config::Store store = *config::Store::New((t / "cfg/config.json").string());
    std::shared_ptr<history::Log> log = std::make_shared<history::Log>((t / "cfg/history.jsonl").string());
    std::unique_ptr<Server> server = std::make_unique<Server>(store, log);
    fs::path root = t / "site";

    void SetUp() override {
        fs::create_directories(root);
        test::writeText(root / "wp-config.php", "<?php\nrequire_once ABSPATH . 'wp-settings.php';\n");
        ASSERT_TRUE(store.Update([&](config::Config& c) -> Result<bool> {
            c.Sites["shop"] = config::Site{.Name = "shop", .Root = root.string()};
            return true;
        }));
    }
    Response call(const std::string& method, const std::string& target, const std::string& body = "") {
        return test::call(*server, method, target, body);
    }
    static Json json(const Response& r) {
        auto j = decodeAll(r.body);
        EXPECT_TRUE(j) << r.body;
        return j ? *j : Json();
    }
    std::vector<history::Event> events() {
        auto e = log->Events();
        EXPECT_TRUE(e) << e.error().text();
        return e ? *e : std::vector<history::Event>{};
    }
};

// Actions are trimmed and matched regardless of case ("  ENABLE " enables), and each answer
// carries the full lock status. Event messages use the lower-case action.
TEST_F(SecurityApi, LockActionsAnswerTheStatusAndRecordEvents) {
    auto r = call("POST", "/api/sites/shop/lock", R"({"action": "  ENABLE ", "password": "pw"})");
    ASSERT_EQ(r.status, 200) << r.body;
    Json s = json(r);
    EXPECT_EQ(s["installed"], true);
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["configured"], true);

    EXPECT_EQ(call("POST", "/api/sites/shop/lock", R"({"action": "disable"})").status, 200);
    EXPECT_EQ(json(call("GET", "/api/sites/shop/lock"))["enabled"], false);
    EXPECT_EQ(call("POST", "/api/sites/shop/lock", R"({"action": "install"})").status, 200);
    EXPECT_EQ(call("POST", "/api/sites/shop/lock", R"({"action": "remove"})").status, 200);

    // A whitespace-only password counts as missing. It answers 500 and writes a failed event,
    // unlike the 400 refusals in the next test.
    auto failed = call("POST", "/api/sites/shop/lock", R"({"action": "Enable", "password": "   "})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(json(failed)["error"], "password is required");

    auto e = events();  // newest first
    // Four successful actions plus the failed one, each recorded as a "lock" event for "shop" from
    // "user".
    ASSERT_EQ(e.size(), 5u);
    const std::pair<const char*, bool> want[] = {
        {"Could not change protection (enable): password is required", false},
        {"Removed frontend protection", true},
        {"Installed frontend protection", true},
        {"Unlocked the frontend", true},
        {"Locked the frontend", true},
    };
    for (size_t i = 0; i < e.size(); ++i) {
        EXPECT_EQ(e[i].Message, want[i].first);
        EXPECT_EQ(e[i].OK, want[i].second);
        EXPECT_EQ(e[i].Kind, "lock");
        EXPECT_EQ(e[i].Site, "shop");
        EXPECT_EQ(e[i].Source, "user");
    }
}

// Every refusal answers 400 or 405 and writes nothing: no event and no wp-content folder.
TEST_F(SecurityApi, RefusalsOfBothEndpoints) {
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* error;
    };
    // Here the site lookup comes first, so GET on lock and even DELETE on debug for an unknown
    // site answer 400 rather than 405. The debug error quotes the action as sent, although "
    // Enable" with a leading space is accepted in the next test. Wrong JSON types and a non-JSON
    // body are 400s. A null error leaves the message unchecked.
    const Case cases[] = {
        {"POST", "/api/sites/shop/lock", R"({"action": "lock"})", 400, "unknown site lock action \"lock\""},
        {"POST", "/api/sites/shop/lock", R"({"action": 1})", 400, nullptr},
        {"POST", "/api/sites/shop/lock", "not json", 400, nullptr},
        {"PUT", "/api/sites/shop/lock", "", 405, "method not allowed"},
        {"GET", "/api/sites/nobody/lock", "", 400, "unknown site \"nobody\""},
        {"DELETE", "/api/sites/nobody/debug", "", 400, "unknown site \"nobody\""},
        {"POST", "/api/sites/shop/debug", R"({"action": " Tail\n"})", 400, "unknown debug action \" Tail\\n\""},
        {"POST", "/api/sites/shop/debug", R"({"action": "clear", "lines": "5"})", 400, nullptr},
        {"DELETE", "/api/sites/shop/debug", "", 405, "method not allowed"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
        if (c.error) {
            EXPECT_EQ(json(r)["error"], c.error) << c.body;
        }
    }
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(fs::exists(root / "wp-content"));
}

// Each debug action answers with the status read again after the change.
TEST_F(SecurityApi, DebugActionsAnswerTheFreshStatus) {
    // Enabling turns on WP_DEBUG and its log but not display. With no debug.log yet, the answer
    // has no tail even though "lines" was given.
    auto r = call("POST", "/api/sites/shop/debug", R"({"action": " Enable", "lines": 10})");
    ASSERT_EQ(r.status, 200) << r.body;
    Json s = json(r);
    EXPECT_EQ(s["wp_debug"], true);
    EXPECT_EQ(s["wp_debug_log"], true);
    EXPECT_EQ(s["debug_display"], false);
    EXPECT_EQ(s["log_exists"], false);
    EXPECT_FALSE(s.contains("tail"));

    // "one\ntwo\nthree\n" is 4 + 4 + 6 = 14 bytes, and lines=2 returns the last two lines with
    // their newlines.
    test::writeText(root / "wp-content/debug.log", "one\ntwo\nthree\n");
    Json got = json(call("GET", "/api/sites/shop/debug?lines=2"));
    EXPECT_EQ(got["tail"], "two\nthree\n");
    EXPECT_EQ(got["log_size"], 14);
    // A malformed lines value drops the tail instead of failing the request.
    EXPECT_FALSE(json(call("GET", "/api/sites/shop/debug?lines=2x")).contains("tail"));

    // Clearing empties the log file but leaves it in place.
    Json cleared = json(call("POST", "/api/sites/shop/debug", R"({"action": "clear", "lines": 200})"));
    EXPECT_EQ(cleared["log_exists"], true);
    EXPECT_EQ(cleared["log_size"], 0);
    EXPECT_EQ(json(call("POST", "/api/sites/shop/debug", R"({"action": "disable"})"))["wp_debug"], false);
    EXPECT_TRUE(events().empty());  // the debug log writes no history

    // Without wp-config.php the status cannot be read, and the 500 error carries the "read
    // wp-config.php: " prefix.
    fs::remove(root / "wp-config.php");
    auto broken = call("GET", "/api/sites/shop/debug");
    EXPECT_EQ(broken.status, 500);
    EXPECT_TRUE(json(broken)["error"].get<std::string>().starts_with("read wp-config.php: ")) << broken.body;
}

}  // namespace
