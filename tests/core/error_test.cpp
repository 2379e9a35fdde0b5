/*
 * Checks how errors chain and combine: wrapping adds context in front of the text and keeps the
 * inner error as cause with its flags, and joining lists several errors one per line while keeping
 * each one's facts.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

using namespace sitewarden;

static Result<int> failsNotFound() { return fail(Error("open x: no such file").setNotFound()); }

static Result<int> wraps() {
    // TRY_WRAP returns early with the wrapped failure, so the v + 1 step runs only on success.
    int v = TRY_WRAP("read config", failsNotFound());
    return v + 1;
}

static Status passes() {
    TRY(Status{});
    return {};
}

TEST(Error, WrapKeepsTextAndFacts) {
    auto r = wraps();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "read config: open x: no such file");
    EXPECT_TRUE(r.error().notFound());
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->text(), "open x: no such file");
    EXPECT_TRUE(passes());
}

TEST(Error, JoinPutsOneErrorPerLineAndKeepsEveryCause) {
    Error a("export with WP-CLI: exit status 1");
    Error b = Error("native dump: signal: killed").setSignal(9);
    Error joined = Error::join({a, b});
    EXPECT_EQ(joined.text(), "export with WP-CLI: exit status 1\nnative dump: signal: killed");
    // The signal set on b survives the join; neither part set an exit status, so the joined error
    // has none.
    EXPECT_EQ(joined.signal(), 9);
    EXPECT_FALSE(joined.exitStatus());
    // An empty list joins to empty text rather than failing.
    EXPECT_EQ(Error::join({}).text(), "");
}
