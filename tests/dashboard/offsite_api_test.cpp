// Off-site copies through the handler, with real rclone on a destination
// of rclone's "local" backend in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "backup/format.hpp"
#include "core/files.hpp"
#include "core/gzip.hpp"
#include "core/json.hpp"
#include "dashboard/server.hpp"
#include "offsite/offsite.hpp"
#include "offsite/settings.hpp"
#include "support/api.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::dashboard;
using sitewarden::test::ScopedEnv;
using sitewarden::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Same isolation as the other API tests, plus RCLONE_CONFIG pointing into the temporary folder.
// The server stays null until SetUp, so it is created only after rclone.conf and the remote folder
// exist.
struct OffsiteApi : ::testing::Test {
    TempDir t;
    ScopedEnv home{"HOME", (t / "home").c_str()};
    ScopedEnv backups{"VANTOR_BACKUPS", (t / "Backups").c_str()};
    ScopedEnv rcloneConfig{"RCLONE_CONFIG", (t / "rclone.conf").c_str()};
    config::Store store = *config::Store::New((t / "cfg/config.json").string());
    std::shared_ptr<history::Log> log = std::make_shared<history::Log>((t / "cfg/history.jsonl").string());
    std::unique_ptr<Server> server;

    void SetUp() override {
        // Defines a remote named "here" of rclone's local backend, so "here:<path>" addresses a
        // plain folder on this machine.
        test::writeText(t / "rclone.conf", "[here]\ntype = local\n");
        fs::create_directories(t / "remote");
        server = std::make_unique<Server>(store, log);
    }

    // The working destination used throughout: the remote "here" plus the absolute path of
    // t/"remote".
    std::string destination() const { return "here:" + (t / "remote").string(); }
    // A null body is sent as an empty request body rather than as the text "null".
    Response call(const std::string& method, const std::string& target, const Json& body = nullptr) {
        return test::call(*server, method, target, body.is_null() ? "" : dumpJson(body));
    }
    // An undecodable body records a test failure, but an empty Json is returned so the caller's
    // checks fail on values instead of on a missing result.
    static Json json(const Response& r) {
        auto j = decodeAll(r.body);
        EXPECT_TRUE(j) << r.body;
        return j ? *j : Json();
    }
    // The copy after a backup runs on; a stopped server would cancel it.
    std::vector<history::Event> waitForEvents(const std::string& kind, size_t n) {
        // Polls up to 600 times at 50 ms, about 30 seconds. It then returns whatever it found, so
        // the caller's size assertion reports any shortfall.
        for (int i = 0; i < 600; ++i) {
            auto found = events(kind);
            if (found.size() >= n) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return events(kind);
    }
    // Keeps only events of the given kind, in the order the log returns them (newest first in
    // these tests).
    std::vector<history::Event> events(const std::string& kind) {
        auto all = log->Events();
        EXPECT_TRUE(all) << all.error().text();
        std::vector<history::Event> found;
        for (const auto& e : all ? *all : std::vector<history::Event>{})
            if (e.Kind == kind) found.push_back(e);
        return found;
    }
    // A set that passes the local verify: a dump ending as the dump tool ends it.
    fs::path makeSet(const std::string& name) {
        // The set is a folder under the backups folder, named by the caller.
        fs::path dir = t / "Backups" / name;
        fs::create_directories(dir);
        std::ofstream(dir / "database.sql.gz", std::ios::binary)
            << gzipCompress("CREATE TABLE t (id int);\n-- Dump completed on 2025-02-01 10:00:00\n");
        // The manifest records the site, the scope and the inspected dump file; these are what the
        // local and remote verifies check against.
        backup::Manifest m;
        m.site = "shop";
        m.scope = "database";
        m.createdAt = Time::now();
        m.files.push_back(*backup::inspect((dir / "database.sql.gz").string()));
        EXPECT_TRUE(backup::writeManifest(dir.string(), m));
        return dir;
    }
    // Registering the site is separate from SetUp, so tests can write the site's files first.
    void addShop() {
        config::Site site;
        site.Name = "shop";
        site.Root = (t / "site").string();
        ASSERT_TRUE(store.Update([&](config::Config& c) -> Result<bool> {
            c.Sites["shop"] = site;
            return true;
        }));
    }
    // Setting the destination through the API writes an "offsite" event, which the backup tests
    // below count as the first of two.
    void putDestination(const std::string& d) {
        Response res = call("PUT", "/api/offsite", Json{{"destination", d}});
        ASSERT_EQ(res.status, 200) << res.body;
    }
};

// Copies are off while the destination is empty. The transfers list is present even when nothing
// has been copied.
TEST_F(OffsiteApi, DestinationIsOffByDefaultAndChangedOnlyByValidValues) {
    Json j = json(call("GET", "/api/offsite"));
    EXPECT_EQ(j["destination"], "");
    EXPECT_EQ(j["on"], false);
    EXPECT_TRUE(j["transfers"].is_array());

    // Surrounding spaces and a trailing slash are dropped, so the padded value is stored and
    // reported as destination().
    putDestination("  " + destination() + "/  ");
    j = json(call("GET", "/api/offsite"));
    EXPECT_EQ(j["destination"], destination());
    EXPECT_EQ(j["on"], true);
    // Kept by the program, where the headless pass reads it.
    auto s = offsite::loadSettings(store.Dir());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->destination, destination());

