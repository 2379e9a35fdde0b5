// The saved window frame: the file, the visibility rule, and what the
// start-up and before-close hooks do with a window.
#include "window/geometry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "support/tempdir.hpp"

namespace sitewarden::window {
namespace {

using test::TempDir;
using test::readText;
using test::writeText;

// Stands in for a real window. frame() and screens() return whatever the test stores in now and
// connected, and move() only records its target, so a test can see whether a move happened. The
// default screens sit side by side: 1440 by 900, then 1920 by 1080 from x 1440.
class FakeWindow final : public Window {
public:
    Frame now;
    Result<std::vector<Rect>> connected = std::vector<Rect>{{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};
    std::optional<std::pair<int, int>> movedTo;

    Frame frame() const override { return now; }
    void move(int x, int y) override { movedTo = {x, y}; }
    Result<std::vector<Rect>> screens() const override { return connected; }
};

TEST(Geometry, LoadKeepsOnlyAUsableFrame) {
    TempDir dir;
    // The rows put the smallest kept size at 200 by 200: width 150 and height 199 are refused. A
    // string x, trailing text after the object, and a non-object are refused too.
    struct Case {
        std::optional<std::string> text;
        bool found;
    } cases[] = {
        {std::nullopt, false},
        {R"({"x":10,"y":20,"width":800,"height":600,"maximised":true})", true},
        {R"({"x":10,"y":20,"width":150,"height":600})", false},
        {R"({"x":10,"y":20,"width":800,"height":199})", false},
        {R"({"x":10,"y":20,"width":200,"height":200})", true},
        {R"({"x":"10","y":20,"width":800,"height":600})", false},
        {R"({"x":10,"y":20,"width":800,"height":600} {})", false},
        {"not json", false},
        {"[]", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = (dir / ("w" + std::to_string(++n) + ".json")).string();
        // A nullopt row writes nothing, so Load sees a missing file.
        if (c.text) writeText(path, *c.text);
        auto [g, found] = Load(path);
        EXPECT_EQ(found, c.found) << c.text.value_or("(none)");
        // A refused or missing file must give a zero-valued Geometry, not a partly filled one.
        if (!found) {
            EXPECT_EQ(g.Width, 0);
            EXPECT_FALSE(g.Maximised);
        }
    }
    // A negative x is kept, because a frame may begin left of the first screen.
    writeText(dir / "full.json", R"({"x":-30,"y":40,"width":1000,"height":700,"maximised":true})");
    auto [g, found] = Load((dir / "full.json").string());
    ASSERT_TRUE(found);
    EXPECT_EQ(g.X, -30);
    EXPECT_EQ(g.Y, 40);
    EXPECT_EQ(g.Width, 1000);
    EXPECT_EQ(g.Height, 700);
    EXPECT_TRUE(g.Maximised);
}

TEST(Geometry, SaveWritesAPrivateFile) {
    TempDir dir;
    std::string path = (dir / "app/window.json").string();
    ASSERT_TRUE(Save(path, 12, -5, 1000, 700, false));
    EXPECT_EQ(readText(path),
              "{\n  \"x\": 12,\n  \"y\": -5,\n  \"width\": 1000,\n  \"height\": 700,\n  \"maximised\": false\n}\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file must be owner-only 0600 inside a 0700 folder, and no .tmp file may be left beside
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(Geometry, VisibleNeedsTwoHundredPointsOnTheScreens) {
    // Visibility is measured against the bounding box of all screens, 3360 by 1080. At x 3160 with
    // width 600, exactly 200 points (3160 to 3360) are inside; at 3161 only 199 are. y 880 passes
    // with 200 points below it in the box, even though the first screen under x 100 ends at 900.
    std::vector<Rect> two = {{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};  // 3360 by 1080
    struct Case {
        Geometry g;
        bool visible;
    } cases[] = {
        {{3000, 100, 600, 500}, true},
        {{3160, 100, 600, 500}, true},
        {{3161, 100, 600, 500}, false},
        {{3200, 100, 600, 500}, false},
        {{100, -500, 600, 600}, false},  // y + height is 100
        {{100, -400, 600, 600}, true},
        {{-400, 100, 600, 500}, true},
        {{-401, 100, 600, 500}, false},
        {{100, 880, 600, 500}, true},
        {{100, 881, 600, 500}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(visible(c.g, two), c.visible) << c.g.X << "," << c.g.Y;
    // With no screens at all nothing counts as visible.
    EXPECT_FALSE(visible({0, 0, 600, 500}, {}));
}

TEST(Geometry, StartUpMovesOnlyAVisibleNormalFrame) {
    struct Case {
        Geometry saved;
        bool found;
        bool screensFail;
        bool moves;
    } cases[] = {
        {{3000, 100, 600, 500, false}, true, false, true},
        {{3200, 100, 600, 500, false}, true, false, false},
        {{100, -500, 600, 600, false}, true, false, false},
        {{3000, 100, 600, 500, true}, true, false, false},
        {{3000, 100, 600, 500, false}, false, false, false},
        {{3000, 100, 600, 500, false}, true, true, false},
    };
    // A move needs a found file, a frame that is not maximised, screens() succeeding and a visible
    // frame; each other row breaks exactly one of these.
    for (const auto& c : cases) {
        FakeWindow w;
        // std::unexpected makes screens() fail as it would without a display.
        if (c.screensFail) w.connected = std::unexpected(Error("no display"));
        restorePosition(w, c.saved, c.found);
        EXPECT_EQ(w.movedTo.has_value(), c.moves) << c.saved.X << "," << c.saved.Y;
        if (c.moves) {
            EXPECT_EQ(*w.movedTo, std::make_pair(c.saved.X, c.saved.Y));
        }
    }
}

TEST(Geometry, ClosingMaximisedKeepsTheStartingFrame) {
    Frame maximised{0, 0, 3360, 1080, true, true};
    Geometry startup{300, 200, 1000, 700, false};

    // A window closed maximised saves the starting size and place with Maximised set. The next run
    // can then reopen maximised, and leaving maximised returns to 300,200 at 1000 by 700.
    Geometry g = frameToSave(maximised, startup, true);
    EXPECT_EQ(std::make_tuple(g.X, g.Y, g.Width, g.Height, g.Maximised), std::make_tuple(300, 200, 1000, 700, true));
    // A first run without a file saves the maximised frame itself.
    g = frameToSave(maximised, {}, false);
    EXPECT_EQ(std::make_tuple(g.X, g.Y, g.Width, g.Height, g.Maximised), std::make_tuple(0, 0, 3360, 1080, true));
    // A normal window saves where it is now.
    g = frameToSave({50, 60, 1100, 800, false, true}, startup, true);
    EXPECT_EQ(std::make_tuple(g.X, g.Y, g.Width, g.Height, g.Maximised), std::make_tuple(50, 60, 1100, 800, false));
    // Where positions are hidden, the starting position stays.
    g = frameToSave({0, 0, 1100, 800, false, false}, startup, true);
    EXPECT_EQ(std::make_tuple(g.X, g.Y), std::make_tuple(300, 200));
}

TEST(Geometry, AMaximisedRunReopensMaximisedAndReturnsToItsFrame) {
    TempDir dir;
    std::string path = (dir / "window.json").string();
    ASSERT_TRUE(Save(path, 300, 200, 1000, 700, false));
    auto [first, found] = Load(path);
    ASSERT_TRUE(found);
    FakeWindow w;
    w.now = {0, 0, 3360, 1080, true, true};
    // The window closes maximised over both screens while the file holds the earlier normal frame.
    saveOnClose(w, path, first, found);

    auto [next, again] = Load(path);
    ASSERT_TRUE(again);
    WindowOptions options;
    // Size and maximised state come from the file; the position is checked on the loaded Geometry
    // instead.
    applySaved(options, next, again);
    EXPECT_TRUE(options.maximised);
    EXPECT_EQ(options.width, 1000);
    EXPECT_EQ(options.height, 700);
    EXPECT_EQ(std::make_pair(next.X, next.Y), std::make_pair(300, 200));

    WindowOptions defaults;
    // With nothing found, options keep their defaults of 1280 by 860, not maximised.
    applySaved(defaults, {}, false);
    EXPECT_EQ(std::make_tuple(defaults.width, defaults.height, defaults.maximised), std::make_tuple(1280, 860, false));
}

TEST(Geometry, AFailedSaveIsOnlyLogged) {
    TempDir dir;
    // A plain file sits where Save would need a folder, so the save must fail. saveOnClose must
    // only report it on stderr under this prefix.
    writeText(dir / "file", "x");
    FakeWindow w;
    w.now = {1, 2, 800, 600, false, true};
    testing::internal::CaptureStderr();
    saveOnClose(w, (dir / "file/window.json").string(), {}, false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("save window geometry: "), std::string::npos) << err;
}

}  // namespace
}  // namespace sitewarden::window
