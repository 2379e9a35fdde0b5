// Site information, users, updates and a migration against real WordPress
// sites with the real WP-CLI, on this computer and through a private sshd.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "runner/runner.hpp"
#include "runner/wpcli.hpp"
#include "siteadmin/info.hpp"
#include "siteadmin/users.hpp"
#include "support/api.hpp"
#include "support/process.hpp"
#include "support/phpserver.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress_suite.hpp"
#include "support/wpcli.hpp"

namespace sitewarden {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::SshServer;

// Each call gets its own context with no parent, expiring after n minutes. Info calls below get
// two minutes and single user operations get one.
ContextPtr minutes(int n) { return Context::withTimeout(nullptr, std::chrono::minutes(n)); }

// All tests share one WordPress site (site_) and one private sshd for the whole suite. The same
// site root is reached directly and over ssh, so both paths must give the same answers.
class RealSiteAdmin : public test::WordPressSuite {
protected:
    // Without a real WP-CLI, nothing is started here and SetUp skips each test. With one, the sshd
    // gets WP-CLI's session environment, so commands run over ssh find the same WP-CLI as local
    // ones.
    static void SetUpTestSuite() {
        if (!test::realWPCLI()) return;
        startWordPress();
        SshServer::Options options;
        options.sessionEnv = test::wpcliSessionEnv();
        auto server = SshServer::start(options);
        // A failed ASSERT in a static setup only leaves this function, so sshd_ stays null in that
        // case.
        ASSERT_TRUE(server) << server.error().text();
        sshd_ = std::move(*server);
    }
    // Runs in reverse order of setup: the sshd goes first, then WordPress.
    static void TearDownTestSuite() {
        sshd_.reset();
        stopWordPress();
    }
    void SetUp() override { SW_REQUIRE_WPCLI(); }

    // Points straight at the suite's site root, with no host, so commands run on this computer.
    static config::Site localSite() { return config::Site{.Name = "real", .Root = site_->root()}; }
    // Starts from the sshd's description of the same root, so the remote case differs from
    // localSite only in how it is reached.
    static config::Site remoteSite() {
        config::Site s = sshd_->site(site_->root());
        s.Name = "remote";
        return s;
    }
    // What the real WP-CLI says, for checking what an operation did.
    static std::string wp(const config::Site& site, const std::vector<std::string>& args) {
        auto out = runner::Runner{}.wpOutput(minutes(1), site, args);
        EXPECT_TRUE(out) << out.error().text();
        return out ? trimSpace(*out) : std::string();
    }

