// Database export of a real WordPress site without WP-CLI: the secure
// mysqldump fallback against a private MariaDB server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "backup/database.hpp"
#include "runner/runner.hpp"
#include "core/files.hpp"
#include "core/gzip.hpp"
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

// Shares one WordPress site across all tests in the suite. Each test gets its own temp directory,
// PATH and TMPDIR, so option files and the wrapper's log start empty every time.
class DatabaseExportTest : public test::WordPressSuite {
protected:
    // Runs once for the whole suite. The post gives the restore checks a known row to look up by
    // title after a dump is loaded into a fresh database.
    static void SetUpTestSuite() {
        startWordPress();
        ASSERT_TRUE(site_);
        auto post = site_->addPost("Exported post", "A body that must come back.");
        ASSERT_TRUE(post) << post.error().text();
    }
    static void TearDownTestSuite() {
        stopWordPress();
    }

    void SetUp() override {
        ASSERT_TRUE(site_);
        // A PATH without wp, whose mysqldump records its arguments and the
        // option file's mode, waits a little so it can be watched, and then
        // runs the real one.
        std::filesystem::create_directories(tmp_.path() / "bin");
        // This directory becomes TMPDIR below, so any option file the export creates lands where
        // leftoverOptionFiles can scan it.
        std::filesystem::create_directories(tmp_.path() / "tmp");
        binLog_ = (tmp_.path() / "mysqldump.log").string();
        // The wrapper writes one "arg:<value>" line per argument. For the option file it also
        // writes its octal mode as stat prints it, so 0600 is logged as "mode:600". The sleep
        // keeps the process alive long enough for CmdlineWatcher to catch it in /proc.
        test::writeText(tmp_.path() / "bin" / "mysqldump",
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\" >>\"$DUMP_LOG\"; done\n"
                        "for a in \"$@\"; do case \"$a\" in --defaults-extra-file=*) "
                        "f=\"${a#--defaults-extra-file=}\"; printf 'mode:%s\\n' \"$(stat -c %a \"$f\")\" >>\"$DUMP_LOG\";; "
                        "esac; done\n"
                        "sleep 0.3\n"
                        "exec /usr/bin/mysqldump \"$@\"\n");
        // Without the execute bit a PATH lookup would pass over the wrapper.
        std::filesystem::permissions(tmp_.path() / "bin" / "mysqldump", std::filesystem::perms(0755));
        // bin comes first, so the wrapper shadows /usr/bin/mysqldump, which the wrapper then execs
        // by absolute path.
        path_ = std::make_unique<ScopedEnv>("PATH", ((tmp_.path() / "bin").string() + ":/usr/bin:/bin").c_str());
        tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", (tmp_.path() / "tmp").c_str());
        // The wrapper script reads this variable to find its log file.
        dumpLog_ = std::make_unique<ScopedEnv>("DUMP_LOG", binLog_.c_str());
        // Only Name and Root are set, so the export runs against the local directory.
        site.Name = "shop";
        site.Root = site_->root();
    }

    // rfind(prefix, 0) == 0 is a starts-with test. An empty result means every option file the
    // export made was removed again.
    std::vector<std::string> leftoverOptionFiles() const {
        std::vector<std::string> found;
        for (auto& e : std::filesystem::directory_iterator(tmp_.path() / "tmp"))
            if (e.path().filename().string().rfind("vantor-db-", 0) == 0) found.push_back(e.path().string());
        return found;
    }


    // Members are destroyed in reverse order, so the three ScopedEnv values restore the
    // environment before tmp_ deletes the directories they point into.
    TempDir tmp_;
    std::string binLog_;
    std::unique_ptr<ScopedEnv> path_, tmpdir_, dumpLog_;
    config::Site site;
};


// A process may end while its file is read.
std::string cmdline(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// Every process's argument list, read over and over while `running` holds.
class CmdlineWatcher {
public:
    explicit CmdlineWatcher(std::string secret) : secret_(std::move(secret)) {
        thread_ = std::thread([this] {
            while (running_) {
                std::error_code ec;
                // The error_code overloads end a pass quietly when /proc changes underneath
                // instead of throwing. Non-process entries have no cmdline file and read as empty.
                for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
                    std::string cmd = cmdline(it->path() / "cmdline");
                    if (cmd.empty()) continue;
                    if (cmd.find(secret_) != std::string::npos) leaked_ = true;
                    if (cmd.find("--defaults-extra-file=") != std::string::npos) sawDump_ = true;
                }
            }
        });
    }
    // Stopping in the destructor joins the thread even when an ASSERT returns early.
    ~CmdlineWatcher() { stop(); }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    bool leaked() const { return leaked_; }
    bool sawDump() const { return sawDump_; }

private:
    std::string secret_;
    // These are atomic because the watcher thread writes them while the test thread reads them.
    std::atomic<bool> running_{true}, leaked_{false}, sawDump_{false};
    std::thread thread_;
};

