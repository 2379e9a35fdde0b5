// Backup creation on local sites: the table prefix (with the fake wp for WP-CLI) and set folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "backup/format.hpp"
#include "backup/create.hpp"
#include "runner/runner.hpp"
#include "core/files.hpp"
#include "core/time.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

namespace sitewarden {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Writes wp-config.php with the given text under tmp/site and returns a site named shop rooted
// there.
config::Site siteWithConfig(const test::TempDir& tmp, const std::string& config) {
    test::writeText(tmp / "site" / "wp-config.php", config);
    config::Site site;
    site.Name = "shop";
    site.Root = (tmp / "site").string();
    return site;
}

TEST(TablePrefixTest, LiteralPrefixIsReadWithoutWPCLI) {
    test::TempDir tmp;
    test::FakePrograms fakes(tmp / "fakes");
    // The spaces inside the quotes are trimmed, and because a literal is present no wp call is
    // made.
    auto site = siteWithConfig(tmp, "<?php\n$table_prefix  = ' shop_ ' ;\n");
    // Context::withTimeout with a nullptr parent gives the read a 30-second limit.
    auto got = backup::readTablePrefix(runner::Runner{}, Context::withTimeout(nullptr, 30s), site);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "shop_");
    EXPECT_TRUE(fakes.calls().empty());
}

TEST(TablePrefixTest, EmptyLiteralIsRefused) {
    test::TempDir tmp;
    auto site = siteWithConfig(tmp, "<?php\n$table_prefix = '';\n");
    auto got = backup::readTablePrefix(runner::Runner{}, Context::withTimeout(nullptr, 30s), site);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "wp-config.php has an empty $table_prefix");
}

TEST(TablePrefixTest, ComputedPrefixIsAskedFromWPCLI) {
    test::TempDir tmp;
    test::FakePrograms fakes(tmp / "fakes");
    // The fake wp prints wp_ for any arguments.
    fakes.answer("wp", "*", "wp_\n");
    auto site = siteWithConfig(tmp, "<?php\n$table_prefix = getenv('PREFIX');\n");
    auto got = backup::readTablePrefix(runner::Runner{}, Context::withTimeout(nullptr, 30s), site);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "wp_");
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 1u);
    // WP-CLI is asked to echo the global, with plugins and themes skipped and --path set to the
    // site root.
    EXPECT_EQ(calls[0].args, (Args{"eval", "echo $GLOBALS['table_prefix'];", "--skip-plugins", "--skip-themes",
                                   "--path=" + site.Root}));
}

TEST(TablePrefixTest, WPCLIFailureGivesOneMessage) {
    test::TempDir tmp;
    test::FakePrograms fakes(tmp / "fakes");
    // wp fails with exit status 1. Its own text is not passed on; instead one message covers both
    // the non-literal config and the WP-CLI failure.
    fakes.answer("wp", "*", "", "Error: This does not seem to be a WordPress installation.\n", 1);
    auto site = siteWithConfig(tmp, "<?php\n$table_prefix = getenv('PREFIX');\n");
    auto got = backup::readTablePrefix(runner::Runner{}, Context::withTimeout(nullptr, 30s), site);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "wp-config.php does not define $table_prefix as a literal, and wp-cli could not report it");
}

TEST(TablePrefixTest, MissingConfigIsNamed) {
    test::TempDir tmp;
    config::Site site;
    site.Root = (tmp / "nothing").string();
    auto got = backup::readWPConfig(Context::withTimeout(nullptr, 30s), site);
    ASSERT_FALSE(got);
    // rfind(..., 0) == 0 checks that the message begins with that prefix, and the cause must stay
    // marked as not-found.
    EXPECT_EQ(got.error().text().rfind("read target wp-config.php: ", 0), 0u) << got.error().text();
    EXPECT_TRUE(got.error().notFound());
}

}  // namespace
}  // namespace sitewarden

namespace sitewarden {
namespace {

// Backup folder names come from the site name and the second, so a folder is also taken for the
// next second in case Create runs a second later. Create must choose another folder, leave the
// marker folders untouched and write a manifest that reads back.
TEST(CreateTest, SetFolderOfTheSameSecondIsNeverShared) {
    test::TempDir tmp;
    test::writeText(tmp / "site" / "wp-content" / "a.txt", "content");
    config::Site site;
    site.Name = "shop";
    site.Root = (tmp / "site").string();
    const std::string backups = (tmp / "backups").string();
    // Folders for this second and the next already belong to other backups.
    const Time now = Time::now();
    std::vector<std::string> taken;
    for (int s = 0; s < 2; ++s) {
        taken.push_back(joinPath(backups, backup::backupDirName(site.Name, now + std::chrono::seconds(s))));
        test::writeText(std::filesystem::path(taken.back()) / "marker", "someone else's");
    }

    auto made = backup::Create(runner::Runner{}, Context::withTimeout(nullptr, 30s), site, "content", backups);
    ASSERT_TRUE(made) << made.error().text();
    // made is the new folder's path, which must match neither taken folder.
    EXPECT_EQ(std::find(taken.begin(), taken.end(), *made), taken.end()) << *made;
    for (const auto& dir : taken) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // Each taken folder must still hold only its marker.
        EXPECT_EQ(names, std::vector<std::string>{"marker"}) << dir;
    }
    EXPECT_TRUE(backup::ReadManifest(*made));
}

}  // namespace
}  // namespace sitewarden
