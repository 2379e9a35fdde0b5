// Backups and restores of a real WordPress on a private MariaDB through the
// API handler, local and over the private sshd, with real tar, php and the
// MariaDB clients (no WP-CLI on PATH: the secure fallbacks do the work).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/format.hpp"
#include "backup/restore.hpp"
#include "runner/runner.hpp"
#include "core/command.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "history/log.hpp"
#include "support/api.hpp"
#include "support/mariadb.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress.hpp"
#include "support/wordpress_suite.hpp"

namespace sitewarden {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The base suite provides the shared WordPress site, database and folder (`site_`, `db_`, `dir_`).
// Setup adds one post and a plugin file that the tests change and then expect a restore to bring
// back.
class RestoreRoundTrip : public test::WordPressSuite {
protected:
    static void SetUpTestSuite() {
        startWordPress();
        ASSERT_TRUE(site_);
        auto post = site_->addPost("Original title", "Original words.");
        ASSERT_TRUE(post) << post.error().text();
        // The post's ID is kept so that postTitle and changeTheSite target that row.
        postId_ = *post;
        ASSERT_TRUE(site_->addPlugin("keeper", "// kept by the backup"));
    }
    static void TearDownTestSuite() { stopWordPress(); }

    // Each test gets a fresh temporary folder, and TMPDIR, HOME and the backups folder all point
    // into it. PATH holds only /usr/bin and /bin, so no WP-CLI is found.
    void SetUp() override {
        ASSERT_TRUE(site_);
        fs::create_directories(tmp_ / "tmp");
        // The tmp subfolder must exist before TMPDIR points at it.
        tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", (tmp_ / "tmp").c_str());
        path_ = std::make_unique<ScopedEnv>("PATH", "/usr/bin:/bin");
        home_ = std::make_unique<ScopedEnv>("HOME", (tmp_ / "home").c_str());
        backups_ = std::make_unique<ScopedEnv>("VANTOR_BACKUPS", (tmp_ / "backups").c_str());
        auto store = config::Store::New((tmp_ / "cfg" / "config.json").string());
        ASSERT_TRUE(store) << store.error().text();
        // `server_` is built on `*store_`, so `store_` must outlive it. Members are destroyed in
        // reverse order, which drops `server_` first.
        store_ = std::make_unique<config::Store>(*store);
        history_ = std::make_shared<history::Log>((tmp_ / "cfg" / "history.jsonl").string());
        server_ = std::make_unique<dashboard::Server>(*store_, history_);
    }

    void registerSite(const config::Site& site) {
        // Update applies the lambda to the stored config and saves it. A site with the same name
        // is overwritten.
        auto saved = store_->Update([&](config::Config& cfg) -> Result<bool> {
            cfg.Sites[site.Name] = site;
            return true;
        });
        ASSERT_TRUE(saved) << saved.error().text();
    }

    // The status is checked, but the body is still decoded. An undecodable body gives an empty
    // Json, and callers then fail on the fields they look for.
    Json post(const std::string& path, const Json& body, int status = 200) {
        http::Response res = test::call(*server_, "POST", path, dumpJson(body));
        EXPECT_EQ(res.status, status) << path << " " << res.body;
        auto j = decodeAll(res.body);
        EXPECT_TRUE(j) << res.body;
        return j ? *j : Json();
    }

    // A full backup through the API; gives the set's folder name.
    std::string backup(const std::string& site, const std::string& scope) {
        Json made = post("/api/backups", {{"site", site}, {"scope", scope}});
        EXPECT_TRUE(made.contains("path")) << made.dump();
        // An empty name is returned when the response has no path; callers assert that the name is
        // not empty.
        return made.contains("path") ? baseName(made["path"].get<std::string>()) : "";
    }

    // The site's database as mysqldump writes it, without its date line.
    static std::string dumpDatabase(const std::string& database) {
        // The credentials go into an options file in the suite folder, which keeps the password
        // off the mysqldump command line.
        const std::string options = (fs::path(dir_->path()) / "dump.cnf").string();
        EXPECT_TRUE(writeFileAtomic(options, db_->clientOptions(site_->dbUser(), site_->dbPassword())));
        // --skip-dump-date drops the date line so two dumps of the same data compare equal.
        // --skip-extended-insert writes one row per INSERT.
        auto out = output(nullptr, {"mysqldump", "--defaults-extra-file=" + options, "--skip-dump-date",
                                    "--skip-extended-insert", database});
        EXPECT_TRUE(out) << out.error().text();
        return out ? *out : "";
    }

    // An empty name means the site's own database. The result is empty unless exactly one row
    // comes back.
    static std::string postTitle(const std::string& database = "") {
        auto rows = db_->query("SELECT post_title FROM " +
                               test::sqlIdentifier(database.empty() ? site_->dbName() : database) + "." +
                               test::sqlIdentifier(site_->tablePrefix() + "posts") +
                               " WHERE ID = " + std::to_string(postId_));
        EXPECT_TRUE(rows) << rows.error().text();
        return rows && rows->size() == 1 ? (*rows)[0][0] : "";
    }

