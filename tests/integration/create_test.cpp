// Backup sets of a real WordPress site on a private MariaDB server, made
// with the real tar and mysqldump (no WP-CLI on PATH).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backup/format.hpp"
#include "backup/create.hpp"
#include "backup/verify.hpp"
#include "runner/runner.hpp"
#include "core/command.hpp"
#include "core/files.hpp"
#include "core/gzip.hpp"
#include "core/quote.hpp"
#include "support/mariadb.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress.hpp"
#include "support/wordpress_suite.hpp"

namespace sitewarden {
namespace {

using namespace std::chrono_literals;
using test::MariaDB;
using test::ScopedEnv;
using test::TempDir;
using test::WordPressSite;

// Every test shares one WordPress site, started once for the suite. Each test gets its own temp
// folder, its own TMPDIR and a PATH without wp, so every database export has to go through the
// mysqldump fallback.
class CreateBackupTest : public test::WordPressSuite {
protected:
    // The post and the two files made here are what later checks look for: the post title in the
    // restored dump, photo.txt in the archive, and the cached page that has to stay out of it.
    static void SetUpTestSuite() {
        startWordPress();
        ASSERT_TRUE(site_);
        auto post = site_->addPost("Backed up post", "Kept in the dump.");
        ASSERT_TRUE(post) << post.error().text();
        // This file exists only so the wp-content/cache exclusion can be seen working, through tar
        // listings that must contain no cache entry.
        test::writeText(std::filesystem::path(site_->root()) / "wp-content/cache/page.html", "cached page");
        test::writeText(std::filesystem::path(site_->root()) / "wp-content/uploads/photo.txt", "an upload");
    }
    static void TearDownTestSuite() {
        stopWordPress();
    }

    // The ScopedEnv objects are kept in members so that TMPDIR and PATH stay set for the whole
    // test, not just this function. SetUp checks site_ again because a failed ASSERT in
    // SetUpTestSuite only returns from that function.
    void SetUp() override {
        ASSERT_TRUE(site_);
        std::filesystem::create_directories(tmp_.path() / "tmp");
        tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", (tmp_.path() / "tmp").c_str());
        // No wp anywhere on this PATH.
        path_ = std::make_unique<ScopedEnv>("PATH", "/usr/bin:/bin");
        site.Name = "shop";
        site.Root = site_->root();
        // Only the path is chosen here, and the folder is not created. Create makes it, and
        // BadExcludePatternStopsBeforeAnythingIsCreated depends on this by checking that it still
        // does not exist.
        backups = (tmp_.path() / "backups").string();
    }


