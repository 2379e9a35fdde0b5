/*
 * Covers how a Runner formats step and command output into a shared LogBuffer. Status lines get a
 * prefix and a trailing "...", done lines get another prefix, and command output is trimmed of
 * blank lines. A default Runner has no writers and drops everything.
 */
#include "runner/runner.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace sitewarden::runner {
namespace {

TEST(RunnerTest, StepLinesAndCommandOutput) {
    auto log = std::make_shared<LogBuffer>();
    Runner r = Runner::logTo(log);
    r.status("Archiving files (public)");
    r.done("Archive written");
    // Leading and trailing blank lines are cut, leaving one newline after the text. The second
    // call holds only whitespace and writes nothing.
    r.writeCommandOutput("  \nSuccess: Updated 2 of 2 plugins.\n\n");
    r.writeCommandOutput(" \n\t");
    EXPECT_EQ(log->text(),
              "\xE2\x86\x92 Archiving files (public)...\n"
              "\xE2\x9C\x93 Archive written\n"
              "Success: Updated 2 of 2 plugins.\n");
    // Placeholders are the caller's business: a message is written as given.
    r.status("100% done %s");
    EXPECT_TRUE(log->text().ends_with("\xE2\x86\x92 100% done %s...\n"));
}

TEST(RunnerTest, OutAndErrShareOneBuffer) {
    auto log = std::make_shared<LogBuffer>();
    Runner r = Runner::logTo(log);
    r.Out("out ");
    r.Err("err ");
    r.Out("out");
    EXPECT_EQ(log->text(), "out err out");
    EXPECT_TRUE(r.Excludes.empty());
}

TEST(RunnerTest, SilentWithoutWriters) {
    Runner r;
    r.status("nothing");
    r.done("nothing");
    r.writeCommandOutput("nothing");
    EXPECT_FALSE(r.Out);
    EXPECT_FALSE(r.Err);
}

// Four threads write 500 eleven-byte lines each. Every 11-byte slot of the result must be one
// letter repeated ten times plus a newline, so no write was split or interleaved.
TEST(RunnerTest, LogBufferKeepsConcurrentWritesWhole) {
    auto log = std::make_shared<LogBuffer>();
    Writer w = LogBuffer::writer(log);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) w(std::string(10, static_cast<char>('a' + t)) + "\n");
        });
    for (auto& t : threads) t.join();
    std::string text = log->text();
    EXPECT_EQ(text.size(), 4u * 500u * 11u);
    for (size_t at = 0; at < text.size(); at += 11)
        EXPECT_EQ(text.substr(at, 11), std::string(10, text[at]) + "\n") << at;
}

}  // namespace
}  // namespace sitewarden::runner