    // Inline static, so it is shared by every test in the suite. It is null when no real WP-CLI
    // was found.
    static inline std::unique_ptr<SshServer> sshd_;
};

TEST_F(RealSiteAdmin, UsersAreCreatedChangedAndDeletedLocallyAndOverSsh) {
    test::RealWPCLIOnPath wpcli;
    ScopedEnv path("PATH", sshd_->searchPath().c_str());
    ScopedEnv home("HOME", sshd_->home().c_str());
    // The leading spaces, single quotes and $(...) would all change or run something if any layer
    // quoted the password wrongly. "battery" is the marker searched for in errors and logs at the
    // end of the loop.
    const std::string password = "  correct horse 'battery' $(staple)";
    int n = 0;
    for (const config::Site& site : {localSite(), remoteSite()}) {
        SCOPED_TRACE(site.Name);
        // Gives distinct logins per pass: ed1 for the local site, ed2 for the remote one.
        const std::string login = "ed" + std::to_string(++n);
        auto log = std::make_shared<runner::LogBuffer>();
        auto r = runner::Runner::logTo(log);
        // The display name is padded with spaces, and the check below expects "Ed Itor", so the
        // stored name must come back trimmed.
        ASSERT_TRUE(siteadmin::CreateUser(r, minutes(1), site, login, login + "@example.test", "editor", password,
                                          " Ed Itor "))
            << log->text();
        EXPECT_EQ(wp(site, {"user", "get", login, "--field=display_name"}), "Ed Itor");
        // The second role is added behind siteadmin's back through PHP. Users must then report
        // both roles, in the order editor, administrator.
        ASSERT_TRUE(site_->php("get_user_by( 'login', " + test::phpString(login) + " )->add_role( 'administrator' );"));
        auto users = siteadmin::Users(r, minutes(1), site);
        ASSERT_TRUE(users) << users.error().text();
        const siteadmin::User* ed = nullptr;
        // If several users matched, ed would point at the last one; logins are unique, so at most
        // one matches.
        for (const auto& u : *users)
            if (u.Login == login) ed = &u;
        ASSERT_NE(ed, nullptr);
        EXPECT_EQ(ed->Email, login + "@example.test");
        EXPECT_EQ(ed->Roles, (std::vector<std::string>{"editor", "administrator"}));
        EXPECT_FALSE(ed->Registered.empty());

        // Only the email is passed; the other three fields are empty strings, and only the email
        // is checked afterwards.
        ASSERT_TRUE(siteadmin::UpdateUser(r, minutes(1), site, ed->ID, "new-" + login + "@example.test", "", "", ""))
            << log->text();
        EXPECT_EQ(wp(site, {"user", "get", login, "--field=user_email"}), "new-" + login + "@example.test");
        // A password-only change. This new password also holds quotes and "battery", so the log
        // checks below cover it too.
        ASSERT_TRUE(siteadmin::UpdateUser(r, minutes(1), site, ed->ID, "", "", "second \"battery\"", "")) << log->text();
        ASSERT_TRUE(siteadmin::DeleteUser(r, minutes(1), site, ed->ID)) << log->text();
        // WP-CLI fails to get a user that no longer exists, so a failed lookup means the delete
        // took effect.
        auto gone = runner::Runner{}.wpOutput(minutes(1), site, {"user", "get", login});
        EXPECT_FALSE(gone);

        // WP-CLI's refusal is in the error; the password is nowhere.
        auto again = siteadmin::CreateUser(r, minutes(1), site, "admin", "admin2@example.test", "", password, "");
        ASSERT_FALSE(again);
        // The error must carry the step name, the exit status and WP-CLI's own "Error: " line.
        EXPECT_NE(again.error().text().find("create user: exit status 1: Error: "), std::string::npos)
            << again.error().text();
        // Neither the error nor the shared log may contain the password marker, even though three
        // calls in this pass sent passwords.
        EXPECT_EQ(again.error().text().find("battery"), std::string::npos);
        EXPECT_EQ(log->text().find("battery"), std::string::npos) << log->text();
        // The log does keep WP-CLI's ordinary output, here from the successful create at the top
        // of the loop.
        EXPECT_NE(log->text().find("Success: Created user"), std::string::npos) << log->text();
    }
}

TEST_F(RealSiteAdmin, InfoCountsAdministratorsOnceAndReadsAroundABrokenPlugin) {
    test::RealWPCLIOnPath wpcli;
    ScopedEnv path("PATH", sshd_->searchPath().c_str());
    ScopedEnv home("HOME", sshd_->home().c_str());
    // Together with the suite's admin this makes 3 users. Two of them hold the administrator role,
    // and "both" must be counted once even though it also holds editor.
    ASSERT_TRUE(site_->php("$id = wp_create_user( 'both', 'pw', 'both@example.test' );\n"
                           "$u = new WP_User( $id ); $u->set_role( 'editor' ); $u->add_role( 'administrator' );\n"
                           "wp_create_user( 'sub', 'pw', 'sub@example.test' );"));
    auto healthy = siteadmin::Info(runner::Runner{}, minutes(2), localSite());
    EXPECT_EQ(healthy.URL, site_->url());
    EXPECT_FALSE(healthy.CoreVersion.empty());
    // Compared with what the site's own PHP reports, not with a fixed version.
    EXPECT_EQ(healthy.PHPVersion, trimSpace(*site_->php("echo PHP_VERSION;")));
    EXPECT_EQ(healthy.TotalUsers, 3);
    EXPECT_EQ(healthy.AdminUsers, 2);  // admin, and both once
    EXPECT_EQ(healthy.Notice, "");
    EXPECT_FALSE(healthy.UpdateAvailable);  // nothing reaches wordpress.org here

    // The plugin is activated while its code still loads. It is then rewritten to call
    // shop_boot_missing(), so WordPress hits the failure while the plugin is still active.
    ASSERT_TRUE(site_->addPlugin("breaks"));
    ASSERT_TRUE(site_->activatePlugin("breaks"));
    ASSERT_TRUE(site_->addPlugin("breaks", "shop_boot_missing();"));
    for (const config::Site& site : {localSite(), remoteSite()}) {
        SCOPED_TRACE(site.Name);
        auto info = siteadmin::Info(runner::Runner{}, minutes(2), site);
        EXPECT_EQ(info.URL, site_->url());
        EXPECT_EQ(info.CoreVersion, healthy.CoreVersion);
        EXPECT_EQ(info.PHPVersion, healthy.PHPVersion);
        EXPECT_EQ(info.TotalUsers, 3);
        EXPECT_EQ(info.AdminUsers, 2);
        // Every field still comes back. The notice is runner::kFatalNotice followed by the name of
        // the failing plugin.
        EXPECT_EQ(info.Notice, std::string(runner::kFatalNotice) + "The plugin \"breaks\" is failing.");

        auto log = std::make_shared<runner::LogBuffer>();
        auto users = siteadmin::Users(runner::Runner::logTo(log), minutes(1), site);
        ASSERT_TRUE(users) << users.error().text();
        EXPECT_EQ(users->size(), 3u);
        // The only line in the log is the notice, written as a step line; the failure output
        // itself is not in it.
        EXPECT_EQ(log->text(), "→ " + info.Notice + "...\n");
    }
    // Removes the plugin and both users so later tests see the suite's original user set. The
    // require_once is needed because wp_delete_user lives in the admin include.
    fs::remove_all(fs::path(site_->root()) / "wp-content/plugins/breaks");
    ASSERT_TRUE(site_->php("require_once ABSPATH . 'wp-admin/includes/user.php';\n"
                           "wp_delete_user( get_user_by( 'login', 'both' )->ID );\n"
                           "wp_delete_user( get_user_by( 'login', 'sub' )->ID );"));
}

TEST_F(RealSiteAdmin, InfoOfASiteWhoseDatabaseIsDownAnswersEmpty) {
    test::RealWPCLIOnPath wpcli;
    const fs::path configPath = fs::path(site_->root()) / "wp-config.php";
    auto original = readFile(configPath.string());
    ASSERT_TRUE(original);
    std::string down = *original;
    const std::string host = site_->dbHost();
    // The first occurrence of the database host is swapped for a loopback port, so WordPress's
    // connection to the database fails.
    down.replace(down.find(host), host.size(), "127.0.0.1:" + std::to_string(SshServer::unusedPort()));
    ASSERT_TRUE(writeFileAtomic(configPath.string(), down, 0644));

    test::TempDir t;
    // Points the program's configuration at a temporary file that holds only the "real" site.
    ScopedEnv config("VANTOR_CONFIG", (t / "config.json").c_str());
    auto store = config::Store::New((t / "config.json").string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Update([&](config::Config& c) -> Result<bool> {
        c.Sites["real"] = localSite();
        return true;
    }));
    dashboard::Server server(*store);
    // wp-config is restored straight after the request and before any expectation, so a failed
    // check cannot leave the shared site without its database.
    http::Response res = test::call(server, "GET", "/api/sites/real/info");
    ASSERT_TRUE(writeFileAtomic(configPath.string(), *original, 0644));
    EXPECT_EQ(res.status, 200);
    // Every other field is empty or zero. core_version must equal what WP-CLI reports once the
    // config is restored, and the body ends with a newline.
    EXPECT_EQ(res.body,
              R"({"url":"","core_version":")" + wp(localSite(), {"core", "version"}) +
                  R"(","php_version":"","plugin_updates":0,"theme_updates":0,"admin_users":0,"total_users":0,"update_available":false})"
                  "\n");
}

