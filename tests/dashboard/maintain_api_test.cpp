// The maintenance endpoints' answers before any site work: methods,
// confirmations, bodies and validation, each failure in the history.
#include <gtest/gtest.h>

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

// Each test gets its own temporary folder holding HOME, the backups folder, fake programs, config
// and history. Members are built in declaration order, so the store and log already exist when the
// Server that takes them is constructed.
struct MaintainApi : ::testing::Test {
    TempDir t;
    ScopedEnv home{"HOME", (t / "home").c_str()};
    ScopedEnv backups{"VANTOR_BACKUPS", (t / "Backups").c_str()};
    test::FakePrograms fakes{t / "fakes"};
    config::Store store = *config::Store::New((t / "cfg/config.json").string());
    std::shared_ptr<history::Log> log = std::make_shared<history::Log>((t / "cfg/history.jsonl").string());
    std::unique_ptr<Server> server = std::make_unique<Server>(store, log);

    void SetUp() override {
        // Registers the site "shop" before any request, so endpoints that look up a site find it;
        // the updater returns true so the change is kept.
        ASSERT_TRUE(store.Update([&](config::Config& c) -> Result<bool> {
            c.Sites["shop"] = config::Site{.Name = "shop", .Root = (t / "site").string()};
            return true;
        }));
    }
    // If the history cannot be read it counts as empty here, so the emptiness checks treat a
    // missing log as no events.
    std::vector<history::Event> events() { return log->Events().value_or(std::vector<history::Event>{}); }
};

// One request and the answer expected. An empty error skips the message check, for refusals where
// only the status matters.
struct Answer {
    std::string method, target, body;
    int status;
    std::string error;
};

TEST_F(MaintainApi, RefusesBeforeTouchingTheSite) {
    const std::string big(70000, ' ');
    // The cases show the order of checks. For replace the method is refused with 405 even on an
    // unknown site, while a GET on extensions reaches the site lookup and answers 400. A delete
    // without "yes":true is refused before the kind is looked at. Wrongly typed fields and a
    // non-object body are 400s. Oversized bodies are stopped by the reader: cleanup already fails
    // at about 8200 bytes, and the extensions case uses 70000.
    const Answer cases[] = {
        {"PUT", "/api/sites/shop/extensions", "", 405, "method not allowed"},
        {"DELETE", "/api/sites/shop/cleanup", "", 405, "method not allowed"},
        {"GET", "/api/sites/shop/replace", "", 405, "method not allowed"},
        {"GET", "/api/sites/nowhere/replace", "", 405, "method not allowed"},
        {"GET", "/api/sites/nowhere/extensions", "", 400, "unknown site \"nowhere\""},
        {"POST", "/api/sites/shop/extensions", R"({"kind":"plugin","names":["a"],"action":"delete"})", 400,
         "deleting requires confirmation"},
        {"POST", "/api/sites/shop/extensions", R"({"kind":"nonsense","action":"delete","yes":false})", 400,
         "deleting requires confirmation"},
        {"POST", "/api/sites/shop/extensions", R"({"names":"a"})", 400, ""},
        {"POST", "/api/sites/shop/extensions", "{\"kind\":\"plugin\"" + big + "}", 400, "http: request body too large"},
        {"POST", "/api/sites/shop/cleanup", R"({"keys":["spam"]})", 400, "cleanup requires confirmation"},
        {"POST", "/api/sites/shop/cleanup", "{\"yes\":true" + std::string(8200, ' ') + "}", 400,
         "http: request body too large"},
        {"POST", "/api/sites/shop/cleanup", R"({"keys":"spam","yes":true})", 400, ""},
        {"POST", "/api/sites/shop/replace", R"({"search":"a","replace":"b","dry_run":false})", 400,
         "a real search-and-replace requires confirmation"},
        {"POST", "/api/sites/shop/replace", R"({"search":"a","replace":"b","yes":"yes"})", 400, ""},
        {"POST", "/api/sites/shop/replace", "[1]", 400, ""},
    };
    for (const auto& c : cases) {
        auto res = test::call(*server, c.method, c.target, c.body);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << res.body.substr(0, 200);
        // Only cases that name an error have their JSON body decoded and compared.
        if (!c.error.empty()) {
            auto j = decodeAll(res.body);
            ASSERT_TRUE(j) << res.body;
            EXPECT_EQ((*j)["error"], c.error) << c.target;
        }
    }
    // No fake program was called and no event was written, so each refusal happened before any
    // work on the site.
    EXPECT_TRUE(fakes.calls().empty());
    EXPECT_TRUE(events().empty());
}

// With PATH pointing at an empty folder the wp program cannot be found, and a GET on cleanup
// answers 400 naming the missing program.
TEST_F(MaintainApi, MissingWPCLIIsNamed) {
    ScopedEnv path("PATH", (t / "empty").c_str());
    auto res = test::call(*server, "GET", "/api/sites/shop/cleanup");
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find("\"missing required programs: wp\""), std::string::npos) << res.body;
}

// Unlike the refusals, failed validation counts as a maintenance attempt. It answers 500 with the
// bare error and records a failed "maintain" event from "user", whose message puts the action's
// wording in front of the error.
TEST_F(MaintainApi, FailedValidationIsA500WithItsHistory) {
    struct Case {
        std::string target, body, error, event;
    };
    // The action text in the event is taken from the request as sent, so "Update" stays
    // capitalised in "Could not Update plugin".
    const Case cases[] = {
        {"/api/sites/shop/extensions", R"({"kind":"plugin","names":["../x"],"action":"update"})",
         "\"../x\" is not a valid plugin name", "Could not update plugin: \"../x\" is not a valid plugin name"},
        {"/api/sites/shop/extensions", R"({"kind":"plugin","names":["a"],"action":"Update"})",
         "unknown action \"Update\"", "Could not Update plugin: unknown action \"Update\""},
        {"/api/sites/shop/cleanup", R"({"keys":[],"yes":true})", "choose at least one thing to clean",
         "Database cleanup failed: choose at least one thing to clean"},
        {"/api/sites/shop/replace", R"({"search":"http://a.example","replace":"","yes":true})",
         "replacing an address with nothing would break every link on the site; use a full replacement",
         "Search-replace failed: replacing an address with nothing would break every link on the site; use a full "
         "replacement"},
    };
    for (const auto& c : cases) {
        auto res = test::call(*server, "POST", c.target, c.body);
        EXPECT_EQ(res.status, 500) << res.body;
        auto j = decodeAll(res.body);
        ASSERT_TRUE(j) << res.body;
        EXPECT_EQ((*j)["error"], c.error);
        // The history lists the newest event first, so front() is the event this case has just
        // written.
        auto e = events();
        ASSERT_FALSE(e.empty());
        EXPECT_EQ(e.front().Message, c.event);
        EXPECT_EQ(e.front().Kind, "maintain");
        EXPECT_EQ(e.front().Source, "user");
        EXPECT_FALSE(e.front().OK);
    }
    // A refused dry run leaves no history.
    size_t before = events().size();
    // A dry run with a blank search also fails validation with 500, but unlike the real runs above
    // it adds no event.
    auto res = test::call(*server, "POST", "/api/sites/shop/replace", R"({"search":" ","dry_run":true})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(events().size(), before);
    EXPECT_TRUE(fakes.calls().empty());
}

}  // namespace
