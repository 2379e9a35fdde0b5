/*
 * Checks the site address helpers and the update-item parser against scripted wp answers. Each
 * fixture pairs a runner that logs into a shared buffer with a record of program calls, so a test
 * can compare both the exact wp arguments and the progress text. Input checks must fail before any
 * wp call is recorded. A failing wp step must surface with its step name, exit status and trimmed
 * stderr.
 */
#include "siteadmin/info.hpp"

#include <gtest/gtest.h>

#include "support/fakes.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::siteadmin {
namespace {

using namespace std::chrono_literals;
using test::FakePrograms;
using test::TempDir;
using Args = std::vector<std::string>;

// Fixture shared by the address tests. The site root /srv/shop is the source of every expected
// --path argument, and each call gets a context with a 30-second deadline.
struct AddressTest : ::testing::Test {
    TempDir t;
    FakePrograms fakes{t / "fakes"};
    std::shared_ptr<runner::LogBuffer> log = std::make_shared<runner::LogBuffer>();
    Runner r = Runner::logTo(log);
    config::Site site{.Name = "shop", .Root = "/srv/shop"};
    ContextPtr ctx = Context::withTimeout(nullptr, 30s);
};

TEST(ParseUpdateItems, KeepsTheNamedMembersOfAList) {
    auto items = parseUpdateItems(
        R"([{"name":"a","status":"active","version":"1.0","update_version":"1.1","title":"","auto_update":"on"}])");
    ASSERT_EQ(items.size(), 1u);
    // Only name, version, update_version and auto_update appear in the output JSON; status and
    // title are absent.
    EXPECT_EQ(dumpJson(toJson(items[0])), R"({"name":"a","version":"1.0","update_version":"1.1","auto_update":"on"})");
    // Any input that is not a JSON array of objects yields an empty list rather than an error.
    // This includes empty text, an object, wp's plain Success line, an array of numbers and null.
    for (const char* notAList : {"", "{}", "Success: nothing", "[1]", "null"})
        EXPECT_TRUE(parseUpdateItems(notAList).empty()) << notAList;
}

TEST_F(AddressTest, SiteURLIsTrimmedAndNeverEmpty) {
    // The answer has leading spaces and a trailing newline, and neither may remain in the returned
    // address.
    fakes.answer("wp", "option get home*", "  https://shop.test \n");
    auto url = SiteURL(r, ctx, site);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(*url, "https://shop.test");
}

TEST_F(AddressTest, ReplaceRewritesEverythingThenBothOptions) {
    fakes.answer("wp", "search-replace*", "Success: Made 12 replacements.\n");
    fakes.answer("wp", "option update*", "Success: Updated option.\n");
    // The source address is passed with spaces, and the expected search-replace arguments below
    // show it trimmed before use.
    ASSERT_TRUE(ReplaceURL(r, ctx, site, " https://shop.test ", "https://staging.test"));
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 3u);
    // GUID columns are skipped. The order must be search-replace first, then the home option, then
    // siteurl.
    EXPECT_EQ(calls[0].args, (Args{"search-replace", "https://shop.test", "https://staging.test", "--all-tables",
                                   "--precise", "--recurse-objects", "--skip-columns=guid", "--path=/srv/shop"}));
    EXPECT_EQ(calls[1].args, (Args{"option", "update", "home", "https://staging.test", "--path=/srv/shop"}));
    EXPECT_EQ(calls[2].args, (Args{"option", "update", "siteurl", "https://staging.test", "--path=/srv/shop"}));
    // WP-CLI's count stays out of the log.
    EXPECT_EQ(log->text(), "→ Replacing URLs in database...\n✓ URLs replaced\n");
}

TEST_F(AddressTest, ReplaceRefusesBeforeRunningAnything) {
    // Addresses that are equal after trimming count as success, with only a skip line in the log
    // and no wp call.
    EXPECT_TRUE(ReplaceURL(r, ctx, site, " https://a ", "https://a  "));
    EXPECT_EQ(log->text(), "→ Skipping URL replace; source and target URL are identical...\n");
    EXPECT_EQ(ReplaceURL(r, ctx, site, "https://a", " ").error().text(), "from-url and to-url are required");
    // An address must not turn into an option of search-replace.
    EXPECT_FALSE(ReplaceURL(r, ctx, site, "--dry-run", "https://b"));
    // A target starting with a dash is refused in the same way. None of the cases in this test
    // reaches wp.
    EXPECT_FALSE(ReplaceURL(r, ctx, site, "https://a", "-x"));
    EXPECT_TRUE(fakes.calls().empty());
}

TEST_F(AddressTest, FailedOptionUpdateIsNamed) {
    // Only the siteurl update fails. The more specific pattern is registered before the catch-all,
    // so search-replace and the home update succeed and the error comes from the third step.
    fakes.answer("wp", "option update siteurl*", "", "Error: Could not update option 'siteurl'.\n", 1);
    fakes.answer("wp", "*", "Success.\n");
    auto st = ReplaceURL(r, ctx, site, "https://a", "https://b");
    ASSERT_FALSE(st);
    // The trailing newline of stderr is trimmed from the error text.
    EXPECT_EQ(st.error().text(), "update siteurl option: exit status 1: Error: Could not update option 'siteurl'.");
}

TEST_F(AddressTest, UpdateNeedsATarget) {
    // An empty target set is refused before any wp call is made.
    EXPECT_EQ(Update(r, ctx, site, {}).error().text(), "choose at least one update target");
    EXPECT_TRUE(fakes.calls().empty());
}

}  // namespace
}  // namespace sitewarden::siteadmin
