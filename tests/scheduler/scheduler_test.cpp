/*
 * Tests for the backup scheduler. Schedule::Due decides from LastRun, Hour and Every whether a
 * site is due. Scheduler::RunOnce takes schedule.lock in the config folder, reloads each site, and
 * backs up the due ones through hooks the fixture replaces (clock, backup, verify, afterBackup,
 * notify, record, missingDependencies). After a backup it verifies and prunes sets and keeps
 * LastRun on success. It keeps a newest-first event list, capped at 200, which the dashboard's
 * /api/schedule endpoint reads. The time zone is pinned, and the backups folder, HOME and the
 * config file live under a temp folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>

#include "backup/format.hpp"
#include "core/files.hpp"
#include "core/lock.hpp"
#include "dashboard/server.hpp"
#include "scheduler/scheduler.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::scheduler;
using sitewarden::test::ScopedEnv;
using sitewarden::test::TempDir;
namespace fs = std::filesystem;

// The local zone is fixed for these tests so the wall-clock hours mean what they say.
struct FixedZone {
    // tzset makes the C library reread TZ, so local() and Due agree on wall-clock hours.
    ScopedEnv tz{"TZ", "Europe/Amsterdam"};
    FixedZone() { tzset(); }
    ~FixedZone() { tzset(); }
};

static Time local(int y, int mo, int d, int h, int mi) { return Time::fromCivilLocal(y, mo, d, h, mi, 0); }

TEST(Due, Table) {
    FixedZone zone;
    struct Case { const char* what; config::Schedule s; Time now; bool due; };
    auto sched = [](const char* every, int hour, Time last, int weekday = 0) {
        return config::Schedule{.Every = every, .Hour = hour, .Weekday = weekday, .LastRun = last};
    };
    // The cases require both a full period since LastRun and a local hour at or past Hour. Take a
    // run at 03:10: the next day at 03:05 is only 23h55m later, so not due, while 03:15 is due. A
    // run at 23:50 is not due the next evening at 23:40 (23h50m) nor after midnight at 00:10,
    // which is too early in the day. With no LastRun only the hour counts, Weekday is ignored, and
    // Every must be exactly "daily" or "weekly".
    const Case cases[] = {
        {"daily, ran yesterday 03:10, now 03:05", sched("daily", 3, local(2026, 5, 1, 3, 10)), local(2026, 5, 2, 3, 5), false},
        {"daily, ran yesterday 03:10, now 03:15", sched("daily", 3, local(2026, 5, 1, 3, 10)), local(2026, 5, 2, 3, 15), true},
        {"never ran, before the hour", sched("daily", 3, Time()), local(2026, 5, 2, 2, 59), false},
        {"never ran, at the hour", sched("daily", 3, Time()), local(2026, 5, 2, 3, 0), true},
        {"hour 0 any hour once due", sched("daily", 0, local(2026, 5, 1, 10, 0)), local(2026, 5, 2, 10, 1), true},
        {"hour 0, period not over", sched("daily", 0, local(2026, 5, 1, 10, 0)), local(2026, 5, 2, 9, 59), false},
        {"hour 23, last 23:50, next evening", sched("daily", 23, local(2026, 5, 1, 23, 50)), local(2026, 5, 2, 23, 40), false},
        {"hour 23, last 23:50, after midnight", sched("daily", 23, local(2026, 5, 1, 23, 50)), local(2026, 5, 3, 0, 10), false},
        {"hour 23, last 23:50, second evening", sched("daily", 23, local(2026, 5, 1, 23, 50)), local(2026, 5, 3, 23, 0), true},
        {"weekly, six days", sched("weekly", 2, local(2026, 5, 1, 2, 0), 3), local(2026, 5, 7, 12, 0), false},
        {"weekly ignores weekday", sched("weekly", 2, local(2026, 5, 1, 2, 0), 3), local(2026, 5, 8, 2, 30), true},
        {"off", sched("", 0, Time()), local(2026, 5, 8, 12, 0), false},
        {"unknown every", sched("monthly", 0, Time()), local(2026, 5, 8, 12, 0), false},
        {"Daily is not daily", sched("Daily", 0, Time()), local(2026, 5, 8, 12, 0), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.s.Due(c.now), c.due) << c.what;
}

namespace {

struct Pass : ::testing::Test {
    FixedZone zone;
    TempDir t;
    // The backups folder is given through the environment variable below. The store's file lives
    // under cfg.
    std::string backups = (t / "Backups").string();
    ScopedEnv backupsEnv{"VANTOR_BACKUPS", backups.c_str()};
    ScopedEnv home{"HOME", (t / "home").c_str()};
    // The fixture assumes the store opens and dereferences the result.
    config::Store store = *config::Store::New((t / "cfg/config.json").string());
    Time clockNow = local(2026, 5, 2, 4, 0);
    std::vector<std::string> backedUp;
    std::vector<Event> notified;

    std::unique_ptr<Scheduler> make() {
        auto s = std::make_unique<Scheduler>(store);
        // The clock reads clockNow through this, so a test moves time by assigning clockNow
        // between passes.
        s->clock = [this] { return clockNow; };
        s->notify = [this](const Event& e) { notified.push_back(e); };
        // A real set folder with a manifest, as backup creation leaves it.
        s->backup = [this](const ContextPtr&, const config::Site& site, const std::string& scope,
                           const std::string& dir) -> Result<std::string> {
            backedUp.push_back(site.Name + ":" + scope);
            // The two-line message lets tests check that events keep only the first line.
            if (site.Root == "/fail") return fail("archive files: tar: cannot open\nmore detail");
            std::string set = joinPath(dir, backup::backupDirName(site.Name, clockNow));
            TRY(mkdirAll(set));
            backup::Manifest m{.site = site.Name, .scope = scope, .source = site.Root, .createdAt = clockNow.utc()};
            TRY(backup::writeManifest(set, m));
            return set;
        };
        return s;
    }
    void addSite(const std::string& name, config::Schedule sched, const std::string& root = "/srv") {
        ASSERT_TRUE(store.Update([&](config::Config& c) -> Result<bool> {
            c.Sites[name] = config::Site{.Name = name, .Root = root, .schedule = sched};
            return true;
        }));
    }
    // Flattens events as kind|site|message, in the order Events() returns them.
    static std::vector<std::string> messages(Scheduler& s) {
        std::vector<std::string> out;
        for (const auto& e : s.Events()) out.push_back(e.kind + "|" + e.site + "|" + e.message);
        return out;
    }
};

}  // namespace

TEST_F(Pass, BacksUpDueSitesMarksThemAndRecords) {
    // The scope " content+db " must reach the backup as "content-db". At 04:00, "later" (hour 5)
    // is not due, and the empty schedule is off.
    addSite("blog", {.Every = "daily", .Hour = 3, .Scope = " content+db "});
    addSite("later", {.Every = "daily", .Hour = 5});
    addSite("off", {});
    auto s = make();
    std::vector<history::Event> recorded;
    s->record = [&](const Event& e) {
        recorded.push_back({.At = e.at, .Site = e.site, .Kind = e.kind, .Message = e.message, .OK = e.ok});
    };
    s->RunOnce(Context::background());
    EXPECT_EQ(backedUp, (std::vector<std::string>{"blog:content-db"}));
    EXPECT_EQ(messages(*s), (std::vector<std::string>{"backup|blog|Scheduled backup of blog completed."}));
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].At, clockNow);
    EXPECT_EQ(store.Load()->Sites["blog"].schedule.LastRun, clockNow);
    EXPECT_TRUE(store.Load()->Sites["later"].schedule.LastRun.isZero());
    // A second pass at once makes nothing new.
    s->RunOnce(Context::background());
    EXPECT_EQ(backedUp.size(), 1u);
}

TEST_F(Pass, FailureKeepsLastRunAndIsTriedAgain) {
    // Hour 0 with no LastRun makes shop due, and the empty scope becomes "full". "files" is
    // rejected before any backup call.
    addSite("shop", {.Every = "daily", .Hour = 0, .Scope = ""}, "/fail");
    addSite("bad", {.Every = "weekly", .Scope = "files"});
    auto s = make();
    s->RunOnce(Context::background());
    s->RunOnce(Context::background());
    // A failed backup leaves LastRun zero, so the second pass tries shop again.
    EXPECT_EQ(backedUp, (std::vector<std::string>{"shop:full", "shop:full"}));
    EXPECT_TRUE(store.Load()->Sites["shop"].schedule.LastRun.isZero());
    auto ev = messages(*s);
    // Two events per pass, every one notified. Sites run in name order, "bad" before "shop", so
    // newest-first puts shop's failure first, keeping only the first line of its error.
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0], "error|shop|Scheduled backup of shop failed: archive files: tar: cannot open");
    EXPECT_EQ(ev[1], "error|bad|Scheduled backup not started: scope must be content, database, full, or content-db");
    EXPECT_EQ(notified.size(), 4u);
}

TEST_F(Pass, MissingProgramsAreNamed) {
    addSite("shop", {.Every = "daily"});
    auto s = make();
    // The names this hook returns are joined with ", " into the event, and no backup is attempted.
    s->missingDependencies = [](const ContextPtr&, const config::Site&) {
        return std::vector<std::string>{"wp", "tar"};
    };
    s->RunOnce(Context::background());
    EXPECT_TRUE(backedUp.empty());
    EXPECT_EQ(messages(*s), (std::vector<std::string>{
                                "error|shop|Scheduled backup not started: shop is missing wp, tar on the server."}));
}

TEST_F(Pass, ReloadsEachSiteJustBeforeItsBackup) {
    addSite("a-first", {.Every = "daily"});
    addSite("b-off", {.Every = "daily"});
    addSite("c-gone", {.Every = "daily"});
    auto s = make();
    auto inner = s->backup;
    // Site names sort a-, b-, c-, so this edit lands before the other two are reloaded. One is
    // switched off and one removed, so only the first is backed up.
    s->backup = [&](const ContextPtr& ctx, const config::Site& site, const std::string& scope,
                    const std::string& dir) -> Result<std::string> {
        // While the first site is backed up, the user switches one off and removes another.
        (void)store.Update([](config::Config& c) -> Result<bool> {
            c.Sites["b-off"].schedule.Every = "";
            c.Sites.erase("c-gone");
            return true;
        });
        return inner(ctx, site, scope, dir);
    };
    s->RunOnce(Context::background());
    EXPECT_EQ(backedUp, (std::vector<std::string>{"a-first:full"}));
}

TEST_F(Pass, AnotherHolderOfTheLockMeansNoPassAndNoEvents) {
    addSite("shop", {.Every = "daily"});
    ASSERT_TRUE(mkdirAll(store.Dir()));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child takes the lock and holds it for 2 seconds. The pipe makes the parent wait until
    // the lock is actually held.
    pid_t pid = fork();
    if (pid == 0) {
        auto lock = FileLock::acquire(joinPath(store.Dir(), "schedule.lock"));
        char c = 'x';
        (void)!write(ready[1], &c, 1);
        sleep(2);
        _exit(lock ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    auto s = make();
    // With the lock held elsewhere the pass does nothing and records no event.
    s->RunOnce(Context::background());
    EXPECT_TRUE(backedUp.empty());
    EXPECT_TRUE(s->Events().empty());
    int status;
    // Once the child exits its lock is released, and the next pass runs.
    waitpid(pid, &status, 0);
    s->RunOnce(Context::background());
    EXPECT_EQ(backedUp.size(), 1u);
}

TEST_F(Pass, PruneKeepsTheNewestAndLeavesOtherSitesAlone) {
    fs::create_directories(backups);
    // Creates a set folder and backdates its modification time by ageHours, because pruning goes
    // by folder time, not by name.
    auto set = [&](const std::string& name, int ageHours) {
        fs::create_directories(fs::path(backups) / name);
        struct utimbuf tb{};
        tb.actime = tb.modtime = ::time(nullptr) - ageHours * 3600;
        ::utime((fs::path(backups) / name).c_str(), &tb);
    };
    // Names sort differently from their ages on purpose.
    set("shop-05-01-2026_00-00-00", 1);
    set("shop-01-01-2026_00-00-00", 2);
    set("shop-04-01-2026_00-00-00", 3);
    set("shop-02-01-2026_00-00-00", 4);
    set("shop-03-01-2026_00-00-00", 5);
    set("shop-old-01-01-2020_00-00-00", 100);
    set("shop-notes", 100);
    fs::create_directories(fs::path(backups) / ".trash/shop-06-01-2026_00-00-00");
    // With keep 3, shop's sets aged 1 to 3 hours stay and those aged 4 and 5 go, so 2 are removed.
    // "shop-old-…" and "shop-notes" are not taken as shop's sets. Anything under .trash is left
    // alone.
    auto removed = Scheduler::prune(backups, "shop", 3);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, 2);
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(backups)) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"shop-05-01-2026_00-00-00", "shop-01-01-2026_00-00-00",
                                           "shop-04-01-2026_00-00-00", "shop-old-01-01-2020_00-00-00",
                                           "shop-notes", ".trash"}));
    EXPECT_TRUE(fs::exists(fs::path(backups) / ".trash/shop-06-01-2026_00-00-00"));
    // A second prune finds exactly three sets and removes none.
    EXPECT_EQ(*Scheduler::prune(backups, "shop", 3), 0);
    // Metacharacters in a name are literal.
    EXPECT_EQ(*Scheduler::prune(backups, "shop.*", 1), 0);
}

TEST_F(Pass, PruneAfterAScheduledBackup) {
    // With Keep 1, the second day's backup prunes the first set, while Keep 0 keeps every set.
    addSite("shop", {.Every = "daily", .Keep = 1});
    addSite("keepall", {.Every = "daily", .Keep = 0});
    auto s = make();
    for (int day = 0; day < 2; ++day) {
        clockNow = local(2026, 5, 2 + day, 4, 0);
        s->RunOnce(Context::background());
        // Folder times have one-second steps, so the sleep keeps the two sets' times apart for
        // pruning.
        sleep(day == 0 ? 1 : 0);  // distinct folder times
    }
    auto ev = messages(*s);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0], "prune|shop|Removed 1 old backup(s) of shop, keeping the newest 1.");
    EXPECT_TRUE(fs::exists(fs::path(backups) / backup::backupDirName("keepall", local(2026, 5, 2, 4, 0))));
    EXPECT_FALSE(fs::exists(fs::path(backups) / backup::backupDirName("shop", local(2026, 5, 2, 4, 0))));
}

TEST_F(Pass, EachNewSetIsVerifiedAndAFailureKeepsItLikeAFailedBackup) {
    addSite("shop", {.Every = "daily", .Keep = 1});
    auto s = make();
    std::vector<std::string> verified;
    bool damaged = false;
    // The verify hook gets each new set's path and fails with a two-line error once damaged is
    // set.
    s->verify = [&](const std::string& setDir) -> Status {
        verified.push_back(baseName(setDir));
        if (damaged) return fail("public.tar.gz: gzip: invalid data: incorrect data check\nmore");
        return {};
    };
    s->RunOnce(Context::background());
    const std::string first = backup::backupDirName("shop", clockNow);
    EXPECT_EQ(verified, (std::vector<std::string>{first}));
    EXPECT_EQ(messages(*s), (std::vector<std::string>{"verify|shop|Backup " + first + " verified.",
                                                      "backup|shop|Scheduled backup of shop completed."}));
    EXPECT_EQ(store.Load()->Sites["shop"].schedule.LastRun, clockNow);

    // The next day's set is damaged: reported and notified, kept, the old
    // good set not pruned in its favour, and the site still due.
    damaged = true;
    clockNow = local(2026, 5, 3, 4, 0);
    sleep(1);  // distinct folder times
    s->RunOnce(Context::background());
    const std::string second = backup::backupDirName("shop", clockNow);
    auto ev = messages(*s);
    // The verify failure is reported with the set's name and the first line of its error. It is
    // the only notification across both passes, since successes are not notified. No set was
    // pruned, and LastRun stays at the first run, so the site stays due.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], "verify|shop|Scheduled backup of shop failed verification (" + second +
                         " is kept): public.tar.gz: gzip: invalid data: incorrect data check");
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].kind, "verify");
    EXPECT_TRUE(fs::exists(fs::path(backups) / first));
    EXPECT_TRUE(fs::exists(fs::path(backups) / second));
    EXPECT_EQ(store.Load()->Sites["shop"].schedule.LastRun, local(2026, 5, 2, 4, 0));
}

TEST_F(Pass, OffsiteCopyFollowsLocalPruneAndItsFailureIsNotified) {
    addSite("shop", {.Every = "daily", .Keep = 1});
    auto s = make();
    bool damaged = false, copyFails = false;
    s->verify = [&](const std::string&) -> Status {
        if (damaged) return fail("public.tar.gz: damaged");
        return {};
    };
    std::vector<std::string> copied;
    // afterBackup gets the new set's path and returns events that join the scheduler's list.
    // Finding one folder on the second day shows pruning already removed the older set.
    s->afterBackup = [&](const ContextPtr&, const config::Site& site, const std::string& setDir) {
        // Local retention already ran: only the new set is left.
        size_t sets = 0;
        for (const auto& e : fs::directory_iterator(backups)) sets += e.is_directory();
        copied.push_back(baseName(setDir) + " of " + std::to_string(sets));
        return std::vector<Event>{{.at = Time(), .site = site.Name, .kind = "offsite",
                                   .message = copyFails ? "Could not copy" : "Copied", .ok = !copyFails}};
    };
    s->RunOnce(Context::background());
    clockNow = local(2026, 5, 3, 4, 0);
    sleep(1);  // distinct folder times
    copyFails = true;
    // Only the failed copy event is notified, and it is newer than the prune event.
    s->RunOnce(Context::background());
    EXPECT_EQ(copied, (std::vector<std::string>{backup::backupDirName("shop", local(2026, 5, 2, 4, 0)) + " of 1",
                                                backup::backupDirName("shop", clockNow) + " of 1"}));
    auto ev = messages(*s);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0], "offsite|shop|Could not copy");
    EXPECT_EQ(ev[1], "prune|shop|Removed 1 old backup(s) of shop, keeping the newest 1.");
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].kind, "offsite");

    // A set that fails verification is not copied.
    damaged = true;
    clockNow = local(2026, 5, 4, 4, 0);
    // The third day's set fails verification, so afterBackup is not called.
    s->RunOnce(Context::background());
    EXPECT_EQ(copied.size(), 2u);
}

TEST_F(Pass, EventsAreCappedAt200) {
    // 120 failing sites over two passes make 240 events. Only the newest 200 remain, led by the
    // last site of the second pass. The four-digit names sort in creation order.
    for (int i = 0; i < 120; ++i) addSite("s" + std::to_string(1000 + i), {.Every = "daily"}, "/fail");
    auto s = make();
    s->RunOnce(Context::background());
    s->RunOnce(Context::background());
    auto ev = s->Events();
    ASSERT_EQ(ev.size(), 200u);
    EXPECT_EQ(ev.front().site, "s1119");  // newest first
}

TEST_F(Pass, UnreadableStoreIsAnEvent) {
    // Invalid JSON in the config file gives one event with an empty site and the parse error in
    // its message.
    test::writeText(store.Path(), "{broken");
    auto s = make();
    s->RunOnce(Context::background());
    auto ev = s->Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].site, "");
    EXPECT_EQ(ev[0].message.rfind("Could not read the site list: parse config: ", 0), 0u);
}

TEST_F(Pass, CancelledContextStopsBetweenSites) {
    addSite("a", {.Every = "daily"});
    addSite("b", {.Every = "daily"});
    auto s = make();
    auto ctx = Context::withCancel(Context::background());
    auto inner = s->backup;
    s->backup = [&](const ContextPtr& c, const config::Site& site, const std::string& scope,
                    const std::string& dir) -> Result<std::string> {
        // Cancelling during the first backup lets that backup finish, but the pass checks the
        // context before the next site.
        ctx->cancel();
        return inner(c, site, scope, dir);
    };
    s->RunOnce(ctx);
    EXPECT_EQ(backedUp, (std::vector<std::string>{"a:full"}));
}

TEST_F(Pass, ScheduleEndpoint) {
    addSite("shop", {.Every = "daily", .Hour = 3, .LastRun = local(2026, 5, 1, 5, 0)});
    auto history = std::make_shared<history::Log>(history::DefaultPath(store.Path()));
    dashboard::Server server(store, history);
    auto call = [&](const std::string& method, const std::string& body) {
        http::Request req;
        req.method = method;
        req.path = "/api/schedule";
        req.body = body;
        http::Response res;
        server.serve(req, res);
        return res;
    };
    // With no scheduler attached, events is null and running is false.
    EXPECT_EQ(call("GET", "").body, "{\"events\":null,\"running\":false}\n");

    std::shared_ptr<Scheduler> s = make();
    server.setScheduler(s);
    // The last run was the previous day at 05:00, so at 04:00 less than a day has passed. The pass
    // at 04:00 a day later is due.
    s->RunOnce(Context::background());  // nothing due: last run is recent
    clockNow = local(2026, 5, 3, 4, 0);
    s->RunOnce(Context::background());
    auto got = decodeAll(call("GET", "").body);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["running"], true);
    ASSERT_EQ((*got)["events"].size(), 1u);
    EXPECT_EQ((*got)["events"][0]["message"], "Scheduled backup of shop completed.");
    auto hist = history->Events();
    ASSERT_TRUE(hist);
    ASSERT_EQ(hist->size(), 1u);
    // The scheduled backup also reaches the history log, with Source "schedule".
    EXPECT_EQ((*hist)[0].Source, "schedule");

    struct Case { std::string body; int status; std::string error; };
    // Bad every, an hour outside 0 to 23, or an unknown site gives 400 with a message. A wrongly
    // typed field or an empty body gives 400, and its message is not checked.
    const Case bad[] = {
        {R"({"site":"shop","schedule":{"every":"monthly"}})", 400, "schedule must be daily, weekly, or empty"},
        {R"({"site":"shop","schedule":{"every":"daily","hour":24}})", 400, "hour must be between 0 and 23"},
        {R"({"site":"shop","schedule":{"every":"daily","hour":-1}})", 400, "hour must be between 0 and 23"},
        {R"({"site":"nope","schedule":{"every":"daily"}})", 400, "unknown site \"nope\""},
        {R"({"site":"shop","schedule":{"hour":"3"}})", 400, ""},
        {"", 400, ""},
    };
    for (const auto& c : bad) {
        auto res = call("POST", c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ((*decodeAll(res.body))["error"], c.error);
        }
    }
    Time lastRun = store.Load()->Sites["shop"].schedule.LastRun;
    auto res = call("POST", R"({"site":"shop","schedule":{"every":"weekly","hour":5,"weekday":2,"scope":"database",)"
                            R"("keep":4,"last_run":"2000-01-01T00:00:00Z"}})");
    ASSERT_EQ(res.status, 200) << res.body;
    auto site = store.Load()->Sites["shop"];
    EXPECT_EQ(site.schedule.Every, "weekly");
    EXPECT_EQ(site.schedule.Keep, 4);
    // A last_run in the request is ignored, and the stored LastRun is kept.
    EXPECT_EQ(site.schedule.LastRun, lastRun);  // kept
    res = call("POST", R"({"site":"shop","schedule":{"every":""}})");
    ASSERT_EQ(res.status, 200);
    // An empty every switches the schedule off and still keeps LastRun. Any method other than GET
    // or POST gives 405.
    EXPECT_FALSE(store.Load()->Sites["shop"].schedule.Enabled());
    EXPECT_EQ(store.Load()->Sites["shop"].schedule.LastRun, lastRun);
    EXPECT_EQ(call("PUT", "").status, 405);
}
