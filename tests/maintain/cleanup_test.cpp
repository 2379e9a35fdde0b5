// Counting and removing database clutter, with WP-CLI scripted by the test.
#include <gtest/gtest.h>

#include <numeric>

#include "core/quote.hpp"
#include "maintain/cleanup.hpp"
#include "maintain/scripted.hpp"

namespace sitewarden::maintain {
namespace {

using test::Scripted;
using Args = std::vector<std::string>;

// kTypes joins with commas the four names that site() returns for "post-type list"; the trash and
// auto-draft queries must carry it exactly.
const config::Site kSite{.Name = "shop", .Root = "/srv/shop"};
const std::string kTypes = "--post_type=post,page,attachment,wp_block";

// numbers(1000, 3) gives "1000 1001 1002".
std::string numbers(int from, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(std::to_string(from + i));
    return join(ids, " ");
}

// A site with 450 revisions, 2 trashed posts, no auto-drafts, 3 spam and no
// trashed comments, and 2 expired transients of 3.
Result<std::string> site(const Args& a) {
    // Calls are matched as one space-joined line. Any call not listed fails with its own text, so
    // an unexpected call shows up in the error.
    const std::string line = join(a, " ");
    if (line == "post-type list --field=name") return "post\npage\nattachment\nwp_block\n";
    if (line == "post list --post_type=revision --format=ids") return numbers(1000, 450);
    if (line == "post list --post_status=trash " + kTypes + " --format=ids") return "7 9";
    if (line == "post list --post_status=auto-draft " + kTypes + " --format=ids") return "";
    if (line == "comment list --status=spam --format=ids") return "31 32 33";
    // A lone newline must count as zero ids, like the empty auto-draft answer.
    if (line == "comment list --status=trash --format=ids") return "\n";
    if (line == "transient list --fields=name,expiration --human-readable --format=json")
        return R"([{"name":"feed_1","expiration":"expired"},{"name":"doing_cron","expiration":"never expires"},)"
               R"({"name":"theme_cache","expiration":"expired"},{"name":"later","expiration":"4 hours"}])";
    // Every delete call succeeds, whatever ids it is given.
    if (a[1] == "delete" || line == "transient delete --expired" || line == "db optimize") return "Success: done\n";
    return fail("exit status 1: Error: unexpected " + line);
}

TEST(PreviewCleanup, CountsEveryKindInOrder) {
    Scripted s;
    s.wp = site;
    auto got = PreviewCleanup(s.runner(), nullptr, kSite);
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> summary;
    for (const auto& item : *got) summary.push_back(item.Key + "=" + std::to_string(item.Count));
    // The order is fixed whatever the site returns; revisions are flagged not safe and trashed
    // posts safe.
    EXPECT_EQ(summary, (Args{"revisions=450", "trash=2", "auto-drafts=0", "spam=3", "trash-comments=0", "transients=2"}));
    EXPECT_FALSE((*got)[0].Safe);
    EXPECT_TRUE((*got)[1].Safe);
    EXPECT_EQ(dumpJson(toJson((*got)[1])),
              R"({"key":"trash","label":"Trashed posts and pages","detail":"Content in the trash. WordPress empties it after 30 days on its own; this does it now.","count":2,"safe":true})");
    EXPECT_TRUE(s.backups.empty());
    // The post types are asked once for both post kinds.
    EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), Args{"post-type", "list", "--field=name"}), 1);
}

TEST(PreviewCleanup, LeavesOutWhatCannotBeCountedAndFailsWhenNothingCan) {
    Scripted s;
    s.wp = [](const Args& a) -> Result<std::string> {
        // Only the first line of the error is logged ("more" is dropped). Both comment kinds are
        // left out, leaving 4 of 6 items.
        if (a[0] == "comment") return fail("exit status 1: Error: comments are off\nmore");
        return site(a);
    };
    auto got = PreviewCleanup(s.runner(), nullptr, kSite);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 4u);
    EXPECT_EQ(s.log,
              "Could not count Spam comments: exit status 1: Error: comments are off\n"
              "Could not count Trashed comments: exit status 1: Error: comments are off\n");

    // A Scripted with no wp set fails every call; when not one kind can be counted, preview fails
    // as a whole.
    Scripted none;  // every call fails
    auto nothing = PreviewCleanup(none.runner(), nullptr, kSite);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().text(), "nothing could be counted; is wp-cli working on this site?");
}

