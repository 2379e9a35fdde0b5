// Restoring sets onto local sites with real tar and the fake wp; the real
// database round trips are in the integration tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "backup/format.hpp"
#include "backup/create.hpp"
#include "backup/restore.hpp"
#include "backup/database.hpp"
#include "runner/runner.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/gzip.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

namespace sitewarden {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RestoreRules, ScopeCompatibility) {
    // manifestHasScope decides whether a set of one scope can serve a requested restore scope. A
    // full set serves full and database but not content or content-db. A content set serves only
    // content, a content-db set only content-db, and a database set only database.
    struct Case {
        const char* have;
        const char* want;
        bool ok;
    } cases[] = {
        {"full", "full", true},           {"full", "database", true},        {"full", "content", false},
        {"full", "content-db", false},    {"content", "content", true},      {"content", "content-db", false},
        {"content-db", "content", false}, {"content-db", "database", false}, {"content-db", "content-db", true},
        {"database", "database", true},   {"database", "full", false},
    };
    for (const auto& c : cases) EXPECT_EQ(backup::manifestHasScope(c.have, c.want), c.ok) << c.have << " " << c.want;
}

TEST(RestoreRules, EscapesForTheOpeningQuote) {
    // Backslashes are always escaped, but only the quote character that opened the PHP string is
    // escaped; the other kind of quote passes through unchanged.
    EXPECT_EQ(backup::escapePHPString(R"(a\b'c"d)", '\''), R"(a\\b\'c"d)");
    EXPECT_EQ(backup::escapePHPString(R"(a\b'c"d)", '"'), R"(a\\b'c\"d)");
    EXPECT_EQ(backup::escapePHPString("plain_", '\''), "plain_");
}

TEST(RestoreRules, PrefixIsReplacedInsideItsQuotesOnly) {
    // head holds a commented-out assignment of the prefix. It must come through untouched, so only
    // the live assignment is rewritten.
    const std::string head = "<?php\n// $table_prefix = 'old_';\ndefine('DB_NAME', 'x');\n";
    const std::string tail = "\nrequire_once ABSPATH . 'wp-settings.php';\n";

    // The new prefix is trimmed before it replaces the text between the quotes.
    auto single = backup::updateWPConfigTablePrefix(head + "$table_prefix = 'wp_';" + tail, " shop_ ");
    ASSERT_TRUE(single) << single.error().text();
    EXPECT_TRUE(single->changed);
    EXPECT_EQ(single->config, head + "$table_prefix = 'shop_';" + tail);

    // Asking for the prefix that is already there sets changed to false and returns the text
    // unchanged.
    auto same = backup::updateWPConfigTablePrefix(head + "$table_prefix = 'wp_';" + tail, "wp_");
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->changed);
    EXPECT_EQ(same->config, head + "$table_prefix = 'wp_';" + tail);

    // With a double-quoted value, the embedded double quote is escaped for that kind of quote. The
    // extra spaces around = and before ; are kept.
    auto dbl = backup::updateWPConfigTablePrefix(head + "$table_prefix  =  \"wp_\" ;" + tail, "a\"b_");
    ASSERT_TRUE(dbl) << dbl.error().text();
    EXPECT_EQ(dbl->config, head + "$table_prefix  =  \"a\\\"b_\" ;" + tail);
}

TEST(RestoreRules, PrefixUpdateFailures) {
    // A prefix made only of whitespace is refused as empty.
    auto empty = backup::updateWPConfigTablePrefix("<?php\n$table_prefix = 'wp_';\n", "  ");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "table_prefix is empty");
    // An assignment whose value is not a quoted literal does not count as defining $table_prefix.
    auto missing = backup::updateWPConfigTablePrefix("<?php\n$table_prefix = getenv('P');\n", "shop_");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "target wp-config.php does not define $table_prefix");
}

// A set folder made the way backup creation makes one, from a folder of
// files and an SQL text.
struct SetBuilder {
    // Everything the builder writes goes under this folder, including the source folder that is
    // rebuilt for each archive.
    test::TempDir& tmp;