    // A path with no remote name, an inline ":local:" backend, a leading dash, a comma in the
    // remote part and a number all answer 400, and the stored destination stays as it was.
    for (const char* bad : {R"({"destination": "/home/me"})", R"({"destination": ":local:/tmp"})",
                            R"({"destination": "-x:y"})", R"({"destination": "a,user=b:c"})",
                            R"({"destination": 5})"}) {
        Response res = test::call(*server, "PUT", "/api/offsite", bad);
        EXPECT_EQ(res.status, 400) << bad << " " << res.body;
    }
    EXPECT_EQ(json(call("GET", "/api/offsite"))["destination"], destination());

    // An empty destination turns copies off. The endpoint accepts GET and PUT but answers DELETE
    // with 405.
    putDestination("");
    EXPECT_EQ(json(call("GET", "/api/offsite"))["on"], false);
    EXPECT_EQ(call("DELETE", "/api/offsite").status, 405);
}

TEST_F(OffsiteApi, TestAnswersInWords) {
    // The test endpoint reports in an ok/detail body. On a working destination it creates the
    // missing "new" folder and leaves it empty.
    Json ok = json(call("POST", "/api/offsite/test", Json{{"destination", destination() + "/new"}}));
    EXPECT_EQ(ok["ok"], true) << ok.dump();
    EXPECT_TRUE(fs::is_directory(t / "remote/new"));
    EXPECT_TRUE(fs::is_empty(t / "remote/new"));

    // An unknown remote name fails with a worded detail; a value with no colon also fails.
    Json missing = json(call("POST", "/api/offsite/test", Json{{"destination", "nosuch:x"}}));
    EXPECT_EQ(missing["ok"], false);
    EXPECT_NE(missing["detail"].get<std::string>().find("rclone's configuration has no remote of that name"),
              std::string::npos)
        << missing.dump();
    Json invalid = json(call("POST", "/api/offsite/test", Json{{"destination", "no colon"}}));
    EXPECT_EQ(invalid["ok"], false);
}