    TempDir tmp_;
    std::unique_ptr<ScopedEnv> tmpdir_, path_;
    config::Site site;
    std::string backups;
};


// Masking with 0777 keeps only the permission bits, so a directory compares as 0700 and not with
// its type bits. When stat fails it returns 0, so a missing file fails the mode check instead of
// matching.
unsigned modeOf(const std::string& path) {
    struct stat sb{};
    if (::stat(path.c_str(), &sb) != 0) return 0;
    return sb.st_mode & 0777;
}

// Empty pieces are dropped so that the trailing newline of tool output adds no empty name. For
// example, "a\nb\n" gives {"a","b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : split(text, '\n'))
        if (!l.empty()) out.push_back(l);
    return out;
}

// A failed lookup is recorded as a non-fatal failure and returns an empty list, so the test still
// reaches its comparison.
std::vector<std::string> tableNames(const MariaDB& db, const std::string& database) {
    auto names = db.tableNames(database);
    EXPECT_TRUE(names) << names.error().text();
    return names ? *names : std::vector<std::string>{};
}

TEST_F(CreateBackupTest, FullBackupOfALocalSite) {
    auto log = std::make_shared<runner::LogBuffer>();
    auto made = backup::Create(runner::Runner::logTo(log), Context::withTimeout(nullptr, 300s), site, "full", backups);
    ASSERT_TRUE(made) << made.error().text() << "\n" << log->text();
    const std::string setDir = *made;
    // The set folder must sit directly inside backups, and its name must start with the site name
    // followed by a dash.
    EXPECT_EQ(dirName(setDir), backups);
    EXPECT_EQ(baseName(setDir).rfind("shop-", 0), 0u) << setDir;
    EXPECT_EQ(modeOf(setDir), 0700u);

    // The manifest lists both archives with the digests and sizes the files have.
    auto m = backup::ReadManifest(setDir);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->site, "shop");
    EXPECT_EQ(m->scope, "full");
    EXPECT_EQ(m->source, site.Root);
    EXPECT_EQ(m->tablePrefix, site_->tablePrefix());
    EXPECT_EQ(m->excludes, (std::vector<std::string>{"wp-content/cache"}));
    ASSERT_EQ(m->files.size(), 2u);
    EXPECT_EQ(m->files[0].name, "public.tar.gz");
    EXPECT_EQ(m->files[1].name, "database.sql.gz");
    // The manifest's byte count and digest are checked against the file on disk. sha256sum prints
    // the 64 hex digits first and then the path, so only that prefix is compared.
    for (const auto& f : m->files) {
        const std::string path = setDir + "/" + f.name;
        EXPECT_EQ(modeOf(path), 0600u) << f.name;
        EXPECT_EQ(f.bytes, static_cast<std::int64_t>(std::filesystem::file_size(path))) << f.name;
        auto sum = output(nullptr, {"sha256sum", path});
        ASSERT_TRUE(sum) << sum.error().text();
        EXPECT_EQ(f.sha256, sum->substr(0, 64)) << f.name;
    }
    EXPECT_EQ(modeOf(setDir + "/manifest.json"), 0600u);
    // Read back whole: the archive's gzip and tar, the dump's completion line.
    backup::Verification verified = backup::verifySet(setDir, *m);
    EXPECT_TRUE(verified.ok) << backup::firstProblem(verified);

    // The archive holds the site without its cache.
    auto members = output(nullptr, {"tar", "-tzf", setDir + "/public.tar.gz"});
    ASSERT_TRUE(members) << members.error().text();
    auto names = lines(*members);
    EXPECT_NE(std::find(names.begin(), names.end(), "./wp-config.php"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "./wp-content/uploads/photo.txt"), names.end());
    for (const auto& n : names) EXPECT_NE(n.rfind("./wp-content/cache", 0), 0u) << n;

    // The dump restores into an empty database.
    auto gz = readFile(setDir + "/database.sql.gz");
    ASSERT_TRUE(gz);
    auto sql = gzipDecompress(*gz);
    ASSERT_TRUE(sql) << sql.error().text();
    // The dump is loaded into a separate database so that its table list can be compared against
    // the live site database it was made from.
    ASSERT_TRUE(db_->rootExec("CREATE DATABASE restored_full"));
    auto loaded = db_->rootExec("USE restored_full;\n" + *sql);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(tableNames(*db_, "restored_full"), tableNames(*db_, site_->dbName()));
    auto post = db_->query("SELECT post_content FROM restored_full." +
                           test::sqlIdentifier(site_->tablePrefix() + "posts") + " WHERE post_title = 'Backed up post'");
    ASSERT_TRUE(post) << post.error().text();
    EXPECT_EQ(*post, (test::Rows{{"Kept in the dump."}}));

    // The step lines, in order.
    const std::vector<std::string> steps = {
        "→ Preparing backup in " + setDir + "...",
        "→ Archiving files (.)...",
        "→ Excluding from file archive: wp-content/cache...",
        "✓ Files archived",
        "✓ public.tar.gz verified (",
        "→ Reading database table prefix...",
        "✓ Table prefix recorded (" + site_->tablePrefix() + ")",
        "→ Exporting database with WP-CLI...",
        "→ WP-CLI export failed; trying the secure mysqldump fallback...",
        "✓ Database exported with the secure mysqldump fallback",
        "✓ Database exported",
        "→ Calculating checksum for database.sql.gz...",
        "✓ database.sql.gz verified (",
        "→ Writing manifest...",
        "✓ Manifest written",
    };
    auto got = lines(log->text());
    // at only ever moves forward, and it moves one past each match. A step can therefore only
    // match a later line than the step before it, so a step that appears too early or is missing
    // runs at off the end and fails.
    size_t at = 0;
    for (const auto& step : steps) {
        while (at < got.size() && got[at].rfind(step, 0) != 0) ++at;
        ASSERT_LT(at, got.size()) << "missing or out of order: " << step << "\n" << log->text();
        ++at;
    }
}