    // Three changes are made, and each is checked after a restore: the post title in the database,
    // a deleted plugin file, and a new file the backup never held.
    static void changeTheSite() {
        ASSERT_TRUE(db_->rootExec("UPDATE " + test::sqlIdentifier(site_->dbName()) + "." +
                                  test::sqlIdentifier(site_->tablePrefix() + "posts") +
                                  " SET post_title = 'Changed title' WHERE ID = " + std::to_string(postId_)));
        fs::remove(fs::path(site_->root()) / "wp-content/plugins/keeper/keeper.php");
        test::writeText(fs::path(site_->root()) / "wp-content/added.txt", "new since the backup");
    }

    // Flips one byte in the middle of a file, keeping its size.
    static void flipByte(const fs::path& file) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        // This reads the byte at the middle offset and writes it back XORed with 0x40. XOR with a
        // non-zero value always changes the byte; for example 'a' (0x61) becomes '!' (0x21).
        const auto at = static_cast<std::streamoff>(fs::file_size(file) / 2);
        f.seekg(at);
        char c = 0;
        f.get(c);
        f.seekp(at);
        f.put(static_cast<char>(c ^ 0x40));
    }

    // The full round trip for a registered site named `name`.
    void roundTrip(const std::string& name) {
        const std::string before = dumpDatabase(site_->dbName());
        ASSERT_NE(before.find("Original title"), std::string::npos);
        const std::string set = backup(name, "full");
        ASSERT_FALSE(set.empty());
        changeTheSite();
        const std::string changed = dumpDatabase(site_->dbName());
        ASSERT_EQ(postTitle(), "Changed title");
        ASSERT_NE(changed, before);

        // A damaged copy of the set is refused before the site changes.
        const fs::path damaged = tmp_ / "backups" / (name + "-02-12-2026_10-00-00");
        // Without copy_options::recursive, fs::copy copies only the entries directly inside the
        // set folder.
        fs::copy(tmp_ / "backups" / set, damaged);
        flipByte(damaged / "public.tar.gz");
        // Status 500 is expected. The error names the damaged archive, and the details include the
        // log up to the verification step.
        Json refused = post("/api/restores",
                            {{"site", name}, {"backup", damaged.filename().string()}, {"scope", "full"}, {"yes", true}},
                            500);
        EXPECT_EQ(refused["error"], "public.tar.gz failed checksum verification");
        EXPECT_NE(refused.value("details", "").find("→ Verifying backup manifest and checksums..."), std::string::npos)
            << refused.dump();
        // The database and files still match the changed state, which shows that verification
        // happens before the site is touched.
        EXPECT_EQ(dumpDatabase(site_->dbName()), changed);
        EXPECT_FALSE(fs::exists(fs::path(site_->root()) / "wp-content/plugins/keeper/keeper.php"));

        Json restored = post("/api/restores", {{"site", name}, {"backup", set}, {"scope", "full"}, {"yes", true}});
        const std::string log = restored.value("log", "");
        // With no wp on PATH, the database comes back through the mysql fallback, and the log says
        // so.
        EXPECT_NE(log.find("✓ Database restored with the secure mysql fallback"), std::string::npos) << log;
        EXPECT_NE(test::readText(fs::path(site_->root()) / "wp-content/plugins/keeper/keeper.php").find("kept by the backup"),
                  std::string::npos);
        // A full restore does not remove added.txt, which was never in the backup.
        EXPECT_EQ(test::readText(fs::path(site_->root()) / "wp-content/added.txt"), "new since the backup");
        EXPECT_EQ(postTitle(), "Original title");
        // Because the dump date is skipped, a byte-for-byte match with the first dump is expected.
        EXPECT_EQ(dumpDatabase(site_->dbName()), before);

        // The history log must record both the successful restore and the refused one, each with
        // the kind "restore".
        auto events = history_->Events();
        ASSERT_TRUE(events) << events.error().text();
        std::vector<std::string> messages;
        for (const auto& e : *events) messages.push_back(e.Kind + ": " + e.Message);
        EXPECT_NE(std::find(messages.begin(), messages.end(), "restore: Full restore from " + set), messages.end());
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            "restore: Restore of " + damaged.filename().string() +
                                " failed: public.tar.gz failed checksum verification"),
                  messages.end());
        // The WordPress site is shared across the suite, so the extra file is removed to leave it
        // in its backed-up state.
        fs::remove(fs::path(site_->root()) / "wp-content/added.txt");
    }

    TempDir tmp_;
    std::unique_ptr<ScopedEnv> tmpdir_, path_, home_, backups_;
    std::unique_ptr<config::Store> store_;
    std::shared_ptr<history::Log> history_;
    std::unique_ptr<dashboard::Server> server_;
    static inline long postId_ = 0;
};