// A manual content-db backup of "shop" is followed by a copy to the chosen destination, which
// completes after the response has been sent.
TEST_F(OffsiteApi, EveryManualBackupIsCopiedVerifiedAndShownInTheState) {
    test::FakePrograms fakes(t / "fakes");
    // The fake wp answers the database export with a dump that ends in the completed line.
    fakes.answer("wp", "db export - *", "CREATE TABLE wp_posts (id int);\n-- Dump completed on 2025-02-01\n");
    test::writeText(t / "site/wp-config.php", "<?php\n$table_prefix = 'wp_';\n");
    test::writeText(t / "site/wp-content/uploads/photo.txt", "an upload");
    addShop();
    putDestination(destination());

    Response res = call("POST", "/api/backups", Json{{"site", "shop"}, {"scope", "content-db"}});
    ASSERT_EQ(res.status, 200) << res.body;
    // The set's name is the last part of the path returned by the backup.
    const std::string set = baseName(json(res)["path"].get<std::string>());
    auto e = waitForEvents("offsite", 2);  // the destination chosen, then the copy
    for (const char* file : {"manifest.json", "wp-content.tar.gz", "database.sql.gz"})
        EXPECT_EQ(test::readText(t / "remote" / set / file), test::readText(t / "Backups" / set / file)) << file;
    ASSERT_EQ(e.size(), 2u);
    // Newest first, so e[0] is the verified copy and e[1] is the earlier destination change.
    EXPECT_EQ(e[0].Message, "Off-site copy of " + set + " verified on " + destination() + ".");
    EXPECT_TRUE(e[0].OK);
    EXPECT_EQ(e[0].Site, "shop");

    // The state lists the single backup with its off-site record: present, verified, the
    // destination, and a time other than the zero time.
    Json state = json(call("GET", "/api/state"));
    ASSERT_EQ(state["backups"].size(), 1u);
    Json copy = state["backups"][0]["offsite"];
    EXPECT_EQ(copy["present"], true) << copy.dump();
    EXPECT_EQ(copy["verified"], true);
    EXPECT_EQ(copy["destination"], destination());
    EXPECT_NE(copy["at"], "0001-01-01T00:00:00Z");
}

// The remote "gone" is not defined in rclone.conf, so the copy fails.
TEST_F(OffsiteApi, FailedCopyIsAnEventAndANotificationAndTheSetStays) {
    // notify is called from the copy's thread, so the collected events are guarded by mu.
    std::vector<scheduler::Event> notified;
    std::mutex mu;
    auto sched = std::make_shared<scheduler::Scheduler>(store);
    sched->notify = [&](const scheduler::Event& e) {
        std::lock_guard lock(mu);
        notified.push_back(e);
    };
    // With a scheduler attached, a failed copy also reaches its notify callback, as checked below.
    server->setScheduler(sched);
    test::FakePrograms fakes(t / "fakes");
    fakes.answer("wp", "db export - *", "CREATE TABLE wp_posts (id int);\n-- Dump completed on 2025-02-01\n");
    test::writeText(t / "site/wp-config.php", "<?php\n$table_prefix = 'wp_';\n");
    addShop();
    putDestination("gone:somewhere");

    Response res = call("POST", "/api/backups", Json{{"site", "shop"}, {"scope", "database"}});
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string path = json(res)["path"];
    // The destination change plus the failed copy; e[0] is the failure.
    auto e = waitForEvents("offsite", 2);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_FALSE(e[0].OK);
    EXPECT_NE(e[0].Message.find("Could not copy " + baseName(path) + " to gone:somewhere: rclone's configuration "
                                "has no remote of that name"),
              std::string::npos)
        << e[0].Message;
    // The notification is not ordered after the event, so this waits up to 100 × 20 ms (about 2
    // seconds), checking under the lock.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(mu);
            if (!notified.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The lock is held to the end, so notified cannot change during the checks.
    std::lock_guard lock(mu);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].kind, "offsite");
    EXPECT_EQ(notified[0].message, e[0].Message);
    // The local set is kept and still passes its own verify after the failed copy.
    auto m = backup::ReadManifest(path);
    ASSERT_TRUE(m);
    EXPECT_TRUE(backup::verifySet(path, *m).ok);
    // The state marks the copy as not present and carries rclone's error.
    Json copy = json(call("GET", "/api/state"))["backups"][0]["offsite"];
    EXPECT_EQ(copy["present"], false);
    EXPECT_NE(copy["error"].get<std::string>().find("no remote of that name"), std::string::npos);
}

