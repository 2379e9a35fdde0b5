/*
 * Tests running several wp reads over one shell: batchLine builds the line, and parseBatch splits
 * its output back into one result per read. Each result is framed as a header of three numbers
 * (status, stdout length, stderr length) and a newline, followed by exactly that many stdout and
 * then stderr bytes. Output may therefore hold NULs, newlines or no trailing newline.
 */
#include "runner/wpbatch.hpp"

#include <gtest/gtest.h>

#include "core/command.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::runner {
namespace {

using test::FakePrograms;
using test::TempDir;

TEST(WPBatchTest, OneShellRunsEveryReadInTheSiteFolderAndFramesEachResultApart) {
    TempDir t;
    // Quotes and "$( )" in the folder stay data.
    const std::string root = (t / "it's $(touch pwned) site").string();
    std::filesystem::create_directories(root);
    FakePrograms fakes(t / "fakes");
    fakes.answer("wp", "option get home", "https://example.test\n", "Warning: slow\n");
    // This read writes only to stderr and exits 1, which the batch must report as that read's
    // failure, not the whole batch's.
    fakes.answer("wp", "plugin list*", "", "Error: There has been a critical error on this website.\n", 1);
    // Twenty-one bytes with a NUL inside and no final newline, which only length framing keeps
    // intact.
    fakes.answer("wp", "eval*", std::string("binary\0out\nno newline", 21), "", 0);
    config::Site site{.Name = "s", .Root = root};
    const std::vector<std::vector<std::string>> reads = {
        {"option", "get", "home"}, {"plugin", "list", "--format=json"}, {"eval", "echo 'x';"}, {"missing"}};

    // A background job of the line's own, like the hang-up watchdog of a
    // remote command, is not waited for.
    Command sh{.args = {"sh", "-c", "sleep 600 & " + batchLine(site, reads)}, .dir = t.str(),
               .waitDelay = std::chrono::milliseconds(0)};
    // The 30 s timeout bounds the run; with waitDelay 0 the output returns once the line itself
    // ends, not after the sleep.
    auto out = sh.output(Context::withTimeout(nullptr, std::chrono::seconds(30)));
    ASSERT_TRUE(out) << out.error().text();
    auto got = parseBatch(*out, reads.size());
    ASSERT_TRUE(got) << got.error().text() << "\n" << *out;
    ASSERT_EQ(got->size(), 4u);
    EXPECT_TRUE((*got)[0].ok());
    EXPECT_EQ((*got)[0].out, "https://example.test\n");
    EXPECT_EQ((*got)[0].err, "Warning: slow\n");
    EXPECT_EQ((*got)[1].status.error().exitStatus(), 1);
    EXPECT_EQ((*got)[1].status.error().text(), "exit status 1");
    EXPECT_EQ((*got)[1].err, "Error: There has been a critical error on this website.\n");
    EXPECT_EQ((*got)[2].out, std::string("binary\0out\nno newline", 21));
    // The fake's answer to arguments it has no case for.
    EXPECT_FALSE((*got)[3].ok());

    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 4u);
    // Every read ran with the site folder as its working folder.
    for (const auto& c : calls) EXPECT_EQ(c.dir, root);
    EXPECT_FALSE(std::filesystem::exists(t / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(root + "/pwned"));
}

// Runs of spaces between header numbers are accepted. Too few results, a body shorter than its
// stated length, a non-number or a missing header field each fail the whole parse.
TEST(WPBatchTest, BrokenFramingIsAFailure) {
    struct Case {
        const char* name;
        std::string framed;
        size_t count;
        bool ok;
    };
    const Case cases[] = {
        {"two results", "0 3 0\nabc1 0 2\nno", 2, true},
        {"padded counts", "0       3       0\nabc", 1, true},
        {"fewer results than reads", "0 3 0\nabc", 2, false},
        {"output shorter than its count", "0 9 0\nabc", 1, false},
        {"not a number", "0 x 0\nabc", 1, false},
        {"missing count", "0 3\nabc", 1, false},
        {"nothing", "", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseBatch(c.framed, c.count);
        EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
    }
    auto two = parseBatch("0 3 0\nabc1 0 2\nno", 2);
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[0].out, "abc");
    EXPECT_EQ((*two)[1].err, "no");
    // A nonzero first header field becomes an error carrying that exit status.
    EXPECT_EQ((*two)[1].status.error().exitStatus(), 1);
}

}  // namespace
}  // namespace sitewarden::runner