TEST_F(CreateBackupTest, ContentAndDatabaseOfARemoteSite) {
    test::SshServer::Options options;
    // The server session gets a fixed PATH and the test's TMPDIR. The client side takes its PATH
    // and HOME from the server helper, so ssh reaches this private server.
    options.sessionEnv = {"PATH=/usr/bin:/bin", "TMPDIR=" + (tmp_.path() / "tmp").string()};
    auto started = test::SshServer::start(options);
    ASSERT_TRUE(started) << started.error().text();
    auto& server = *started;
    ScopedEnv path("PATH", server->searchPath().c_str());
    ScopedEnv home("HOME", server->home().c_str());
    ScopedEnv agent("SSH_AUTH_SOCK", nullptr);
    config::Site remote = server->site(site_->root());
    remote.Name = "shop";

    auto log = std::make_shared<runner::LogBuffer>();
    auto made = backup::Create(runner::Runner::logTo(log), Context::withTimeout(nullptr, 300s), remote, "content-db", backups);
    ASSERT_TRUE(made) << made.error().text() << "\n" << log->text() << "\nsshd:\n" << server->log();
    auto m = backup::ReadManifest(*made);
    ASSERT_TRUE(m) << m.error().text();
    // For a remote site, the manifest records the source as user@host:root.
    EXPECT_EQ(m->source, remote.User + "@" + remote.Host + ":" + remote.Root);
    EXPECT_EQ(m->tablePrefix, site_->tablePrefix());
    ASSERT_EQ(m->files.size(), 2u);
    EXPECT_EQ(m->files[0].name, "wp-content.tar.gz");
    EXPECT_EQ(m->files[1].name, "database.sql.gz");
    EXPECT_TRUE(backup::verifyManifestFiles(*made, "content-db", *m));

    // The content scope archives wp-content itself. Members therefore start with "wp-content/",
    // and not "./" as in the full local archive.
    auto members = output(nullptr, {"tar", "-tzf", *made + "/wp-content.tar.gz"});
    ASSERT_TRUE(members) << members.error().text();
    auto names = lines(*members);
    EXPECT_NE(std::find(names.begin(), names.end(), "wp-content/uploads/photo.txt"), names.end());
    for (const auto& n : names) {
        EXPECT_EQ(n.rfind("wp-content/", 0), 0u) << n;
        EXPECT_NE(n.rfind("wp-content/cache", 0), 0u) << n;
    }
    auto sql = gzipDecompress(*readFile(*made + "/database.sql.gz"));
    ASSERT_TRUE(sql) << sql.error().text();
    EXPECT_NE(sql->find("Backed up post"), std::string::npos);
}

TEST_F(CreateBackupTest, ArchiveFailureRemovesTheSetFolder) {
    // PATH points at a folder that is never created, so tar cannot be found. The set folder made
    // for this attempt must be gone afterwards, while backups itself stays as an empty folder.
    ScopedEnv noTar("PATH", (tmp_.path() / "empty").c_str());
    auto made = backup::Create(runner::Runner{}, Context::withTimeout(nullptr, 60s), site, "content", backups);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "archive files: exec: \"tar\": executable file not found in $PATH");
    ASSERT_TRUE(std::filesystem::is_directory(backups));
    EXPECT_TRUE(std::filesystem::is_empty(backups));
}

