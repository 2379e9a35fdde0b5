#include <gtest/gtest.h>

#include <filesystem>

#include "core/command.hpp"
#include "malscan/baseline.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::malscan {
namespace {

const Time kBackup = Time::fromCivilUTC(2026, 12, 1, 12, 0, 0);
const std::int64_t kAt = kBackup.unixSeconds();

std::vector<std::string> summary(const std::vector<Finding>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.Severity + " " + f.Kind + " " + f.Path + (f.Evidence.empty() ? "" : " | " + f.Evidence));
    return out;
}

TEST(MalscanBaseline, AddedChangedAndRemovedAreGradedByPlace) {
    FileMap backup = {
        {"wp-includes/version.php", {12 * 1024, kAt - 86400}},
        {"wp-includes/old.php", {10, kAt - 86400}},
        {"wp-content/plugins/a/a.php", {5, kAt - 86400}},
        {"wp-content/plugins/a/b.php", {5, kAt - 86400}},
        {"index.php", {400, kAt - 86400}},
    };
    FileMap site = {
        {"wp-includes/version.php", {13 * 1024, kAt + 3600}},    // changed after the backup
        {"wp-content/plugins/a/a.php", {6, kAt - 2 * 86400}},     // changed only before it
        {"wp-content/plugins/a/b.php", {9, kAt + 10}},            // changed after, outside core
        {"wp-content/uploads/2026/12/x.php", {30, kAt + 60}},
        {"wp-content/plugins/new/new.php", {30, kAt + 60}},
        {"wp-content/themes/t/app.js", {3, kAt + 60}},
        {"wp-content/themes/t/style.css", {3, kAt + 60}},
        {"wp-content/uploads/pic.jpg", {3, kAt + 60}},
        {"index.php", {400, kAt - 86400}},
        {"shell.php", {1, kAt + 60}},
    };
    auto got = diffAgainstBaseline(backup, site, "", kBackup);
    EXPECT_EQ(summary(got), (std::vector<std::string>{
                                "critical baseline-added shell.php",
                                "warning baseline-changed wp-content/plugins/a/b.php | was 5 B, now 9 B",
                                "warning baseline-added wp-content/plugins/new/new.php",
                                "warning baseline-added wp-content/themes/t/app.js",
                                "critical baseline-added wp-content/uploads/2026/12/x.php",
                                "critical baseline-changed wp-includes/version.php | was 12 KB, now 13 KB",
                                "warning baseline-removed wp-includes/old.php",
                            }));
    EXPECT_EQ(got[4].Modified, "2026-12-01T12:01:00Z");
    EXPECT_EQ(got[4].Size, 30);
}

TEST(MalscanBaseline, ContentComparisonNeverGradesTheRoot) {
    FileMap backup = {{"wp-content/plugins/a/a.php", {5, kAt}}};
    FileMap site = {{"wp-content/plugins/a/a.php", {5, kAt}}, {"wp-content/x.php", {1, kAt + 5}}};
    EXPECT_EQ(summary(diffAgainstBaseline(backup, site, "wp-content/", kBackup)),
              (std::vector<std::string>{"warning baseline-added wp-content/x.php"}));
}

TEST(MalscanBaseline, MoreThanTwentyMissingCoreFilesAreSummed) {
    FileMap backup;
    for (int i = 0; i < 25; ++i) backup["wp-admin/f" + std::to_string(i) + ".php"] = {1, kAt};
    auto got = diffAgainstBaseline(backup, {}, "", kBackup);
    ASSERT_EQ(got.size(), 21u);
    EXPECT_EQ(got.back().Severity, "info");
    EXPECT_EQ(got.back().Title, "5 more core files missing");
    EXPECT_TRUE(got.back().Path.empty());
}

TEST(MalscanBaseline, SizeText) {
    EXPECT_EQ(sizeText(1023), "1023 B");
    EXPECT_EQ(sizeText(1024), "1 KB");
    EXPECT_EQ(sizeText(1048575), "1024 KB");
    EXPECT_EQ(sizeText(1572864), "1.5 MB");
}

TEST(MalscanBaseline, ArchiveIndexOfARealTarball) {
    test::TempDir tmp;
    namespace fs = std::filesystem;
    fs::create_directories(tmp / "src/wp-admin");
    test::writeText(tmp / "src/wp-admin/a.php", "<?php 1;");
    test::writeText(tmp / "src/index.php", "<?php");
    fs::create_directory_symlink("wp-admin", tmp / "src/link");
    std::string archive = (tmp / "set.tar.gz").string();
    auto out = output(nullptr, {"tar", "-C", (tmp / "src").string(), "-czf", archive, "."});
    ASSERT_TRUE(out) << out.error().text();
    auto index = readArchiveIndex(archive);
    ASSERT_TRUE(index) << index.error().text();
    ASSERT_EQ(index->size(), 2u);
    EXPECT_EQ(index->at("wp-admin/a.php").Size, 8);
    EXPECT_GT(index->at("index.php").MTime, 0);

    // A damaged archive is an error, not a short list.
    std::string bytes = test::readText(archive);
    test::writeText(tmp / "bad.tar.gz", bytes.substr(0, bytes.size() / 2) + std::string(64, 'x'));
    EXPECT_FALSE(readArchiveIndex((tmp / "bad.tar.gz").string()));
}

TEST(MalscanBaseline, SiteListingParsing) {
    auto got = parseSiteListing("Notice: hi\n[[\"a//b.php\",3,100],[\"x\"],[\"c.js\",\"n\",null],7]", "wp-content/");
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(got->at("wp-content/a/b.php").Size, 3);
    EXPECT_EQ(got->at("wp-content/c.js").Size, 0);
    EXPECT_EQ(parseSiteListing("Fatal error: nope\nmore", "").error().text(),
              "could not read the file listing: Fatal error: nope");
}

}  // namespace
}  // namespace sitewarden::malscan