// A failed lookup is recorded as a test failure but yields an empty list, so the comparisons that
// follow still run.
std::vector<std::string> tableNames(const MariaDB& db, const std::string& database) {
    auto names = db.tableNames(database);
    EXPECT_TRUE(names) << names.error().text();
    return names ? *names : std::vector<std::string>{};
}

// Returns the count as text, or the error text, so a mismatch in EXPECT_EQ shows the cause.
std::string count(const MariaDB& db, const std::string& database, const std::string& table) {
    auto rows = db.query("SELECT COUNT(*) FROM " + test::sqlIdentifier(database) + "." + test::sqlIdentifier(table));
    if (!rows) return "error: " + rows.error().text();
    return rows->at(0).at(0);
}

// Runs a real export with no wp on PATH, so the WP-CLI attempt fails and backup::database must
// take the mysqldump fallback through the wrapper installed in SetUp.
TEST_F(DatabaseExportTest, LocalSiteWithoutWPCLIExportsThroughTheSecureFallback) {
    const std::string dest = (tmp_.path() / "database.sql.gz").string();
    auto log = std::make_shared<runner::LogBuffer>();
    CmdlineWatcher watcher(site_->dbPassword());
    auto st = backup::database(runner::Runner::logTo(log), Context::withTimeout(nullptr, 120s), site, dest);
    // Stopping before the checks makes leaked() and sawDump() final.
    watcher.stop();
    ASSERT_TRUE(st) << st.error().text() << "\n" << log->text();

    EXPECT_NE(log->text().find("→ WP-CLI export failed; trying the secure mysqldump fallback...\n"), std::string::npos)
        << log->text();
    EXPECT_NE(log->text().find("✓ Database exported with the secure mysqldump fallback\n"), std::string::npos)
        << log->text();

    struct stat sb{};
    ASSERT_EQ(::stat(dest.c_str(), &sb), 0);
    // Masking with 0777 drops the file-type bits, leaving only the permissions.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    // The password travelled in a 0600 option file, never as an argument.
    EXPECT_TRUE(watcher.sawDump());
    EXPECT_FALSE(watcher.leaked());
    std::string recorded = test::readText(binLog_);
    EXPECT_EQ(recorded.find(site_->dbPassword()), std::string::npos) << recorded;
    // The four options, "--" and the database name must appear as consecutive log lines. "--"
    // stops a name that starts with "-" from being read as an option.
    EXPECT_NE(recorded.find("arg:--single-transaction\narg:--quick\narg:--skip-lock-tables\narg:--\narg:" +
                            site_->dbName() + "\n"),
              std::string::npos)
        << recorded;
    EXPECT_NE(recorded.find("arg:--defaults-extra-file=" + (tmp_.path() / "tmp" / "vantor-db-").string()),
              std::string::npos)
        << recorded;
    EXPECT_NE(recorded.find("mode:600\n"), std::string::npos) << recorded;
    EXPECT_TRUE(leftoverOptionFiles().empty());

    // The dump restores the site's tables and rows into an empty database.
    auto gz = readFile(dest);
    ASSERT_TRUE(gz);
    auto sql = gzipDecompress(*gz);
    ASSERT_TRUE(sql) << sql.error().text();
    ASSERT_TRUE(db_->rootExec("CREATE DATABASE restored_local"));
    // The leading USE directs the dump's statements into restored_local instead of the site's own
    // database.
    auto loaded = db_->rootExec("USE restored_local;\n" + *sql);
    ASSERT_TRUE(loaded) << loaded.error().text();

    auto original = tableNames(*db_, site_->dbName());
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(tableNames(*db_, "restored_local"), original);
    // Compares every table's row count between the copy and the original.
    for (const auto& t : original) EXPECT_EQ(count(*db_, "restored_local", t), count(*db_, site_->dbName(), t)) << t;
    auto post = db_->query("SELECT post_content FROM restored_local." + test::sqlIdentifier(site_->tablePrefix() + "posts") +
                           " WHERE post_title = 'Exported post'");
    ASSERT_TRUE(post) << post.error().text();
    EXPECT_EQ(*post, (test::Rows{{"A body that must come back."}}));
}

