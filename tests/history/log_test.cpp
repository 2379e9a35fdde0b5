/*
 * Tests history::Log, a JSON-lines event file capped at a maximum number of events, and the
 * dashboard's /api/history endpoint that reads, filters and clears it. Append writes one compact
 * object per line and supplies a time when At is left empty, and Events returns readable events
 * newest first. Once readable events exceed the maximum, the file is rewritten keeping only the
 * newest. Tests inspect the raw file as well as Events, and one forks a second process to append
 * alongside two threads. The API fixture shares one Log between the test and the Server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/json.hpp"
#include "dashboard/server.hpp"
#include "history/log.hpp"
#include "support/api.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::history;
using sitewarden::test::TempDir;

// Builds a backup event from the user source with At left empty, so Append fills in the time.
static Event ev(std::string site, std::string msg, bool ok = true) {
    return Event{.At = {}, .Site = std::move(site), .Kind = "backup", .Message = std::move(msg), .OK = ok,
                 .Source = "user"};
}

// Counts newline characters, so a last line without a line break is not counted.
static size_t lineCount(const std::string& path) {
    std::string text = test::readText(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(History, AppendWritesCompactLinesAndFillsTheTime) {
    TempDir t;
    // DefaultPath places history.jsonl beside the config file's name.
    Log log(DefaultPath((t / "vantor/config.json").string()));
    EXPECT_EQ(log.Path(), t.str() + "/vantor/history.jsonl");
    Time before = Time::now();
    ASSERT_TRUE(log.Append(ev("shop", "Full backup saved to shop-01")));
    ASSERT_TRUE(log.Append(Event{.At = *Time::parseRFC3339("2026-01-02T03:04:05.5+01:00"), .Kind = "error",
                                 .Message = "Could not read the site list: x", .OK = false}));
    std::string text = test::readText(log.Path());
    // Everything after the first line break is the second event's line including its newline.
    std::string second = text.substr(text.find('\n') + 1);
    // Empty Site and Source are absent from the line, and the time keeps its .5 fraction and
    // +01:00 offset as parsed.
    EXPECT_EQ(second,
              R"({"at":"2026-01-02T03:04:05.5+01:00","kind":"error","message":"Could not read the site list: x","ok":false})"
              "\n");
    struct stat st;
    ASSERT_EQ(::stat(log.Path().c_str(), &st), 0);
    // The file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto events = log.Events();
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0].Kind, "error");  // newest first
    EXPECT_EQ((*events)[1].Site, "shop");
    // The filled time must lie between a second before the first append and now.
    EXPECT_GE((*events)[1].At, before - std::chrono::seconds(1));
    EXPECT_LE((*events)[1].At, Time::now());
}

TEST(History, KeepsTheNewestMaximum) {
    TempDir t;
    // With a maximum of 5, the sixth append drops event 1, the oldest.
    Log log((t / "history.jsonl").string(), 5);
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(log.Append(ev("s", "event " + std::to_string(i))));
    EXPECT_EQ(lineCount(log.Path()), 5u);
    auto events = log.Events();
    ASSERT_TRUE(events);
    EXPECT_EQ(events->front().Message, "event 6");
    EXPECT_EQ(events->back().Message, "event 2");
}

TEST(History, DefaultMaximumIs2000) {
    TempDir t;
    Log log((t / "history.jsonl").string());
    EXPECT_EQ(log.max(), 2000);
    std::string text;
    for (int i = 1; i <= 2000; ++i) {
        Event e = ev("s", "event " + std::to_string(i));
        // Distinct increasing times give the 2000 prewritten events a fixed order behind the
        // appended one.
        e.At = Time::fromUnix(1767225600 + i);
        text += dumpJson(toJson(e)) + "\n";
    }
    test::writeText(log.Path(), text);
    ASSERT_TRUE(log.Append(ev("s", "event 2001")));
    EXPECT_EQ(lineCount(log.Path()), 2000u);
    auto events = log.Events();
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), 2000u);
    EXPECT_EQ(events->front().Message, "event 2001");
    EXPECT_EQ(events->back().Message, "event 2");
}

TEST(History, CorruptLinesAreSkippedAndNotCounted) {
    TempDir t;
    Log log((t / "history.jsonl").string(), 3);
    ASSERT_TRUE(log.Append(ev("s", "one")));
    ASSERT_TRUE(log.Append(ev("s", "two")));
    {
        std::string text = test::readText(log.Path());
        // Adds a line that is not JSON and a JSON line whose kind is a number; both count as
        // unreadable.
        test::writeText(log.Path(), text + "{not json\n" + R"({"kind":5})" + "\n");
    }
    // Four lines, two readable: more lines than the maximum, but nothing to cut.
    ASSERT_TRUE(log.Append(ev("s", "three")));
    // Two readable plus "three" makes 3, equal to the maximum, so no rewrite happens and the
    // corrupt lines remain: 5 lines in all.
    EXPECT_EQ(lineCount(log.Path()), 5u);
    auto events = log.Events();
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 3u);
    EXPECT_EQ(events->front().Message, "three");
    // The next append has more readable events than the maximum: the rewrite drops the corrupt lines.
    ASSERT_TRUE(log.Append(ev("s", "four")));
    EXPECT_EQ(lineCount(log.Path()), 3u);
    EXPECT_EQ(log.Events()->back().Message, "two");
}

// A missing file reads as an empty list, Clear succeeds on it, and Clear after an append deletes
// the file.
TEST(History, ClearAndMissingFile) {
    TempDir t;
    Log log((t / "none/history.jsonl").string());
    auto empty = log.Events();
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(log.Clear());
    ASSERT_TRUE(log.Append(ev("s", "x")));
    ASSERT_TRUE(log.Clear());
    EXPECT_FALSE(std::filesystem::exists(log.Path()));
}

// Unlike a corrupt line, a 5 MiB line is not skipped: the whole read fails.
TEST(History, OverlongLineFailsTheRead) {
    TempDir t;
    Log log((t / "history.jsonl").string());
    test::writeText(log.Path(), std::string(5 * 1024 * 1024, 'x') + "\n");
    EXPECT_FALSE(log.Events());
}

// Two processes appending while the log is full: no event of either is lost
// to the other's trim.
TEST(History, ConcurrentAppendsFromTwoProcessesAllSurvive) {
    TempDir t;
    std::string path = (t / "history.jsonl").string();
    {
        Log log(path, 100);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(log.Append(ev("filler", "f")));
    }
    // The child appends 30 events through its own Log on the same path. _exit ends it there, so it
    // neither runs the parent's branch below nor unwinds the copied TempDir.
    pid_t pid = fork();
    if (pid == 0) {
        Log other(path, 100);
        bool ok = true;
        // Once an append fails, the && stops further appends and ok stays false.
        for (int i = 0; i < 30; ++i) ok = ok && other.Append(ev("child", "c" + std::to_string(i))).has_value();
        _exit(ok ? 0 : 1);
    }
    Log log(path, 100);
    std::vector<std::thread> threads;
    for (int th = 0; th < 2; ++th)
        threads.emplace_back([&, th] {
            for (int i = 0; i < 15; ++i) EXPECT_TRUE(log.Append(ev("parent", "p" + std::to_string(th * 100 + i))));
        });
    for (auto& th : threads) th.join();
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto events = log.Events();
    ASSERT_TRUE(events);
    // 100 fillers plus 60 new events exceed the cap of 100. The newest 100 must hold all 30 child
    // and 30 parent events; a trim based on a stale read would drop some.
    EXPECT_EQ(events->size(), 100u);
    int child = 0, parent = 0;
    for (const auto& e : *events) {
        child += e.Site == "child";
        parent += e.Site == "parent";
    }
    EXPECT_EQ(child, 30);
    EXPECT_EQ(parent, 30);
}

TEST(History, ScopeLabels) {
    EXPECT_EQ(scopeLabel("full"), "Full");
    EXPECT_EQ(scopeLabel("content"), "Content");
    EXPECT_EQ(scopeLabel("database"), "Database");
    EXPECT_EQ(scopeLabel("content-db"), "Content + DB");
    // Any unknown scope falls back to "Backup".
    EXPECT_EQ(scopeLabel("weird"), "Backup");
}

namespace {

struct HistoryApi : ::testing::Test {
    TempDir t;
    test::ScopedEnv backups{"VANTOR_BACKUPS", (t / "Backups").c_str()};
    std::string storePath = (t / "cfg/config.json").string();
    // The log sits beside the store's config file, and the same pointer is handed to the Server.
    std::shared_ptr<Log> log = std::make_shared<Log>(DefaultPath(storePath));

    Json get(dashboard::Server& s, const std::string& target, const std::string& method = "GET",
             int want = 200) {
        http::Response res = test::call(s, method, target);
        EXPECT_EQ(res.status, want) << target << " " << res.body;
        // An undecodable body becomes an empty Json, so field comparisons fail instead of
        // throwing.
        return decodeAll(res.body).value_or(Json());
    }
    static std::vector<std::string> messages(const Json& j) {
        std::vector<std::string> out;
        for (const auto& e : j["events"]) out.push_back(e["message"]);
        return out;
    }
};

}  // namespace

// Four events are appended; the last, with no site, comes first in the unfiltered list.
TEST_F(HistoryApi, Filters) {
    dashboard::Server server(*config::Store::New(storePath), log);
    ASSERT_TRUE(log->Append(ev("shop", "Full backup saved to shop-1")));
    ASSERT_TRUE(log->Append(ev("shop", "Backup failed: disk full", false)));
    ASSERT_TRUE(log->Append(ev("blog", "Restore of blog-1 failed: nope", false)));
    ASSERT_TRUE(log->Append(ev("", "Could not read the site list: SHOP", false)));

    Json all = get(server, "/api/history");
    EXPECT_EQ(all["persistent"], true);
    EXPECT_EQ(messages(all).size(), 4u);
    EXPECT_EQ(messages(all).front(), "Could not read the site list: SHOP");

    struct Case { std::string query; std::vector<std::string> want; };
    // site must match exactly ("sho" finds nothing), and only failed=1 filters ("true" returns all
    // four). q is trimmed, matched without regard to case against message or site, and combined
    // with the other filters.
    const Case cases[] = {
        {"site=shop", {"Backup failed: disk full", "Full backup saved to shop-1"}},
        {"site=sho", {}},
        {"failed=1", {"Could not read the site list: SHOP", "Restore of blog-1 failed: nope", "Backup failed: disk full"}},
        {"failed=true", {"Could not read the site list: SHOP", "Restore of blog-1 failed: nope",
                         "Backup failed: disk full", "Full backup saved to shop-1"}},
        {"failed=1&q=+SHOP+", {"Could not read the site list: SHOP", "Backup failed: disk full"}},
        {"q=BLOG", {"Restore of blog-1 failed: nope"}},
        {"q=saved&site=shop", {"Full backup saved to shop-1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(messages(get(server, "/api/history?" + c.query)), c.want) << c.query;

    // Clearing is answered ok and can be repeated on an already empty log; POST is refused with
    // 405.
    EXPECT_EQ(get(server, "/api/history", "DELETE"), (Json{{"ok", true}}));
    EXPECT_EQ(get(server, "/api/history")["events"], Json::array());
    EXPECT_EQ(get(server, "/api/history", "DELETE"), (Json{{"ok", true}}));
    get(server, "/api/history", "POST", 405);
}

// Without a log the endpoint still answers, reporting an empty list, persistent false, and ok for
// DELETE.
TEST_F(HistoryApi, WithoutALog) {
    dashboard::Server server(*config::Store::New(storePath));
    EXPECT_EQ(get(server, "/api/history"), (Json{{"events", Json::array()}, {"persistent", false}}));
    EXPECT_EQ(get(server, "/api/history", "DELETE"), (Json{{"ok", true}}));
}

TEST_F(HistoryApi, ReadFailureIs500) {
    dashboard::Server server(*config::Store::New(storePath), log);
    // A 5 MiB line makes the read fail, which the endpoint reports as a 500 with an error message.
    test::writeText(log->Path(), std::string(5 * 1024 * 1024, 'x'));
    Json j = get(server, "/api/history", "GET", 500);
    EXPECT_FALSE(j["error"].get<std::string>().empty());
}
