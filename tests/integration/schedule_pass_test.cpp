// "sitewarden --schedule-pass" as its own process against a real store and a
// real WordPress site on a private MariaDB server.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "backup/format.hpp"
#include "config/store.hpp"
#include "core/command.hpp"
#include "core/context.hpp"
#include "history/log.hpp"
#include "support/mariadb.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress.hpp"

using namespace sitewarden;
namespace fs = std::filesystem;

// The real binary runs twice at once. Only shop has a schedule; idle has a root that does not
// exist and no schedule fields, so it must produce no set.
TEST(SchedulePass, TwoPassesAtOnceBackUpADueSiteOnceAndRecordIt) {
    test::TempDir t;
    auto db = test::MariaDB::start();
    ASSERT_TRUE(db) << db.error().text();
    auto wp = test::WordPressSite::create(**db, (t / "site").string());
    ASSERT_TRUE(wp) << wp.error().text();

    // VANTOR_CONFIG and VANTOR_BACKUPS in the child environment point the pass at this store and
    // backups folder.
    std::string storePath = (t / "cfg/config.json").string();
    std::string backups = (t / "Backups").string();
    fs::create_directories(t / "tmp");
    auto store = *config::Store::New(storePath);
    config::Config cfg;
    // With LastRun left at its default, shop counts as due on the first pass. Keep is 2.
    cfg.Sites["shop"] = config::Site{.Name = "shop", .Root = (*wp)->root(),
                                     .schedule = {.Every = "daily", .Hour = 0, .Keep = 2}};
    cfg.Sites["idle"] = config::Site{.Name = "idle", .Root = "/nowhere"};
    ASSERT_TRUE(store.Save(cfg));

    // No wp on this PATH: the backup takes the secure dump fallback.
    std::vector<std::string> env = {"HOME=" + (t / "home").string(), "VANTOR_CONFIG=" + storePath,
                                    "VANTOR_BACKUPS=" + backups, "TMPDIR=" + (t / "tmp").string(),
                                    "XDG_CONFIG_HOME=" + (t / "xdg").string(), "PATH=/usr/bin:/bin"};
    // Each pass must exit successfully within five minutes and print nothing on stdout or stderr,
    // even the pass that found the lock taken.
    auto runPass = [&] {
        Command c{.args = {std::string(SW_BINARY_DIR) + "/sitewarden", "--schedule-pass"}, .env = env,
                  .stdoutTo = Output::captured(), .stderrTo = Output::captured()};
        auto out = c.run(Context::withTimeout(Context::background(), std::chrono::minutes(5)));
        EXPECT_TRUE(out.ok()) << out.status.error().text() << out.err;
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, "");
    };
    // Two passes started at the same moment: the lock lets exactly one work.
    std::thread other(runPass);
    runPass();
    other.join();

    std::vector<std::string> sets;
    for (auto& e : fs::directory_iterator(backups)) sets.push_back(e.path().filename());
    // Exactly one set shows that only one of the two concurrent passes backed up shop.
    ASSERT_EQ(sets.size(), 1u);
    auto m = backup::ReadManifest(backups + "/" + sets[0]);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->site, "shop");
    EXPECT_EQ(m->scope, "full");
    // The set's files are checked against its manifest for the full scope.
    EXPECT_TRUE(backup::verifyManifestFiles(backups + "/" + sets[0], "full", *m));

    auto after = store.Load();
    ASSERT_TRUE(after);
    Time lastRun = after->Sites["shop"].schedule.LastRun;
    EXPECT_FALSE(lastRun.isZero());
    // LastRun must be set, and within the last five minutes.
    EXPECT_LE(Time::now() - lastRun, std::chrono::minutes(5));

    history::Log log(history::DefaultPath(storePath));
    auto events = log.Events();
    ASSERT_TRUE(events);
    // Newest first: the new set was read back after it was made.
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[1].Message, "Scheduled backup of shop completed.");
    EXPECT_EQ((*events)[0].Kind, "verify");
    EXPECT_EQ((*events)[0].Message, "Backup " + sets[0] + " verified.");
    for (const auto& e : *events) {
        // Both events come from the schedule and are marked OK.
        EXPECT_EQ(e.Source, "schedule");
        EXPECT_TRUE(e.OK) << e.Message;
    }

    // At once again: nothing is due, nothing new.
    runPass();
    size_t count = 0;
    for (auto& e : fs::directory_iterator(backups)) count += e.is_directory();
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(log.Events()->size(), 2u);
    // The third pass leaves LastRun unchanged, which confirms it did nothing.
    EXPECT_EQ(store.Load()->Sites["shop"].schedule.LastRun, lastRun);
    // Any entry still in the temporary folder counts as a failure.
    for (auto& e : fs::directory_iterator(t / "tmp")) ADD_FAILURE() << "left behind: " << e.path();
}