    // Returns the new set folder, backups/<site>-<stamp>. A different stamp lets two sets of one
    // site exist side by side.
    std::string make(const std::string& site, const std::string& scope, const std::string& prefix,
                     const std::map<std::string, std::string>& files, const std::string& sql,
                     const std::string& stamp = "01-12-2026_10-00-00") {
        const std::string dir = (tmp / "backups" / (site + "-" + stamp)).string();
        EXPECT_TRUE(mkdirAll(dir));
        backup::Manifest m;
        m.version = 1;
        m.site = site;
        m.scope = scope;
        m.tablePrefix = prefix;
        // The archive is listed before the dump, and only scopes that include files get an
        // archive.
        if (backup::scopeIncludesFiles(scope)) {
            const fs::path src = tmp / "source";
            // The source folder is cleared first, so files from an earlier make cannot end up in
            // this archive.
            fs::remove_all(src);
            for (const auto& [name, text] : files) test::writeText(src / name, text);
            const std::string archive = joinPath(dir, backup::archiveNameForScope(scope));
            // tar gets '.' after -C, so member names are relative to the source folder.
            auto out = output(nullptr, {"tar", "-C", src.string(), "-czf", archive, "."});
            EXPECT_TRUE(out) << out.error().text();
            m.files.push_back(*backup::inspect(archive));
        }
        if (backup::scopeIncludesDatabase(scope)) {
            const std::string dump = joinPath(dir, backup::kDatabaseName);
            // The dump is the SQL text compressed with gzip and written atomically. It is then
            // inspected so its manifest entry matches the bytes on disk.
            EXPECT_TRUE(writeFileAtomic(dump, gzipCompress(sql)));
            m.files.push_back(*backup::inspect(dump));
        }
        EXPECT_TRUE(backup::writeManifest(dir, m));
        return dir;
    }
};

// Each test gets a temporary tree with fake programs under fakes, a site named shop rooted at
// tmp/site, and a runner whose step lines collect in log for later checks on the text.
struct RestoreTest : ::testing::Test {
    test::TempDir tmp;
    test::FakePrograms fakes{tmp / "fakes"};
    SetBuilder sets{tmp};
    std::shared_ptr<runner::LogBuffer> log = std::make_shared<runner::LogBuffer>();
    runner::Runner runner = runner::Runner::logTo(log);
    config::Site site;

    void SetUp() override {
        site.Name = "shop";
        site.Root = (tmp / "site").string();
    }
    // Called first by a test whose imports should fail.
    void importFails() { fakes.answer("wp", "db import*", "", "Error: Failed to get current SQL modes.\n", 1); }
    // The fake wp answers any db import call with empty output and success.
    void importSucceeds() { fakes.answer("wp", "db import*", ""); }
    // Keeps only the recorded wp calls whose second argument is import, that is, the db import
    // calls.
    std::vector<test::FakeCall> imports() const {
        std::vector<test::FakeCall> out;
        for (auto& c : fakes.calls())
            if (c.program == "wp" && c.args.size() > 1 && c.args[1] == "import") out.push_back(c);
        return out;
    }
    // A 60-second limit stops a hung program from stalling the test.
    ContextPtr ctx() const { return Context::withTimeout(nullptr, 60s); }
};