TEST_F(RealSiteAdmin, FullMigrationOntoAnotherSiteWithItsOwnPrefixAndAddress) {
    test::RealWPCLIOnPath wpcli;
    test::TempDir t;
    // Backups and HOME go under the temporary directory, so the migration writes nothing outside
    // it.
    ScopedEnv backups("VANTOR_BACKUPS", (t / "Backups").c_str());
    ScopedEnv home("HOME", (t / "home").c_str());
    // The staging site uses the same database server but a different table prefix (stg_) and its
    // own URL.
    auto staging = test::WordPressSite::create(
        *db_, (t / "staging").string(), {.tablePrefix = "stg_", .url = "http://staging.test", .title = "Staging"});
    ASSERT_TRUE(staging) << staging.error().text();
    // The post links to the source URL, so the check below shows whether addresses inside content
    // were rewritten.
    ASSERT_TRUE(site_->addPost("Moved along", "A post of the source, linking " + site_->url() + "/about/"));
    // Both configurations are saved so they can be compared after the migration.
    auto stagingConfig = readFile((t / "staging/wp-config.php").string());
    auto sourceConfig = readFile(site_->root() + "/wp-config.php");
    ASSERT_TRUE(stagingConfig && sourceConfig);

    auto store = config::Store::New((t / "cfg/config.json").string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Update([&](config::Config& c) -> Result<bool> {
        c.Sites["real"] = localSite();
        c.Sites["staging"] = config::Site{.Name = "staging", .Root = (*staging)->root()};
        return true;
    }));
    auto history = std::make_shared<history::Log>((t / "cfg/history.jsonl").string());
    dashboard::Server server(*store, history);
    http::Response res = test::call(server, "POST", "/api/migrations",
                                    R"({"source":"real","target":"staging","scope":"full","yes":true})");
    ASSERT_EQ(res.status, 200) << res.body;
    auto answer = decodeAll(res.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["from_url"], site_->url());
    EXPECT_EQ((*answer)["to_url"], "http://staging.test");
    // The "path" in the answer must name something that exists on disk.
    EXPECT_TRUE(fs::exists((*answer)["path"].get<std::string>()));

    const config::Site target{.Name = "staging", .Root = (*staging)->root()};
    EXPECT_EQ(wp(target, {"option", "get", "home"}), "http://staging.test");
    EXPECT_EQ(wp(target, {"option", "get", "siteurl"}), "http://staging.test");
    // The source link "/about/" must now point under the staging address.
    EXPECT_EQ(wp(target, {"post", "list", "--post_type=post", "--s=Moved", "--field=post_content"}),
              "A post of the source, linking http://staging.test/about/");
    // Its own configuration, apart from the prefix.
    auto after = readFile((t / "staging/wp-config.php").string());
    ASSERT_TRUE(after);
    std::string want = *stagingConfig;
    // 6 is the length of 'stg_' with its quotes. After the migration the target's tables carry the
    // source's wp_ prefix, but every other line of its config must stay as it was.
    want.replace(want.find("'stg_'"), 6, "'wp_'");
    EXPECT_EQ(*after, want);
    // The source is unchanged.
    EXPECT_EQ(wp(localSite(), {"option", "get", "home"}), site_->url());
    // Read again from disk and compared with the copy saved before the migration.
    EXPECT_EQ(*readFile(site_->root() + "/wp-config.php"), *sourceConfig);

    auto events = history->Events();
    ASSERT_TRUE(events);
    // Exactly one event, and it is filed under the target site with source and target named in its
    // message.
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].Site, "staging");
    EXPECT_EQ((*events)[0].Message, "Full migration real → staging");
    EXPECT_TRUE((*events)[0].OK);
}