TEST_F(CreateBackupTest, ExportFailureRemovesTheSetFolder) {
    // php only: the prefix is read, both exports fail.
    std::filesystem::create_directories(tmp_.path() / "phponly");
    std::filesystem::create_symlink("/usr/bin/php", tmp_.path() / "phponly" / "php");
    ScopedEnv phpOnly("PATH", (tmp_.path() / "phponly").c_str());
    auto log = std::make_shared<runner::LogBuffer>();
    // The error joins both failures with a newline: first the WP-CLI attempt, then the fallback,
    // which finds neither dump tool. The log still shows that reading the prefix through php
    // succeeded before the export failed.
    auto made = backup::Create(runner::Runner::logTo(log), Context::withTimeout(nullptr, 60s), site, "database", backups);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(),
              "export database with WP-CLI: exec: \"wp\": executable file not found in $PATH\n"
              "secure database fallback: mysqldump or mariadb-dump is not installed");
    EXPECT_NE(log->text().find("✓ Table prefix recorded (" + site_->tablePrefix() + ")"), std::string::npos);
    ASSERT_TRUE(std::filesystem::is_directory(backups));
    EXPECT_TRUE(std::filesystem::is_empty(backups));
}

TEST_F(CreateBackupTest, BadExcludePatternStopsBeforeAnythingIsCreated) {
    // The entry is split on commas. Only the "../etc" piece is named in the error, and the check
    // runs before the backups folder is created.
    site.Excludes = {"uploads,../etc"};
    auto made = backup::Create(runner::Runner{}, Context::withTimeout(nullptr, 60s), site, "full", backups);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "unsafe exclude pattern \"../etc\"");
    EXPECT_FALSE(std::filesystem::exists(backups));
}

TEST(ArchiveTest, LiveFileChangesAreTolerated) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "site/wp-content");
    const auto logFile = tmp.path() / "site/wp-content/debug.log";
    // Enough incompressible data that tar is still reading while it grows.
    auto made = combinedOutput(nullptr, {"dd", "if=/dev/urandom", "of=" + logFile.string(), "bs=1M", "count=48"});
    ASSERT_TRUE(made.ok()) << made.out;
    config::Site site;
    site.Name = "shop";
    site.Root = (tmp.path() / "site").string();

    std::atomic<bool> writing{true};
    // The writer appends a line every millisecond until the archive call returns. This produces
    // tar's "file changed as we read it" warning, which the archive step has to accept rather than
    // fail on.
    std::thread writer([&] {
        std::ofstream out(logFile, std::ios::app);
        while (writing) {
            out << "line\n" << std::flush;
            std::this_thread::sleep_for(1ms);
        }
    });
    auto log = std::make_shared<runner::LogBuffer>();
    const std::string dest = (tmp.path() / "wp-content.tar.gz").string();
    auto st = backup::archive(runner::Runner::logTo(log), Context::withTimeout(nullptr, 120s), site, "wp-content", dest,
                                                 {"wp-content/cache"});
    // The writer is stopped and joined before any ASSERT. An early return with a joinable
    // std::thread would end the program through std::terminate.
    writing = false;
    writer.join();
    ASSERT_TRUE(st) << st.error().text() << "\n" << log->text();
    EXPECT_NE(log->text().find("file changed as we read it"), std::string::npos) << log->text();
    // This log line shows that the changed-file warning was seen and that the backup went on.
    EXPECT_NE(log->text().find("→ Archive changed while reading; continuing because tar only reported live-file "
                               "changes...\n"),
              std::string::npos)
        << log->text();
    auto members = output(nullptr, {"tar", "-tzf", dest});
    ASSERT_TRUE(members) << members.error().text();
    EXPECT_NE(members->find("wp-content/debug.log"), std::string::npos);
}

TEST(ArchiveTest, MissingSourceIsNamed) {
    TempDir tmp;
    config::Site site;
    // The site root is only named, never created, so the archive step has to report a missing
    // source. It must say so with a "source path: " prefix and an error for which notFound() is
    // true.
    site.Root = (tmp.path() / "site").string();
    const std::string dest = (tmp.path() / "public.tar.gz").string();
    auto st = backup::archive(runner::Runner{}, Context::withTimeout(nullptr, 30s), site, ".", dest, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind("source path: ", 0), 0u) << st.error().text();
    EXPECT_TRUE(st.error().notFound());
}

}  // namespace
}  // namespace sitewarden
