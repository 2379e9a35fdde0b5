// The board of running and ended transfers: what a client that follows a
// copy reads, and that what it keeps stays bounded.
#include <gtest/gtest.h>

#include "offsite/copies.hpp"

namespace sitewarden::offsite {
namespace {

// Each test uses sets of its own: the board is the process's.
Json find(const Json& list, const std::string& set) {
    for (const auto& j : list)
        if (j["set"] == set) return j;
    return nullptr;
}

TEST(TransferBoard, FollowsATransferFromStartToItsEndWithItsLog) {
    TransferBoard& board = TransferBoard::shared();
    const std::string set = "board-01-01-2026_00-00-00";
    board.start(set, "upload");
    Json t = find(board.toJson(), set);
    ASSERT_TRUE(t.is_object());
    EXPECT_EQ(t["direction"], "upload");
    EXPECT_EQ(t["bytes"], 0);
    EXPECT_EQ(t["log_lines"], 0);

    Runner r = board.logging(Runner{}, set);
    r.status("Copying");
    r.Out("half a ");
    board.tracker()(Transfer{set, "upload", Stats{.bytes = 500, .totalBytes = 1000, .rate = 250}});
    // A second start of the same set keeps what the first gathered.
    board.start(set, "upload");
    Json running = board.toJson();
    t = find(running, set);
    ASSERT_TRUE(t.is_object());
    EXPECT_EQ(t["bytes"], 500);
    EXPECT_EQ(t["total_bytes"], 1000);
    EXPECT_EQ(t["rate"], 250.0);
    EXPECT_EQ(t["log"], "→ Copying...\n");
    EXPECT_EQ(t["log_lines"], 1);

    board.finish(set, false, "The destination refused to write");
    EXPECT_TRUE(find(board.toJson(), set).is_null());
    Json ended = board.endedJson();
    t = find(ended, set);
    ASSERT_TRUE(t.is_object());
    EXPECT_EQ(t["ok"], false);
    EXPECT_EQ(t["message"], "The destination refused to write");
    // The unended line is not lost.
    EXPECT_EQ(t["log"], "→ Copying...\nhalf a \n");
    EXPECT_EQ(t["log_lines"], 2);
    // Writing after the end goes nowhere.
    r.Out("late\n");
    EXPECT_EQ(find(board.endedJson(), set)["log_lines"], 2);
}

TEST(TransferBoard, KeepsTheNewestLinesAndTheLastFewEnded) {
    TransferBoard& board = TransferBoard::shared();
    const std::string set = "long-01-01-2026_00-00-00";
    board.start(set, "upload");
    Runner r = board.logging(Runner{}, set);
    for (int i = 0; i < 1000; ++i) r.Out("line " + std::to_string(i) + "\n");
    Json t = find(board.toJson(), set);
    ASSERT_TRUE(t.is_object());
    EXPECT_EQ(t["log_lines"], 1000);
    std::string log = t["log"];
    EXPECT_EQ(log.rfind("line 999\n"), log.size() - 9);
    EXPECT_EQ(log.find("line 0\n"), std::string::npos);
    EXPECT_LT(log.size(), 4000u);
    board.finish(set, true, "ok");

    for (int i = 0; i < 20; ++i) {
        std::string name = "many" + std::to_string(i) + "-01-01-2026_00-00-00";
        board.start(name, "download");
        board.finish(name, true, "done " + std::to_string(i));
    }
    Json ended = board.endedJson();
    EXPECT_LE(ended.size(), 10u);
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended[0]["set"], "many19-01-01-2026_00-00-00");
    EXPECT_TRUE(find(ended, set).is_null());

    // A plain finish leaves nothing among the ended.
    board.start("quiet-01-01-2026_00-00-00", "verify");
    board.finish("quiet-01-01-2026_00-00-00");
    EXPECT_TRUE(find(board.toJson(), "quiet-01-01-2026_00-00-00").is_null());
    EXPECT_TRUE(find(board.endedJson(), "quiet-01-01-2026_00-00-00").is_null());
}

}  // namespace
}  // namespace sitewarden::offsite