// Two sets whose names both start with "shop" are uploaded directly with offsite::Upload, without
// going through the server.
TEST_F(OffsiteApi, SetsVerifyAndFetch) {
    putDestination(destination());
    fs::path set = makeSet("shop-01-02-2025_10-00-00");
    makeSet("shopping-01-02-2025_10-00-00");
    auto d = offsite::parseDestination(destination());
    ASSERT_TRUE(d);
    for (const char* name : {"shop-01-02-2025_10-00-00", "shopping-01-02-2025_10-00-00"}) {
        auto v = offsite::Upload({}, Context::background(), *d, (t / "Backups" / name).string());
        ASSERT_TRUE(v && v->ok);
    }

    // Listing by site matches the site name exactly, so "shopping-…" is left out. "local" is true
    // because the set is also in the backups folder. Listing without a site answers 400.
    Json listed = json(call("GET", "/api/offsite/sets?site=shop"));
    ASSERT_EQ(listed["sets"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["sets"][0]["name"], "shop-01-02-2025_10-00-00");
    EXPECT_EQ(listed["sets"][0]["local"], true);
    EXPECT_EQ(call("GET", "/api/offsite/sets").status, 400);

    Json verified = json(call("POST", "/api/offsite/verify", Json{{"name", "shop-01-02-2025_10-00-00"}}));
    EXPECT_EQ(verified["ok"], true) << verified.dump();
    {
        // Overwrites the byte at offset 12 of the remote dump; the local copy is untouched.
        std::fstream f(t / "remote/shop-01-02-2025_10-00-00/database.sql.gz",
                       std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(12);
        f.put('\x7f');
    }
    // The remote verify reports per file, and names database.sql.gz as the one that fails.
    Json damaged = json(call("POST", "/api/offsite/verify", Json{{"name", "shop-01-02-2025_10-00-00"}}));
    EXPECT_EQ(damaged["ok"], false);
    EXPECT_EQ(damaged["files"][0]["name"], "database.sql.gz");
    EXPECT_EQ(damaged["files"][0]["ok"], false);
    // The verify's finding is each set's record; sets never verified have none.
    const Json state = json(call("GET", "/api/state"));
    // Only the shop set was verified through the API, so only it has a record, and its last verify
    // failed. The shopping set was uploaded directly and shows as not present.
    for (const auto& b : state["backups"]) {
        EXPECT_EQ(b["offsite"]["present"], b["name"] == "shop-01-02-2025_10-00-00") << b.dump();
        EXPECT_EQ(b["offsite"]["verified"], false) << b.dump();
    }
    // A name that would leave the folder answers 400; a well-formed name with no remote set
    // answers 404.
    EXPECT_EQ(call("POST", "/api/offsite/verify", Json{{"name", "../x"}}).status, 400);
    EXPECT_EQ(call("POST", "/api/offsite/verify", Json{{"name", "shop-09-09-2025_10-00-00"}}).status, 404);

    // Damaged there: refused, and nothing appears here.
    fs::remove_all(set);
    // With the local set removed and the remote copy damaged, fetch answers 502 and leaves
    // nothing, partial or whole, in the backups folder.
    Response refused = call("POST", "/api/offsite/fetch", Json{{"name", "shop-01-02-2025_10-00-00"}});
    EXPECT_EQ(refused.status, 502) << refused.body;
    EXPECT_FALSE(fs::exists(set));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(t / "Backups")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"shopping-01-02-2025_10-00-00"});

    // A fresh healthy copy is uploaded and the local folder then removed, so the next fetch must
    // restore the set from the remote.
    fs::path healthy = makeSet("shop-01-02-2025_10-00-00");
    ASSERT_TRUE(offsite::Upload({}, Context::background(), *d, healthy.string()));
    fs::remove_all(healthy);
    Response fetched = call("POST", "/api/offsite/fetch", Json{{"name", "shop-01-02-2025_10-00-00"}});
    ASSERT_EQ(fetched.status, 200) << fetched.body;
    EXPECT_TRUE(fs::exists(set / "manifest.json"));
    // A second fetch finds the set already present locally and answers 409.
    EXPECT_EQ(call("POST", "/api/offsite/fetch", Json{{"name", "shop-01-02-2025_10-00-00"}}).status, 409);
    // The newest "offsite" event is the one written by the successful fetch.
    auto e = events("offsite");
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0].Message, "Brought shop-01-02-2025_10-00-00 back from " + destination() + " and verified it");
}

}  // namespace