TEST(Cleanup, RemovesTheChosenKindsInBatchesAfterASnapshot) {
    Scripted s;
    s.wp = site;
    // The duplicate "revisions" and the unknown "nonsense" are ignored. Removed is keyed by kind,
    // with the count found at removal time.
    auto got = Cleanup(s.runner(), nullptr, kSite, {"transients", "revisions", "spam", "revisions", "nonsense"}, true);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Snapshot, "/backups/site-database");
    EXPECT_EQ(got->Removed, (std::map<std::string, std::int64_t>{{"revisions", 450}, {"spam", 3}, {"transients", 2}}));
    EXPECT_TRUE(got->Failed.empty());
    EXPECT_TRUE(got->Optimized);

    // After the counting: the snapshot, then removal in table order.
    auto backup = std::find(s.calls.begin(), s.calls.end(), Args{"<backup database>"});
    ASSERT_NE(backup, s.calls.end());
    std::vector<std::string> after;
    // Each delete call is shortened to its kind, flag, number of ids and first id, so batch sizes
    // can be checked.
    for (auto it = backup + 1; it != s.calls.end(); ++it) {
        const Args& a = *it;
        if (a[1] == "delete" && a[0] != "transient")
            after.push_back(a[0] + " delete " + a[2] + " x" + std::to_string(a.size() - 3) + " from " + a[3]);
        else
            after.push_back(join(a, " "));
    }
    // Kinds run in table order, not request order, and each is listed again after the snapshot.
    // The 450 revisions go in batches of 200, 200 and 50, starting at ids 1000, 1200 and 1400.
    // Transients use "--expired" instead of ids.
    EXPECT_EQ(after, (Args{"post list --post_type=revision --format=ids",
                           "post delete --force x200 from 1000",
                           "post delete --force x200 from 1200",
                           "post delete --force x50 from 1400",
                           "comment list --status=spam --format=ids",
                           "comment delete --force x3 from 31",
                           "transient delete --expired",
                           "db optimize"}));
    EXPECT_NE(s.log.find("Snapshot before database cleanup (database)…\n"), std::string::npos);
    EXPECT_NE(s.log.find("Removing post revisions (450)…\n"), std::string::npos);
    EXPECT_NE(s.log.find("Removing expired transients (2)…\nOptimising tables…\n"), std::string::npos);
    EXPECT_EQ(dumpJson(toJson(*got)),
              R"({"snapshot":"/backups/site-database","removed":{"revisions":450,"spam":3,"transients":2},"optimized":true})");
}

TEST(Cleanup, NothingToRemoveStillSnapshotsAndMakesNoDeleteCall) {
    Scripted s;
    s.wp = site;
    // Kinds with nothing in them are still reported with 0. The snapshot is taken anyway, no
    // delete call is made, and passing false skips "db optimize".
    auto got = Cleanup(s.runner(), nullptr, kSite, {"auto-drafts", "trash-comments"}, false);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(s.backups, (Args{"database"}));
    EXPECT_EQ(got->Removed, (std::map<std::string, std::int64_t>{{"auto-drafts", 0}, {"trash-comments", 0}}));
    for (const auto& a : s.calls) EXPECT_NE(a.size() > 1 ? a[1] : "", "delete") << join(a, " ");
    EXPECT_FALSE(got->Optimized);

    Scripted unknown;
    unknown.wp = site;
    // An all-unknown choice still takes a snapshot and reports an empty removed map.
    auto only = Cleanup(unknown.runner(), nullptr, kSite, {"everything"}, false);
    ASSERT_TRUE(only);
    EXPECT_EQ(unknown.backups.size(), 1u);
    EXPECT_EQ(dumpJson(toJson(*only)), R"({"snapshot":"/backups/site-database","removed":{},"optimized":false})");
}

TEST(Cleanup, RefusesAnEmptyChoice) {
    Scripted s;
    s.wp = site;
    // Refused before the first wp call or snapshot.
    auto got = Cleanup(s.runner(), nullptr, kSite, {}, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "choose at least one thing to clean");
    EXPECT_TRUE(s.calls.empty());
}

TEST(Cleanup, FailedSnapshotRemovesNothing) {
    Scripted s;
    s.wp = site;
    s.backup = [](const std::string&) -> Result<std::string> { return fail("mkdir /b: not a directory"); };
    auto got = Cleanup(s.runner(), nullptr, kSite, {"revisions", "spam", "transients"}, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "the snapshot before database cleanup failed, so nothing was changed: mkdir /b: not a directory");
    // The backup is the last call, so no listing or delete follows a failed snapshot.
    EXPECT_EQ(s.calls.back(), Args{"<backup database>"});
}

TEST(Cleanup, AFailingBatchStopsItsKindOnly) {
    Scripted s;
    int batches = 0;
    s.wp = [&](const Args& a) -> Result<std::string> {
        // The second revision batch fails, so the 200 ids from the first batch are gone but not
        // reported.
        if (a[0] == "post" && a[1] == "delete" && ++batches == 2) return fail("exit status 1: Error: lock wait timeout\nand more");
        if (a == Args{"db", "optimize"}) return fail("exit status 1: Error: The storage engine doesn't support optimize");
        return site(a);
    };
    auto got = Cleanup(s.runner(), nullptr, kSite, {"revisions", "spam"}, true);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(batches, 2);
    EXPECT_EQ(got->Removed, (std::map<std::string, std::int64_t>{{"spam", 3}}));
    // Revisions stop at the failing batch (batches stays 2) and record only the first line of the
    // error. Spam is still removed, and the failed optimise leaves Optimized false.
    EXPECT_EQ(got->Failed, (std::map<std::string, std::string>{{"revisions", "exit status 1: Error: lock wait timeout"}}));
    EXPECT_FALSE(got->Optimized);
    EXPECT_NE(s.log.find("  failed: exit status 1: Error: lock wait timeout\n"), std::string::npos);
    EXPECT_NE(s.log.find("  optimise skipped: exit status 1: Error: The storage engine doesn't support optimize\n"),
              std::string::npos);
}

}  // namespace
}  // namespace sitewarden::maintain