TEST_F(RestoreTest, FullSetBringsFilesAndDatabaseBack) {
    importSucceeds();
    // The SQL is over 300000 bytes long and must reach wp's standard input byte for byte, as
    // checked below.
    const std::string sql = "CREATE TABLE wp_posts (id int);\n" + std::string(300000, 'x') + "\n";
    auto set = sets.make("shop", "full", "wp_",
                         {{"wp-config.php", "<?php $table_prefix = 'wp_';"}, {"wp-content/a.txt", "from the set"}},
                         sql);
    // A changed file that is in the set gets overwritten. A file the set lacks survives, so
    // restoring does not empty the site root first.
    test::writeText(tmp / "site" / "wp-content" / "a.txt", "changed");
    test::writeText(tmp / "site" / "added.txt", "stays");

    // The scope is empty, and for a full set both the files and the database are restored.
    auto st = backup::Restore(runner, ctx(), site, set, "");
    ASSERT_TRUE(st) << st.error().text() << "\n" << log->text();
    EXPECT_EQ(test::readText(tmp / "site" / "wp-content" / "a.txt"), "from the set");
    EXPECT_EQ(test::readText(tmp / "site" / "added.txt"), "stays");
    auto calls = imports();
    ASSERT_EQ(calls.size(), 1u);
    // wp reads the dump from standard input ('-') and is pointed at the site root with --path.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"db", "import", "-", "--quiet", "--path=" + site.Root}));
    EXPECT_EQ(calls[0].stdinText, sql);
    const std::string text = log->text();
    for (const char* line : {"→ Verifying backup manifest and checksums...", "✓ Backup files verified",
                             "→ Restoring files from public.tar.gz...", "✓ Files restored",
                             "→ Restoring database...", "✓ Database restored"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // A restore onto the same site never saves the existing wp-config.php; RestoreTo does that.
    EXPECT_EQ(text.find("Preserving"), std::string::npos);
}

TEST_F(RestoreTest, DatabaseScopeOfAFullSetLeavesTheFolderAlone) {
    importSucceeds();
    auto set = sets.make("shop", "full", "wp_", {{"index.php", "new"}}, "SELECT 1;\n");
    test::writeText(tmp / "site" / "index.php", "old");
    // Asking a full set for the database only imports the dump and leaves the site's files as they
    // were.
    auto st = backup::Restore(runner, ctx(), site, set, "database");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(test::readText(tmp / "site" / "index.php"), "old");
    EXPECT_EQ(imports().size(), 1u);
}

TEST_F(RestoreTest, RefusalsChangeNothing) {
    importSucceeds();
    auto content = sets.make("shop", "content", "", {{"wp-content/a.txt", "new"}}, "");
    auto other = sets.make("blog", "full", "wp_", {{"index.php", "new"}}, "SELECT 1;\n");
    // Damage one byte of the archive, keeping its size.
    auto damaged = sets.make("shop", "full", "wp_", {{"index.php", "new"}}, "SELECT 1;\n", "02-12-2026_10-00-00");
    {
        // The byte at offset 20 is read and written in place with its lowest bit flipped. The file
        // size stays the same, so only the digest can notice.
        std::fstream f(damaged + "/public.tar.gz", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(20);
        // Both read and write positions are set, because a read followed by a write on one fstream
        // needs a repositioning between them.
        char c = 0;
        f.seekg(20);
        f.get(c);
        f.seekp(20);
        f.put(static_cast<char>(c ^ 0x01));
    }
    test::writeText(tmp / "site" / "index.php", "old");
    test::writeText(tmp / "site" / "wp-content" / "a.txt", "old");

    // Each refusal is checked by its message: a scope the set cannot serve, an unknown scope, a
    // set from another site, and a damaged archive. The error for an unknown scope is the bare
    // parse message, with no prefix.
    struct Case {
        std::string set, scope, message;
    } cases[] = {
        {content, "content-db", "backup scope \"content\" cannot restore requested scope \"content-db\""},
        {content, "everything", "scope must be content, database, full, or content-db"},
        {other, "", "backup was created for site \"blog\", not \"shop\""},
        {damaged, "full", "public.tar.gz failed checksum verification"},
    };
    for (const auto& c : cases) {
        auto st = backup::Restore(runner, ctx(), site, c.set, c.scope);
        ASSERT_FALSE(st) << c.set;
        EXPECT_EQ(st.error().text(), c.message);
    }
    // Every refusal comes before anything is written or imported: the site files still read "old"
    // and no db import was called.
    EXPECT_EQ(test::readText(tmp / "site" / "index.php"), "old");
    EXPECT_EQ(test::readText(tmp / "site" / "wp-content" / "a.txt"), "old");
    EXPECT_TRUE(imports().empty());
}

TEST_F(RestoreTest, MissingLocalRootIsCreated) {
    auto set = sets.make("shop", "content", "", {{"wp-content/a.txt", "new"}}, "");
    // A root nested two levels under a folder that does not exist yet is created during the
    // restore.
    site.Root = (tmp / "new" / "deeper").string();
    auto st = backup::Restore(runner, ctx(), site, set, "content");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(test::readText(tmp / "new" / "deeper" / "wp-content" / "a.txt"), "new");
}

TEST_F(RestoreTest, MigrationKeepsTheTargetConfigurationWithTheSetsPrefix) {
    importSucceeds();
    // The target config names its own database; only its prefix may change.
    const std::string target = "<?php\ndefine('DB_NAME', 'target');\n$table_prefix = 'wp_';\nrequire 'x';\n";
    test::writeText(tmp / "site" / "wp-config.php", target);
    auto set = sets.make("blog", "full", "shop_",
                         {{"wp-config.php", "<?php define('DB_NAME', 'source'); $table_prefix = 'shop_';"},
                          {"index.php", "from the set"}},
                         "SELECT 1;\n");
    // RestoreTo accepts a set made for another site (blog), which Restore refuses.
    auto st = backup::RestoreTo(runner, ctx(), site, set, "full");
    ASSERT_TRUE(st) << st.error().text() << "\n" << log->text();
    EXPECT_EQ(test::readText(tmp / "site" / "index.php"), "from the set");
    // The wp-config.php inside the set is discarded. The target's own file comes back after the
    // files are restored and is then given the set's prefix.
    EXPECT_EQ(test::readText(tmp / "site" / "wp-config.php"),
              "<?php\ndefine('DB_NAME', 'target');\n$table_prefix = 'shop_';\nrequire 'x';\n");
    const std::string text = log->text();
    for (const char* line : {"→ Preserving target wp-config.php before file restore...",
                             "✓ Target wp-config.php restored", "→ Syncing target table_prefix to \"shop_\"...",
                             "✓ Target table_prefix updated"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(RestoreTest, MigrationWithTheSamePrefixSaysItMatches) {
    importSucceeds();
    const std::string target = "<?php\n$table_prefix = 'wp_';\n";
    test::writeText(tmp / "site" / "wp-config.php", target);
    // A database set with the target's own prefix leaves wp-config.php unchanged, byte for byte.
    auto set = sets.make("blog", "database", "wp_", {}, "SELECT 1;\n");
    auto st = backup::RestoreTo(runner, ctx(), site, set, "");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_NE(log->text().find("✓ Target table_prefix already matches"), std::string::npos) << log->text();
    EXPECT_EQ(test::readText(tmp / "site" / "wp-config.php"), target);
}

TEST_F(RestoreTest, MigrationOfASetWithoutPrefixNeverTouchesTheConfiguration) {
    importSucceeds();
    // The target has no wp-config.php at all: reading it would fail.
    auto set = sets.make("blog", "database", "", {}, "SELECT 1;\n");
    // The manifest has no prefix, so the prefix step is skipped. The missing wp-config.php causes
    // no error, and the log never names it.
    auto st = backup::RestoreTo(runner, ctx(), site, set, "database");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_FALSE(fs::exists(tmp / "site" / "wp-config.php"));
    EXPECT_EQ(log->text().find("wp-config.php"), std::string::npos) << log->text();
}

TEST_F(RestoreTest, ImportFailuresJoinBothWays) {
    importFails();
    auto set = sets.make("shop", "database", "wp_", {}, "SELECT 1;\n");
    // php is there, but the site has no WordPress, so the fallback fails too.
    auto st = backup::Restore(runner, ctx(), site, set, "database");
    ASSERT_FALSE(st);
    const std::string text = st.error().text();
    // The error joins both failures in order on separate lines, WP-CLI first and then the
    // fallback, each with its own prefix.
    EXPECT_EQ(text.rfind("import database with WP-CLI: exit status 1\nsecure database import fallback: "
                         "import database with PHP and mysql: exit status 1",
                         0),
              0u)
        << text;
    EXPECT_NE(log->text().find("→ WP-CLI import failed; trying the secure mysql fallback..."), std::string::npos);
    // The fallback's own message in the log shows that it ran and why it stopped.
    EXPECT_NE(log->text().find("vantor database import fallback: wp-load.php was not found"), std::string::npos)
        << log->text();
}

TEST_F(RestoreTest, DockerSiteImportsInTheWpcliServiceAndFallsBackToPhpThere) {
    const fs::path stack = tmp / "stack";
    // A compose file beside the html root defines a wpcli service. Imports then run through docker
    // compose in that service, where the site is seen at /var/www/html.
    test::writeText(stack / "docker-compose.yml",
                    "services:\n  db:\n    image: mariadb:11\n  wpcli:\n    image: wordpress:cli\n");
    fs::create_directories(stack / "html");
    test::ScopedEnv home("HOME", (tmp / "home").c_str());
    test::ScopedEnv tmpdir("TMPDIR", tmp.str().c_str());
    site.Root = (stack / "html").string();
    // WP-CLI fails inside the container, so the PHP fallback runs in the same service and
    // succeeds.
    fakes.answer("docker", "compose run --rm -T wpcli wp db import*", "", "Error: Access denied\n", 1);
    fakes.answer("docker", "compose run --rm -T wpcli php -r*", "");
    auto set = sets.make("shop", "database", "wp_", {}, "INSERT INTO t VALUES (1);\n");

    auto st = backup::Restore(runner, ctx(), site, set, "database");
    ASSERT_TRUE(st) << st.error().text() << "\n" << log->text();
    auto calls = fakes.calls();
    // Exactly two docker calls are made. In the fallback's ten arguments, the import program
    // follows -r and the container root comes last, at index 9.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"compose", "run", "--rm", "-T", "wpcli", "wp", "db", "import",
                                                       "-", "--quiet", "--path=/var/www/html"}));
    ASSERT_EQ(calls[1].args.size(), 10u);
    EXPECT_EQ(calls[1].args[5], "php");
    EXPECT_EQ(calls[1].args[6], "-r");
    EXPECT_EQ(calls[1].args[7], runner::importProgram());
    EXPECT_EQ(calls[1].args[9], "/var/www/html");
    // Both calls run from the stack folder. Each receives the same plain SQL on standard input,
    // decompressed from the dump.
    EXPECT_EQ(calls[1].dir, stack.string());
    for (const auto& c : calls) EXPECT_EQ(c.stdinText, "INSERT INTO t VALUES (1);\n");
    EXPECT_NE(log->text().find("✓ Database restored with the secure mysql fallback"), std::string::npos);
}

// The command would create the marker file as its very first step. The marker stays absent, so
// data that is not gzip is refused before the command starts.
TEST(ReadGzipCommand, NotGzipDataFailsBeforeTheCommandStarts) {
    test::TempDir tmp;
    test::writeText(tmp / "dump.sql.gz", "CREATE TABLE plain (id int);\n");
    const std::string marker = (tmp / "started").string();
    // sh -c gets the marker path as $1, with 'sh' filling $0, and then drains its standard input.
    Command cmd{.args = {"sh", "-c", "touch \"$1\"; cat >/dev/null", "sh", marker}};
    auto st = backup::readGzipCommand(runner::Runner{}, Context::withTimeout(nullptr, 30s), cmd,
                                               (tmp / "dump.sql.gz").string(), "database-import");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("gzip"), std::string::npos) << st.error().text();
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ReadGzipCommand, StreamsTheWholeDecompressedDump) {
    test::TempDir tmp;
    // Several megabytes that compress poorly, so many chunks pass through.
    std::string data = *randomBytes(3 << 20);
    // 3 MiB of random bytes followed by 1 MiB of a single letter.
    data += std::string(1 << 20, 'a');
    ASSERT_TRUE(writeFileAtomic((tmp / "dump.sql.gz").string(), gzipCompress(data)));
    const std::string copy = (tmp / "copy").string();
    Command cmd{.args = {"sh", "-c", "cat > \"$1\"", "sh", copy}};
    auto st = backup::readGzipCommand(runner::Runner{}, Context::withTimeout(nullptr, 30s), cmd,
                                               (tmp / "dump.sql.gz").string(), "database-import");
    ASSERT_TRUE(st) << st.error().text();
    // Comparing digests checks that all of the data arrived, in order.
    EXPECT_EQ(sha256Hex(*readFile(copy)), sha256Hex(data));
}

}  // namespace
}  // namespace sitewarden