TEST_F(RealSiteAdmin, PluginUpdateDownloadsFromLoopback) {
    test::RealWPCLIOnPath wpcli;
    test::TempDir t;
    const fs::path plugins = fs::path(site_->root()) / "wp-content/plugins";
    const fs::path muPlugins = fs::path(site_->root()) / "wp-content/mu-plugins";
    // Builds the smallest plugin header WordPress reads a name and version from.
    auto pluginFile = [](const std::string& version) {
        return "<?php\n/*\n * Plugin Name: Tidy\n * Version: " + version + "\n */\n";
    };
    ASSERT_TRUE(mkdirAll((plugins / "tidy").string(), 0755));
    // Version 1.0 is installed directly, without WP-CLI.
    ASSERT_TRUE(writeFileAtomic((plugins / "tidy/tidy.php").string(), pluginFile("1.0"), 0644));
    // The 1.1 package, zipped with WordPress's own PclZip.
    ASSERT_TRUE(mkdirAll((t / "src/tidy").string(), 0755));
    ASSERT_TRUE(writeFileAtomic((t / "src/tidy/tidy.php").string(), pluginFile("1.1"), 0644));
    ASSERT_TRUE(mkdirAll((t / "www").string(), 0755));
    // The zip is made by WordPress's bundled PclZip, so no zip tool is needed.
    // PCLZIP_OPT_REMOVE_PATH strips the src prefix so entries start with tidy/. On failure it
    // writes PclZip's error to stderr and exits 1, which makes php() fail.
    auto zipped = site_->php("require_once ABSPATH . 'wp-admin/includes/class-pclzip.php';\n"
                             "$z = new PclZip( " + test::phpString((t / "www/tidy.1.1.zip").string()) + " );\n"
                             "if ( ! $z->create( " + test::phpString((t / "src/tidy").string()) +
                             ", PCLZIP_OPT_REMOVE_PATH, " + test::phpString((t / "src").string()) +
                             " ) ) { fwrite( STDERR, $z->errorInfo( true ) ); exit( 1 ); }");
    ASSERT_TRUE(zipped) << zipped.error().text();

    // A PHP built-in server serves the www directory where the 1.1 zip was written.
    auto web = test::PhpServer::start((t / "www").string());
    ASSERT_TRUE(web) << web.error().text();
    const int port = (*web)->port();

    // WordPress believes 1.1 is out and may fetch it from loopback.
    ASSERT_TRUE(mkdirAll(muPlugins.string(), 0755));
    const std::string package = "http://localhost:" + std::to_string(port) + "/tidy.1.1.zip";
    // This mu-plugin lets WordPress download from this host and port. It also replaces the update
    // check with a result claiming 1.1 is available at the package URL.
    ASSERT_TRUE(writeFileAtomic(
        (muPlugins / "offline-updates.php").string(),
        "<?php\n"
        "add_filter( 'http_request_host_is_external', '__return_true' );\n"
        "add_filter( 'http_allowed_safe_ports', function ( $ports ) { $ports[] = " + std::to_string(port) +
            "; return $ports; } );\n"
        "add_filter( 'pre_site_transient_update_plugins', function () {\n"
        "  $t = new stdClass(); $t->last_checked = time(); $t->checked = array( 'tidy/tidy.php' => '1.0' );\n"
        "  $t->response = array( 'tidy/tidy.php' => (object) array( 'id' => 'tidy', 'slug' => 'tidy',\n"
        "    'plugin' => 'tidy/tidy.php', 'new_version' => '1.1', 'url' => '', 'package' => " +
            test::phpString(package) + " ) );\n"
        "  $t->no_update = array(); $t->translations = array(); return $t;\n"
        "} );\n",
        0644));

    auto info = siteadmin::Info(runner::Runner{}, minutes(2), localSite());
    ASSERT_EQ(info.Plugins.size(), 1u);
    // Info must see the faked update through WP-CLI: one plugin going from 1.0 to 1.1.
    EXPECT_EQ(info.PluginUpdates, 1);
    EXPECT_EQ(info.Plugins[0].Name, "tidy");
    EXPECT_EQ(info.Plugins[0].From, "1.0");
    EXPECT_EQ(info.Plugins[0].To, "1.1");
    EXPECT_EQ(info.Plugins[0].AutoUpd, "off");  // WP-CLI lists no title unless asked

    auto store = config::Store::New((t / "cfg/config.json").string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Update([&](config::Config& c) -> Result<bool> {
        c.Sites["real"] = localSite();
        return true;
    }));
    auto history = std::make_shared<history::Log>((t / "cfg/history.jsonl").string());
    dashboard::Server server(*store, history);
    http::Response res = test::call(server, "POST", "/api/updates", R"({"site":"real","plugins":true,"yes":true})");
    // The mu-plugin is removed right after the request, before any assertion can stop the test.
    fs::remove(muPlugins / "offline-updates.php");
    // On failure, the PHP server's log file is printed, or an empty string if it cannot be read.
    ASSERT_EQ(res.status, 200) << res.body << "\nphp -S:\n" << readFile((t / "php-s.log").string()).value_or("");
    EXPECT_EQ(wp(localSite(), {"plugin", "get", "tidy", "--field=version"}), "1.1");
    // The answer's log must start with the step line, contain WP-CLI's own success line and end
    // with the done line.
    std::string log = (*decodeAll(res.body))["log"];
    EXPECT_TRUE(log.starts_with("→ Updating plugins...\n")) << log;
    EXPECT_NE(log.find("Success: Updated 1 of 1 plugins."), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("✓ Plugins updated\n")) << log;
    auto events = history->Events();
    ASSERT_TRUE(events && events->size() == 1u);
    EXPECT_EQ((*events)[0].Message, "Updated plugins");
    // Removes the plugin so later tests in the suite see the original plugin list.
    fs::remove_all(plugins / "tidy");
}

}  // namespace
}  // namespace sitewarden