TEST_F(RestoreRoundTrip, LocalSiteComesBackWholeThroughTheApi) {
    config::Site site;
    site.Name = "shop";
    site.Root = site_->root();
    registerSite(site);
    roundTrip("shop");
}

// A database-only restore from a full set brings back the title but leaves the files as they are.
// The plugin file stays missing and added.txt stays present.
TEST_F(RestoreRoundTrip, DatabaseRestoreOfAFullSetLeavesTheFilesAlone) {
    config::Site site;
    site.Name = "shop";
    site.Root = site_->root();
    registerSite(site);
    const std::string set = backup("shop", "full");
    ASSERT_FALSE(set.empty());
    changeTheSite();

    Json restored = post("/api/restores", {{"site", "shop"}, {"backup", set}, {"scope", "database"}, {"yes", true}});
    EXPECT_EQ(restored.value("log", "").find("Restoring files"), std::string::npos);
    EXPECT_EQ(postTitle(), "Original title");
    EXPECT_FALSE(fs::exists(fs::path(site_->root()) / "wp-content/plugins/keeper/keeper.php"));
    EXPECT_TRUE(fs::exists(fs::path(site_->root()) / "wp-content/added.txt"));

    // Put the files back for the next test.
    post("/api/restores", {{"site", "shop"}, {"backup", set}, {"scope", "full"}, {"yes", true}});
    // The result of the full restore above is not checked. This only puts the shared site back for
    // later tests.
    fs::remove(fs::path(site_->root()) / "wp-content/added.txt");
}

TEST_F(RestoreRoundTrip, RemoteSiteComesBackWholeThroughTheApi) {
    test::SshServer::Options options;
    // Sessions on this sshd see the system PATH and the test's TMPDIR. The remote site points at
    // the same root over loopback, so the same files and database are restored.
    options.sessionEnv = {"PATH=/usr/bin:/bin", "TMPDIR=" + (tmp_ / "tmp").string()};
    auto started = test::SshServer::start(options);
    ASSERT_TRUE(started) << started.error().text();
    auto& sshd = *started;
    // The local environment is switched to this server's search path and home, with no agent, as
    // the probe tests do.
    ScopedEnv path("PATH", sshd->searchPath().c_str());
    ScopedEnv home("HOME", sshd->home().c_str());
    ScopedEnv agent("SSH_AUTH_SOCK", nullptr);
    config::Site site = sshd->site(site_->root());
    site.Name = "remote";
    registerSite(site);
    roundTrip("remote");
}

// The set is restored into a second site that has a different table prefix and URL. RestoreTo is
// called directly with a log buffer and a 300-second timeout instead of going through the API.
TEST_F(RestoreRoundTrip, RestoreToAnotherSiteKeepsItsConfigurationWithTheSetsPrefix) {
    test::WordPressOptions second;
    second.tablePrefix = "blog_";
    second.url = "http://second.test";
    auto target = test::WordPressSite::create(*db_, (tmp_ / "second").string(), second);
    ASSERT_TRUE(target) << target.error().text();
    // The target's own wp-config.php is read before the restore so the expected result can be
    // built from it.
    const std::string ownConfig = test::readText(fs::path((*target)->root()) / "wp-config.php");

    config::Site source;
    source.Name = "shop";
    source.Root = site_->root();
    registerSite(source);
    const std::string set = backup("shop", "full");
    ASSERT_FALSE(set.empty());

    config::Site onto;
    onto.Name = "second";
    onto.Root = (*target)->root();
    auto log = std::make_shared<runner::LogBuffer>();
    auto st = backup::RestoreTo(runner::Runner::logTo(log), Context::withTimeout(nullptr, 300s), onto,
                                                   (tmp_ / "backups" / set).string(), "full");
    ASSERT_TRUE(st) << st.error().text() << "\n" << log->text();
    EXPECT_NE(log->text().find("✓ Target table_prefix updated"), std::string::npos) << log->text();

    // Its own configuration, with only the prefix changed to the set's.
    auto expected = backup::updateWPConfigTablePrefix(ownConfig, site_->tablePrefix());
    ASSERT_TRUE(expected) << expected.error().text();
    EXPECT_TRUE(expected->changed);
    EXPECT_EQ(test::readText(fs::path((*target)->root()) / "wp-config.php"), expected->config);
    // WordPress on the target now reads the imported tables from its own database.
    auto title = (*target)->php("echo get_post(" + std::to_string(postId_) + ")->post_title;");
    ASSERT_TRUE(title) << title.error().text();
    EXPECT_EQ(*title, "Original title");
    auto names = db_->tableNames((*target)->dbName());
    ASSERT_TRUE(names);
    // The imported tables keep the source's prefix inside the target's database.
    EXPECT_NE(std::find(names->begin(), names->end(), site_->tablePrefix() + "posts"), names->end());
}

}  // namespace
}  // namespace sitewarden
