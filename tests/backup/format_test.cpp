/*
 * Tests the backup set format helpers: parsing a scope and mapping it to an archive, naming a set
 * folder by time, choosing the default output folder, and writing, reading and checking a
 * manifest. The manifest tests share SetFixture. It writes two small files into a set folder and
 * builds a Manifest whose entries come from inspecting those files. A test can then change a file
 * or an entry and see how reading or verifying reacts. Errors are checked by their exact text or
 * by their prefix.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backup/format.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::backup;
using sitewarden::test::TempDir;

TEST(Scope, Parse) {
    // Each pair is a raw input and the canonical scope it must parse to. Case and surrounding
    // whitespace are ignored, and the spellings with '+', '-database' and '_database' all become
    // content-db.
    const std::pair<std::string, std::string> ok[] = {
        {"full", "full"},           {" FULL\t", "full"},        {"content", "content"},
        {"database", "database"},   {" Content+DB ", "content-db"}, {"content-db", "content-db"},
        {"content-database", "content-db"}, {"content_database", "content-db"},
    };
    for (const auto& [in, want] : ok) {
        auto s = ParseScope(in);
        ASSERT_TRUE(s) << in;
        EXPECT_EQ(*s, want);
    }
    // The rejected inputs are empty text, an unknown word, two words split by a space, and the
    // bare word db. Every one of them gives the same fixed message.
    for (const char* bad : {"", "files", "content db", "db"}) {
        auto s = ParseScope(bad);
        ASSERT_FALSE(s) << bad;
        EXPECT_EQ(s.error().text(), "scope must be content, database, full, or content-db");
    }
    EXPECT_TRUE(scopeIncludesFiles("content-db"));
    EXPECT_FALSE(scopeIncludesFiles("database"));
    EXPECT_TRUE(scopeIncludesDatabase("full"));
    EXPECT_FALSE(scopeIncludesDatabase("content"));
    // A full set archives the whole site root ('.') as public.tar.gz. A content-db set archives
    // only wp-content, as wp-content.tar.gz.
    EXPECT_EQ(archiveNameForScope("full"), "public.tar.gz");
    EXPECT_EQ(archiveNameForScope("content-db"), "wp-content.tar.gz");
    EXPECT_EQ(archiveRelForScope("full"), ".");
    EXPECT_EQ(archiveRelForScope("content"), "wp-content");
}

TEST(BackupDirName, UsesAmsterdamTimeWhateverTheLocalZone) {
    // TZ is switched and tzset is called for each zone, yet the expected names stay the same. So
    // the name is rendered in one fixed zone, not the local one.
    for (const char* tz : {"UTC", "America/New_York", "Asia/Tokyo"}) {
        test::ScopedEnv env("TZ", tz);
        tzset();
        // Worked example: 23:30 UTC is 00:30 the next day in a zone one hour ahead, so the day,
        // month and year all roll over. The name is ordered day-month-year, then
        // hours-minutes-seconds.
        EXPECT_EQ(backupDirName("shop", Time::fromCivilUTC(2025, 12, 31, 23, 30, 0)), "shop-01-01-2026_00-30-00")
            << tz;
        EXPECT_EQ(backupDirName("shop", Time::fromCivilUTC(2025, 3, 3, 13, 5, 9)), "shop-03-03-2025_14-05-09");
        // Summer time: two hours ahead.
        EXPECT_EQ(backupDirName("a_b", Time::fromCivilUTC(2026, 7, 1, 22, 0, 1)), "a_b-02-07-2026_00-00-01");
    }
    // ScopedEnv restores TZ at the end of each iteration, and this call makes the C library read
    // the restored value again for later tests.
    tzset();
}

TEST(DefaultOutputDir, EnvironmentOrHome) {
    TempDir t;
    // HOME points at a temporary folder so the fallback path can be predicted.
    test::ScopedEnv home("HOME", t.str().c_str());
    {
        // Whitespace around the variable's value is trimmed.
        test::ScopedEnv env("VANTOR_BACKUPS", "  /data/sets  ");
        EXPECT_EQ(*DefaultOutputDir(), "/data/sets");
    }
    {
        // A value of only whitespace counts as unset, so the path falls back to Backups/vantor
        // under HOME.
        test::ScopedEnv env("VANTOR_BACKUPS", "   ");
        EXPECT_EQ(*DefaultOutputDir(), t.str() + "/Backups/vantor");
    }
}

namespace {

// Builds a full-scope set folder holding an archive and a dump. Its manifest entries come from
// inspect, so the recorded sizes and digests match the files until a test changes one side.
struct SetFixture {
    TempDir t;
    std::string dir = (t / "shop-01-01-2026_00-30-00").string();
    Manifest m;

    SetFixture() {
        test::writeText(std::filesystem::path(dir) / "public.tar.gz", "archive bytes");
        test::writeText(std::filesystem::path(dir) / "database.sql.gz", "dump bytes");
        m.site = "shop";
        m.scope = "full";
        m.source = "deploy@web01:/var/www/shop";
        // The fraction of 120000000 is written as .12, because the writer drops trailing zeros.
        m.createdAt = Time::fromCivilUTC(2025, 12, 31, 23, 30, 0, 120000000);
        m.excludes = {"wp-content/cache"};
        m.tablePrefix = "wp_";
        // The archive is listed before the dump, and the written JSON keeps that order.
        m.files = {*inspect(dir + "/public.tar.gz"), *inspect(dir + "/database.sql.gz")};
    }
};

}  // namespace

TEST(Manifest, WriterProducesTheExactJson) {
    SetFixture f;
    ASSERT_TRUE(writeManifest(f.dir, f.m));
    // The expected text fixes two-space indentation, member order, a trailing newline and the byte
    // counts of the fixture files: 13 for "archive bytes" and 10 for "dump bytes".
    std::string want = "{\n"
                       "  \"version\": 1,\n"
                       "  \"site\": \"shop\",\n"
                       "  \"scope\": \"full\",\n"
                       "  \"source\": \"deploy@web01:/var/www/shop\",\n"
                       "  \"created_at\": \"2025-12-31T23:30:00.12Z\",\n"
                       "  \"excludes\": [\n"
                       "    \"wp-content/cache\"\n"
                       "  ],\n"
                       "  \"table_prefix\": \"wp_\",\n"
                       "  \"files\": [\n"
                       "    {\n"
                       "      \"name\": \"public.tar.gz\",\n"
                       "      \"sha256\": \"" + sha256Hex("archive bytes") + "\",\n"
                       "      \"bytes\": 13\n"
                       "    },\n"
                       "    {\n"
                       "      \"name\": \"database.sql.gz\",\n"
                       "      \"sha256\": \"" + sha256Hex("dump bytes") + "\",\n"
                       "      \"bytes\": 10\n"
                       "    }\n"
                       "  ]\n"
                       "}\n";
    EXPECT_EQ(test::readText(f.dir + "/manifest.json"), want);
    struct stat st;
    ::stat((f.dir + "/manifest.json").c_str(), &st);
    // The manifest file can be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto back = ReadManifest(f.dir);
    ASSERT_TRUE(back) << back.error().text();
    // Reading the manifest back must keep the sub-second part of the creation time.
    EXPECT_EQ(back->createdAt, f.m.createdAt);
    EXPECT_EQ(back->files.size(), 2u);
    EXPECT_EQ(back->tablePrefix, "wp_");
}

TEST(Manifest, OptionalMembersAreLeftOut) {
    SetFixture f;
    f.m.scope = "content";
    f.m.excludes.clear();
    f.m.tablePrefix.clear();
    f.m.files.clear();
    ASSERT_TRUE(writeManifest(f.dir, f.m));
    std::string text = test::readText(f.dir + "/manifest.json");
    // Empty excludes and an empty table prefix are left out of the JSON. files is still written,
    // as an empty array.
    EXPECT_EQ(text.find("excludes"), std::string::npos);
    EXPECT_EQ(text.find("table_prefix"), std::string::npos);
    EXPECT_NE(text.find("\"files\": []"), std::string::npos);
}

TEST(Manifest, ReadRefusesInvalidSets) {
    struct Case { std::string text; std::string wantPrefix; };
    // Each case gives a manifest text and the prefix its error must start with. Malformed JSON and
    // members of the wrong type become parse errors, such as a created_at that is not a time or a
    // byte count given as a string. A manifest with no version reads as version 0.
    const Case cases[] = {
        {"{oops", "parse manifest: "},
        {R"({"version":2,"site":"shop","scope":"full"})", "unsupported manifest version 2"},
        {R"({"site":"shop","scope":"full"})", "unsupported manifest version 0"},
        {R"({"version":1,"scope":"full"})", "manifest is missing site name"},
        {R"({"version":1,"site":"shop","scope":"files"})",
         "manifest scope: scope must be content, database, full, or content-db"},
        {R"({"version":1,"site":"shop","scope":"full","created_at":"yesterday"})", "parse manifest: "},
        {R"({"version":1,"site":"shop","scope":"full","files":[{"bytes":"1"}]})", "parse manifest: "},
    };
    for (const auto& c : cases) {
        TempDir t;
        test::writeText(t / "manifest.json", c.text);
        auto m = ReadManifest(t.str());
        ASSERT_FALSE(m) << c.text;
        // rfind with a start position of 0 can only match at the start of the text, so this checks
        // for a prefix.
        EXPECT_EQ(m.error().text().rfind(c.wantPrefix, 0), 0u) << m.error().text();
    }
    TempDir empty;
    auto m = ReadManifest(empty.str());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text().rfind("read manifest: ", 0), 0u);
    // When the manifest is missing, the error keeps its not-found status under the read manifest
    // prefix, so it can be told apart from a damaged manifest.
    EXPECT_TRUE(m.error().notFound());

    // Unknown members are ignored; the scope is returned as stored.
    test::writeText(empty / "manifest.json", R"({"version":1,"site":"s","scope":" Content+DB ","future":[1]})");
    m = ReadManifest(empty.str());
    ASSERT_TRUE(m) << m.error().text();
    // The scope must parse, but it is not normalised: the stored spelling is returned unchanged.
    EXPECT_EQ(m->scope, " Content+DB ");
}

TEST(Manifest, VerifyChecksTheScopeToRestore) {
    SetFixture f;
    // Only the files that the requested restore scope needs are checked.
    EXPECT_TRUE(verifyManifestFiles(f.dir, "full", f.m));

    // A damaged archive does not stop a database restore of a full set.
    test::writeText(std::filesystem::path(f.dir) / "public.tar.gz", "archive bytez");
    // "archive bytez" has the same 13 bytes, so only the digest differs. A database restore checks
    // only the dump, so this change goes unnoticed.
    EXPECT_TRUE(verifyManifestFiles(f.dir, "database", f.m));
    auto st = verifyManifestFiles(f.dir, "full", f.m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "public.tar.gz failed checksum verification");

    SetFixture g;
    // The stored digest ends up in upper case while the dump is unchanged. The check fails, so the
    // comparison does not ignore letter case.
    g.m.files[1].sha256 = toLower(g.m.files[1].sha256);
    for (char& c : g.m.files[1].sha256) c = static_cast<char>(std::toupper(c));
    st = verifyManifestFiles(g.dir, "database", g.m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "database.sql.gz failed checksum verification");

    SetFixture h;
    st = verifyManifestFiles(h.dir, "content", h.m);  // needs wp-content.tar.gz, which a full set lacks
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "manifest is missing wp-content.tar.gz");

    // With the dump deleted, the error comes from inspecting the file and is prefixed with its
    // name.
    std::filesystem::remove(h.dir + "/database.sql.gz");
    st = verifyManifestFiles(h.dir, "database", h.m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind("inspect database.sql.gz: ", 0), 0u) << st.error().text();

    SetFixture size;
    // A size that is off by one fails even though the digest still matches.
    size.m.files[0].bytes += 1;
    EXPECT_FALSE(verifyManifestFiles(size.dir, "full", size.m));
}