TEST_F(DatabaseExportTest, FailedDumpJoinsBothErrorsAndLeavesNoOptionFile) {
    // A view over a dropped table makes the real mysqldump fail.
    const std::string schema = test::sqlIdentifier(site_->dbName());
    ASSERT_TRUE(db_->rootExec("CREATE TABLE " + schema + ".gone (id INT); CREATE VIEW " + schema +
                              ".broken AS SELECT id FROM " + schema + ".gone; DROP TABLE " + schema + ".gone"));
    const std::string dest = (tmp_.path() / "database.sql.gz").string();
    auto log = std::make_shared<runner::LogBuffer>();
    auto st = backup::database(runner::Runner::logTo(log), Context::withTimeout(nullptr, 120s), site, dest);
    // Dropped before any assertion can return early, so the suite's shared database is left
    // without the broken view for later tests.
    ASSERT_TRUE(db_->rootExec("DROP VIEW " + schema + ".broken"));

    ASSERT_FALSE(st);
    // Both failures are joined with a newline, WP-CLI first, then the fallback.
    EXPECT_EQ(st.error().text(),
              "export database with WP-CLI: exec: \"wp\": executable file not found in $PATH\n"
              "secure database fallback: export database with native mysqldump: exit status 2")
        << log->text();
    // mysqldump's own complaint is in the log, not in the error.
    EXPECT_NE(log->text().find("broken"), std::string::npos) << log->text();
    EXPECT_TRUE(leftoverOptionFiles().empty());
}

TEST_F(DatabaseExportTest, NoDumpProgramMeansNoOptionFileAtAll) {
    // Only php, for the credentials.
    std::filesystem::create_directories(tmp_.path() / "phponly");
    std::filesystem::create_symlink("/usr/bin/php", tmp_.path() / "phponly" / "php");
    // Replaces the fixture's PATH for this test only, which removes both wp and the wrapper.
    ScopedEnv phpPath("PATH", (tmp_.path() / "phponly").c_str());

    const std::string dest = (tmp_.path() / "database.sql.gz").string();
    auto st = backup::database(runner::Runner{}, Context::withTimeout(nullptr, 60s), site, dest);
    ASSERT_FALSE(st);
    // The missing dump program is detected before any option file is written, as the next check
    // confirms.
    EXPECT_EQ(st.error().text(),
              "export database with WP-CLI: exec: \"wp\": executable file not found in $PATH\n"
              "secure database fallback: mysqldump or mariadb-dump is not installed");
    EXPECT_TRUE(leftoverOptionFiles().empty());
}

TEST_F(DatabaseExportTest, RemoteSiteWithoutWPCLIExportsThroughSsh) {
    const std::string remoteTmp = (tmp_.path() / "remote-tmp").string();
    std::filesystem::create_directories(remoteTmp);
    test::SshServer::Options options;
    // Sessions on the server get a PATH with neither wp nor the wrapper, and a TMPDIR inside this
    // test's directory so server-side option files can be inspected.
    options.sessionEnv = {"PATH=/usr/bin:/bin", "TMPDIR=" + remoteTmp};
    auto started = test::SshServer::start(options);
    ASSERT_TRUE(started) << started.error().text();
    auto& server = *started;
    ScopedEnv path("PATH", server->searchPath().c_str());
    ScopedEnv home("HOME", server->home().c_str());
    // Unset so no agent keys are offered; only the server's HOME configuration is used.
    ScopedEnv agent("SSH_AUTH_SOCK", nullptr);

    const std::string dest = (tmp_.path() / "remote.sql.gz").string();
    auto log = std::make_shared<runner::LogBuffer>();
    CmdlineWatcher watcher(site_->dbPassword());
    auto st = backup::database(runner::Runner::logTo(log), Context::withTimeout(nullptr, 120s), server->site(site_->root()), dest);
    watcher.stop();
    ASSERT_TRUE(st) << st.error().text() << "\n" << log->text() << "\nsshd:\n" << server->log();
    EXPECT_NE(log->text().find("✓ Database exported with the secure mysqldump fallback\n"), std::string::npos)
        << log->text();
    // The server runs on this machine, so its dump process shows up in the same /proc the watcher
    // scans.
    EXPECT_TRUE(watcher.sawDump());
    EXPECT_FALSE(watcher.leaked());
    // The shell's trap removed the server's option file.
    for (auto& e : std::filesystem::directory_iterator(remoteTmp))
        EXPECT_EQ(e.path().filename().string().rfind("vantor-db", 0), std::string::npos) << e.path();

    auto gz = readFile(dest);
    ASSERT_TRUE(gz);
    auto sql = gzipDecompress(*gz);
    ASSERT_TRUE(sql) << sql.error().text();
    ASSERT_TRUE(db_->rootExec("CREATE DATABASE restored_remote"));
    auto loaded = db_->rootExec("USE restored_remote;\n" + *sql);
    ASSERT_TRUE(loaded) << loaded.error().text();
    auto original = tableNames(*db_, site_->dbName());
    EXPECT_EQ(tableNames(*db_, "restored_remote"), original);
    for (const auto& t : original) EXPECT_EQ(count(*db_, "restored_remote", t), count(*db_, site_->dbName(), t)) << t;
}

}  // namespace
}  // namespace sitewarden
