// The real WP-CLI against a real WordPress, on this computer and through a
// private sshd: reads, the fatal-error recovery with a real broken plugin,
// and the export and import through `wp db`.
#include <gtest/gtest.h>

#include <filesystem>

#include "backup/create.hpp"
#include "backup/database.hpp"
#include "runner/runner.hpp"
#include "runner/wpcli.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress_suite.hpp"
#include "support/wpcli.hpp"

namespace sitewarden {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::SshServer;

// The suite's WordPress is started once, and only when realWPCLI() is true; teardown stops it.
// Each test's SetUp passes through SW_REQUIRE_WPCLI before the body runs.
class RealWPCLI : public test::WordPressSuite {
protected:
    static void SetUpTestSuite() {
        if (test::realWPCLI()) startWordPress();
    }
    static void TearDownTestSuite() { stopWordPress(); }
    void SetUp() override { SW_REQUIRE_WPCLI(); }

    // A site with only Name and Root set, pointing at the suite's WordPress folder.
    config::Site localSite() const {
        config::Site s;
        s.Name = "real";
        s.Root = site_->root();
        return s;
    }
};

TEST_F(RealWPCLI, ReadsAnOptionLocallyAndOverSsh) {
    test::RealWPCLIOnPath wp;
    // WP-CLI's output keeps its trailing newline, so the expected value adds one.
    auto local = runner::Runner{}.wpOutput(Context::withTimeout(nullptr, 60s), localSite(), {"option", "get", "home"});
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_EQ(*local, site_->url() + "\n");

    SshServer::Options options;
    options.sessionEnv = test::wpcliSessionEnv();
    auto server = SshServer::start(options);
    ASSERT_TRUE(server) << server.error().text();
    // PATH and HOME are set to the server's search path and home for the rest of the test, before
    // the remote run.
    ScopedEnv path("PATH", (*server)->searchPath().c_str());
    ScopedEnv home("HOME", (*server)->home().c_str());
    auto remote = runner::Runner{}.wpOutput(Context::withTimeout(nullptr, 60s), (*server)->site(site_->root()),
                                            {"option", "get", "home"});
    ASSERT_TRUE(remote) << remote.error().text();
    EXPECT_EQ(*remote, site_->url() + "\n");
}

TEST_F(RealWPCLI, BrokenPluginIsReadAroundWithTheNotice) {
    test::RealWPCLIOnPath wp;
    // Activated while harmless, then broken, as an update gone wrong would.
    ASSERT_TRUE(site_->addPlugin("breaks"));
    ASSERT_TRUE(site_->activatePlugin("breaks"));
    ASSERT_TRUE(site_->addPlugin("breaks", "shop_boot_missing();"));
    auto got = runner::Runner{}.wpRead(Context::withTimeout(nullptr, 60s), localSite(), {"option", "get", "home"});
    // The broken plugin is removed before any assertion, so a failing check cannot leave it in the
    // site the suite shares.
    std::filesystem::remove_all(std::filesystem::path(site_->root()) / "wp-content/plugins/breaks");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->output, site_->url() + "\n");
    // The notice is kFatalNotice followed by a sentence naming the failing plugin's folder.
    EXPECT_EQ(got->notice, std::string(runner::kFatalNotice) + "The plugin \"breaks\" is failing.");
}

TEST_F(RealWPCLI, TablePrefixAndExportGoThroughWPCLI) {
    test::RealWPCLIOnPath wp;
    test::TempDir tmp;
    auto log = std::make_shared<runner::LogBuffer>();
    auto runner = runner::Runner::logTo(log);
    // The prefix is asked of WP-CLI and must match the one the fixture installed with.
    auto prefix = backup::askTablePrefix(runner, Context::withTimeout(nullptr, 60s), localSite());
    ASSERT_TRUE(prefix) << prefix.error().text();
    EXPECT_EQ(*prefix, site_->tablePrefix());

    const std::string dump = (tmp / "db.sql.gz").string();
    auto st = backup::databaseWithWPCLI(runner, Context::withTimeout(nullptr, 120s), localSite(), dump);
    ASSERT_TRUE(st) << st.error().text() << "\n" << log->text();
    // The dump just written is imported back into the same site.
    auto back = backup::restoreDatabaseWithWPCLI(runner, Context::withTimeout(nullptr, 120s), localSite(), dump);
    ASSERT_TRUE(back) << back.error().text() << "\n" << log->text();
}

TEST_F(RealWPCLI, DatabaseRoundTripThroughWPCLIOverSsh) {
    SshServer::Options options;
    options.sessionEnv = test::wpcliSessionEnv();
    auto server = SshServer::start(options);
    ASSERT_TRUE(server) << server.error().text();
    ScopedEnv path("PATH", (*server)->searchPath().c_str());
    ScopedEnv home("HOME", (*server)->home().c_str());
    const config::Site remote = (*server)->site(site_->root());
    test::TempDir tmp;
    auto log = std::make_shared<runner::LogBuffer>();
    auto runner = runner::Runner::logTo(log);

    auto prefix = backup::askTablePrefix(runner, Context::withTimeout(nullptr, 60s), remote);
    ASSERT_TRUE(prefix) << prefix.error().text();
    EXPECT_EQ(*prefix, site_->tablePrefix());

    // The post exists when the dump is taken and is deleted afterwards, so its title coming back
    // proves the import restored it.
    auto post = site_->addPost("Kept by the dump", "round trip");
    ASSERT_TRUE(post) << post.error().text();
    const std::string dump = (tmp / "db.sql.gz").string();
    auto st = backup::databaseWithWPCLI(runner, Context::withTimeout(nullptr, 120s), remote, dump);
    ASSERT_TRUE(st) << st.error().text() << "\n" << log->text();
    ASSERT_TRUE(site_->php("wp_delete_post( " + std::to_string(*post) + ", true );"));
    auto back = backup::restoreDatabaseWithWPCLI(runner, Context::withTimeout(nullptr, 120s), remote, dump);
    ASSERT_TRUE(back) << back.error().text() << "\n" << log->text();
    auto title = site_->php("echo get_the_title( " + std::to_string(*post) + " );");
    ASSERT_TRUE(title) << title.error().text();
    EXPECT_EQ(*title, "Kept by the dump");
}

TEST_F(RealWPCLI, PreflightFindsTheRealWPCLI) {
    test::RealWPCLIOnPath wp;
    EXPECT_TRUE(runner::CheckWPCLIDependencies(localSite()).empty());
    EXPECT_TRUE(runner::CheckDependencies(localSite()).empty());
    EXPECT_TRUE(runner::CheckRestoreDependencies("full", localSite()).empty());
    // A site WP-CLI cannot run on is refused by WP-CLI itself, in its own words.
    test::TempDir empty;
    // An empty folder is no WordPress install, so WP-CLI itself refuses it.
    config::Site nowhere{.Name = "nowhere", .Root = empty.str()};
    auto got = runner::Runner{}.wpOutput(Context::withTimeout(nullptr, 60s), nowhere, {"core", "version"});
    ASSERT_FALSE(got);
    // WP-CLI's exit status 1 and its "Error: " text must reach the caller unchanged.
    EXPECT_EQ(got.error().exitStatus(), 1);
    EXPECT_NE(got.error().text().find("Error: "), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace sitewarden
