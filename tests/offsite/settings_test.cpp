#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "offsite/settings.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::offsite {
namespace {

mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(OffsiteSettings, OffByDefaultAndKeptPrivately) {
    test::TempDir dir;
    const std::string store = (dir / "cfg").string();
    auto s = loadSettings(store);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_FALSE(s->on());

    ASSERT_TRUE(saveSettings(store, {"backups:sites"}));
    EXPECT_EQ(modeOf(joinPath(store, kSettingsName)), 0600u);
    EXPECT_EQ(modeOf(store), 0700u);
    s = loadSettings(store);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->on());
    EXPECT_EQ(s->destination, "backups:sites");

    test::writeText(dir / "cfg" / kSettingsName, "{\"destination\": 5}");
    EXPECT_FALSE(loadSettings(store));
}

TEST(OffsiteSettings, RecordsBelongToTheirDestination) {
    test::TempDir dir;
    const std::string store = dir.str();
    Time at = Time::fromUnix(1700000000);
    ASSERT_TRUE(saveRecord(store, "a-01-01-2026_00-00-00", {"x:one", true, true, at, ""}));
    ASSERT_TRUE(saveRecord(store, "b-01-01-2026_00-00-00", {"x:one", false, false, at, "refused"}));
    EXPECT_EQ(modeOf(joinPath(store, kRecordsName)), 0600u);

    auto all = loadRecords(store);
    ASSERT_TRUE(all) << all.error().text();
    Record a = recordFor(*all, "a-01-01-2026_00-00-00", "x:one");
    EXPECT_TRUE(a.present);
    EXPECT_TRUE(a.verified);
    EXPECT_EQ(a.at, at);
    EXPECT_EQ(recordFor(*all, "b-01-01-2026_00-00-00", "x:one").error, "refused");
    // Another destination knows nothing of these copies.
    Record other = recordFor(*all, "a-01-01-2026_00-00-00", "y:two");
    EXPECT_FALSE(other.present);
    EXPECT_FALSE(other.verified);
    EXPECT_FALSE(recordFor(*all, "missing", "x:one").present);

    ASSERT_TRUE(forgetRecords(store, [](const std::string& set) { return set[0] == 'b'; }));
    all = loadRecords(store);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);
    EXPECT_EQ(all->count("b-01-01-2026_00-00-00"), 1u);
}

}  // namespace
}  // namespace sitewarden::offsite
