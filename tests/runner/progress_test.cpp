/*
 * Drives ProgressWriter and ProgressReader with a hand-moved clock and a capturing Writer. Each
 * wraps a write or read function and counts the bytes that pass. It writes a "  label: size verb"
 * line once two seconds have passed since its last report or its start, so short transfers print
 * nothing. Errors from the wrapped function pass through untouched.
 */
#include "runner/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace sitewarden::runner {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
    // Starts 100 s past the clock's epoch rather than at the zero time point.
    ProgressClock::time_point now = ProgressClock::time_point{} + 100s;
    NowFunction fn() {
        // The lambda captures this, so the clock must outlive every writer or reader given this
        // function.
        return [this] { return now; };
    }
};

struct Captured {
    std::string text;
    Writer writer() {
        return [this](std::string_view s) { text.append(s); };
    }
};

// The interval runs from the last report. The third write lands at exactly 2 s with 1536 bytes in
// total (1.5 KiB). The fourth, 1.5 s after that, stays quiet. The fifth, 2.1 s after the report,
// brings the total to 1048576 (1.0 MiB).
TEST(ProgressTest, WriterReportsOnlyAfterMoreThanTwoSeconds) {
    FakeClock clock;
    Captured out;
    std::string dst;
    ProgressWriter w([&](std::string_view d) -> Status { dst.append(d); return {}; }, out.writer(), "archief",
                     clock.fn());

    // (advance before the write, bytes written, line expected after it)
    struct Step {
        std::chrono::nanoseconds advance;
        size_t bytes;
        const char* line;
    };
    const Step steps[] = {
        {1s, 1000, ""},
        {999'999'999ns, 24, ""},  // exactly 1.999999999 s since the start: not yet
        {1ns, 512, "  archief: 1.5 KiB received\n"},
        {1500ms, 1024, ""},
        {600ms, 1048576 - 2560, "  archief: 1.0 MiB received\n"},
        {0s, 10, ""},
    };
    std::string want;
    for (const auto& s : steps) {
        clock.now += s.advance;
        ASSERT_TRUE(w.write(std::string(s.bytes, 'x')));
        want += s.line;
        EXPECT_EQ(out.text, want);
    }
    EXPECT_EQ(w.written(), 1048586);
    EXPECT_EQ(dst.size(), 1048586u);
}

// A hundred writes 19 ms apart span only 1.9 s, so no report is ever due.
TEST(ProgressTest, ShortTransferWritesNoLine) {
    FakeClock clock;
    Captured out;
    ProgressWriter w([](std::string_view) -> Status { return {}; }, out.writer(), "database-export", clock.fn());
    for (int i = 0; i < 100; ++i) {
        clock.now += 19ms;
        ASSERT_TRUE(w.write("chunk"));
    }
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(w.written(), 500);
}

// A failed write is not counted and prints no line, even with 5 s passed.
TEST(ProgressTest, WriterPassesDestinationErrorsUnchanged) {
    FakeClock clock;
    Captured out;
    ProgressWriter w([](std::string_view) -> Status { return fail(Error("write x: no space left on device")); },
                     out.writer(), "archief", clock.fn());
    clock.now += 5s;
    auto st = w.write("abc");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "write x: no space left on device");
    EXPECT_EQ(w.written(), 0);
    EXPECT_EQ(out.text, "");
}

TEST(ProgressTest, ReaderReportsReadBytesAndEndsWithoutALine) {
    FakeClock clock;
    Captured out;
    int calls = 0;
    ProgressReader r(
        [&]() -> Result<std::string> {
            ++calls;
            // After three chunks, an empty string marks the end of the source.
            if (calls > 3) return std::string();
            return std::string(2048, 'y');
        },
        out.writer(), "database-import", clock.fn());

    clock.now += 1s;
    ASSERT_EQ(r.read()->size(), 2048u);
    // Now 2.5 s after the start, so the 4096 bytes read so far are reported.
    clock.now += 1500ms;
    ASSERT_EQ(r.read()->size(), 2048u);
    EXPECT_EQ(out.text, "  database-import: 4.0 KiB read\n");
    clock.now += 1s;
    ASSERT_EQ(r.read()->size(), 2048u);
    clock.now += 10s;
    auto end = r.read();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty());
    // The time passed but nothing more was read: the count is still reported.
    EXPECT_EQ(out.text, "  database-import: 4.0 KiB read\n  database-import: 6.0 KiB read\n");
    EXPECT_EQ(r.bytesRead(), 6144);
}

// An empty Writer silences reports without failing the reads, even past the two-second mark.
TEST(ProgressTest, ReaderPassesSourceErrorsAndStaysSilentWithoutOut) {
    FakeClock clock;
    ProgressReader r([]() -> Result<std::string> { return fail(Error("read a: input/output error")); }, Writer{},
                     "archief-restore", clock.fn());
    clock.now += 3s;
    auto got = r.read();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "read a: input/output error");

    ProgressReader quiet([]() -> Result<std::string> { return std::string("z"); }, Writer{}, "archief-restore",
                         clock.fn());
    clock.now += 3s;
    EXPECT_EQ(*quiet.read(), "z");
}

}  // namespace
}  // namespace sitewarden::runner
