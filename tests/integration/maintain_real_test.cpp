// The maintenance tools against a real WordPress with the real WP-CLI, on
// this computer and through a private sshd, through the dashboard's handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backup/restore.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "runner/runner.hpp"
#include "support/api.hpp"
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
using Args = std::vector<std::string>;

// Fixture for the maintenance endpoints. The WordPress install and the private sshd are started
// once per suite and shared by every test. Each test builds its own temp dir, environment
// overrides, config store, history log and dashboard server from the members below, in declaration
// order.
class MaintainReal : public test::WordPressSuite {
protected:
    // Without a real WP-CLI it returns before starting anything, so site_ and sshd_ stay null and
    // SetUp skips each test. The sshd sessions get the WP-CLI session environment, so commands
    // sent over ssh find the same tool the local runner uses.
    static void SetUpTestSuite() {
        if (!test::realWPCLI()) return;
        startWordPress();
        SshServer::Options options;
        options.sessionEnv = test::wpcliSessionEnv();
        auto server = SshServer::start(options);
        // An ASSERT in a static suite hook only leaves this function; sshd_ stays null and the
        // check in SetUp then fails every test.
        ASSERT_TRUE(server) << server.error().text();
        sshd_ = std::move(*server);
    }
    // Tears down in reverse of start order: sshd first, then WordPress.
    static void TearDownTestSuite() {
        sshd_.reset();
        stopWordPress();
    }

    // Registers one WordPress root under two names: "real" runs WP-CLI on this computer, and
    // "remote" reaches the same files through sshd. A test can act through one name and check the
    // result with local WP-CLI.
    void SetUp() override {
        SW_REQUIRE_WPCLI();
        ASSERT_TRUE(site_ && sshd_);
        addSite(localSite());
        // The site from sshd_ carries the ssh connection for this root. Its name is replaced so
        // that /api/sites/remote resolves to it.
        config::Site remote = sshd_->site(site_->root());
        remote.Name = "remote";
        addSite(remote);
    }

    config::Site localSite() const { return config::Site{.Name = "real", .Root = site_->root()}; }

    // Stores the site in the config under its name; an entry with the same name is overwritten.
    // The update fails the test if the store cannot save.
    void addSite(config::Site site) {
        ASSERT_TRUE(store_.Update([&](config::Config& c) -> Result<bool> {
            c.Sites[site.Name] = site;
            return true;
        }));
    }

    // Sends the request to the dashboard server in process, without a socket. A null body is sent
    // as an empty string rather than the text "null". On a body that is not JSON it returns a null
    // Json, so the test goes on and reports its own mismatches.
    Json call(const std::string& method, const std::string& target, const Json& body, int wantStatus) {
        auto res = test::call(server_, method, target, body.is_null() ? "" : dumpJson(body));
        EXPECT_EQ(res.status, wantStatus) << method << " " << target << ": " << res.body;
        auto j = decodeAll(res.body);
        EXPECT_TRUE(j) << res.body;
        return j ? *j : Json();
    }

    // Events come newest first, so front() is the entry the last request recorded. An empty log
    // gives a default Event, and the field checks then fail instead of reading past the end.
    history::Event lastEvent() {
        auto events = history_->Events();
        EXPECT_TRUE(events && !events->empty());
        return events && !events->empty() ? events->front() : history::Event{};
    }

    // Runs WP-CLI through the runner on the local site, outside the dashboard, as an independent
    // reading of what a handler changed. The output is trimmed so results compare to bare words
    // such as "active".
    std::string wp(const Args& args) {
        auto out = runner::Runner{}.wpOutput(Context::withTimeout(nullptr, 60s), localSite(), args);
        EXPECT_TRUE(out) << out.error().text();
        return out ? trimSpace(*out) : std::string();
    }
    // Runs PHP inside the shared install through the suite helper; used to seed rows and to read
    // options back.
    std::string php(const std::string& code) {
        auto out = site_->php(code);
        EXPECT_TRUE(out) << out.error().text();
        return out ? trimSpace(*out) : std::string();
    }
    fs::path pluginDir(const std::string& name) const { return fs::path(site_->root()) / "wp-content/plugins" / name; }

    // Static and inline: one sshd for the whole suite, started in SetUpTestSuite.
    static inline std::unique_ptr<SshServer> sshd_;
    // Declared first because the environment overrides and the config paths below are built from
    // it.
    test::TempDir tmp_;
    test::RealWPCLIOnPath realWP_;
    // Points snapshots into tmp_/Backups; the delete test checks that a snapshot lands there.
    ScopedEnv backups_{"VANTOR_BACKUPS", (tmp_ / "Backups").c_str()};
    // With sshd running, PATH and HOME come from the private server, so the runner's ssh calls use
    // its setup. Without sshd, PATH keeps its current value.
    ScopedEnv path_{"PATH", sshd_ ? sshd_->searchPath().c_str() : std::getenv("PATH")};
    ScopedEnv home_{"HOME", sshd_ ? sshd_->home().c_str() : (tmp_ / "home").c_str()};
    // Config and history live under tmp_/cfg, so each test starts with no sites and no events. The
    // Store result is dereferenced without a check.
    config::Store store_ = *config::Store::New((tmp_ / "cfg/config.json").string());
    std::shared_ptr<history::Log> history_ = std::make_shared<history::Log>((tmp_ / "cfg/history.jsonl").string());
    // Declared after store_ and history_, which must already exist when it is built.
    dashboard::Server server_{store_, history_};
};

// Checks that the listing carries WP-CLI's own fields for normal plugins, must-use plugins and
// themes.
TEST_F(MaintainReal, ListsRealPluginsAndThemesWithWPCLIFields) {
    ASSERT_TRUE(site_->addPlugin("sw-listed"));
    // A must-use plugin: WP-CLI reports its update fields as false and null.
    fs::create_directories(fs::path(site_->root()) / "wp-content/mu-plugins");
    // The must-use file lives in the shared install; it is removed right after the listing so
    // later tests do not see it.
    std::ofstream(fs::path(site_->root()) / "wp-content/mu-plugins/sw-mu.php") << "<?php\n/* Plugin Name: SW MU */\n";

    Json j = call("GET", "/api/sites/real/extensions", nullptr, 200);
    fs::remove(fs::path(site_->root()) / "wp-content/mu-plugins/sw-mu.php");
    std::map<std::string, Json> byName;
    // Keyed by "kind:name" because a plugin and a theme may share a name.
    for (const auto& item : j["items"]) byName[item["kind"].get<std::string>() + ":" + item["name"].get<std::string>()] = item;
    ASSERT_TRUE(byName.count("plugin:sw-listed")) << j.dump();
    ASSERT_TRUE(byName.count("plugin:akismet")) << j.dump();
    ASSERT_TRUE(byName.count("plugin:sw-mu")) << j.dump();
    ASSERT_TRUE(byName.count("theme:twentytwentythree")) << j.dump();
    EXPECT_EQ(byName["plugin:sw-listed"]["status"], "inactive");
    EXPECT_EQ(byName["plugin:sw-mu"]["status"], "must-use");
    EXPECT_EQ(byName["theme:twentytwentythree"]["status"], "active");
    EXPECT_EQ(byName["theme:twentytwentythree"]["title"], "Twenty Twenty-Three");
    // Compared with what WP-CLI reports, not a fixed version string, so the check does not depend
    // on the bundled release.
    EXPECT_EQ(byName["plugin:akismet"]["version"], wp({"plugin", "get", "akismet", "--field=version"}));
    // Plugins first, then themes.
    EXPECT_EQ(j["items"].front()["kind"], "plugin");
    EXPECT_EQ(j["items"].back()["kind"], "theme");
}

// A plugin is switched on through the endpoint, confirmed by direct WP-CLI, then switched off
// again.
TEST_F(MaintainReal, ActivatesAndDeactivatesARealPlugin) {
    ASSERT_TRUE(site_->addPlugin("sw-toggle"));
    Json on = call("POST", "/api/sites/real/extensions",
                   Json{{"kind", "plugin"}, {"names", {"sw-toggle"}}, {"action", "activate"}}, 200);
    EXPECT_EQ(on["result"]["done"], Json::array({"sw-toggle"}));
    EXPECT_EQ(wp({"plugin", "get", "sw-toggle", "--field=status"}), "active");
    // The message counts the names done, here 1.
    EXPECT_EQ(lastEvent().Message, "Activated 1 plugin(s)");
    EXPECT_TRUE(lastEvent().OK);

    call("POST", "/api/sites/real/extensions",
         Json{{"kind", "plugin"}, {"names", {"sw-toggle"}}, {"action", "deactivate"}}, 200);
    EXPECT_EQ(wp({"plugin", "get", "sw-toggle", "--field=status"}), "inactive");
}

// Deleting with "snapshot" set must leave a backup from which a full restore brings the plugin
// back.
TEST_F(MaintainReal, DeletesAPluginAfterASnapshotThatRestoresIt) {
    ASSERT_TRUE(site_->addPlugin("sw-doomed", "function sw_doomed() { return 42; }"));
    // "yes" confirms the destructive action and "snapshot" asks for a backup before it.
    Json j = call("POST", "/api/sites/real/extensions",
                  Json{{"kind", "plugin"}, {"names", {"sw-doomed"}}, {"action", "delete"}, {"snapshot", true},
                       {"yes", true}},
                  200);
    EXPECT_FALSE(fs::exists(pluginDir("sw-doomed")));
    const std::string snapshot = j["result"].value("snapshot", "");
    ASSERT_FALSE(snapshot.empty()) << j.dump();
    EXPECT_EQ(fs::path(snapshot).parent_path(), tmp_ / "Backups");
    // The job log names the snapshot path it saved.
    EXPECT_NE(j["log"].get<std::string>().find("Snapshot saved: " + snapshot), std::string::npos);
    EXPECT_EQ(lastEvent().Message, "Deleted 1 plugin(s)");

    auto log = std::make_shared<runner::LogBuffer>();
    // Restores with scope "full" outside the dashboard. The log is captured in a buffer and
    // printed only if the restore fails.
    auto st = backup::Restore(runner::Runner::logTo(log), Context::withTimeout(nullptr, 120s), localSite(), snapshot, "full");
    ASSERT_TRUE(st) << st.error().text() << "\n" << log->text();
    EXPECT_TRUE(fs::exists(pluginDir("sw-doomed") / "sw-doomed.php"));
    // WP-CLI sees the restored plugin, not only its file on disk.
    EXPECT_EQ(wp({"plugin", "get", "sw-doomed", "--field=name"}), "sw-doomed");
}

// A batch that includes the active theme is refused as a whole. The deletable sw-plain also
// survives, which shows the check runs before any theme is removed.
TEST_F(MaintainReal, TheActiveThemeIsNotDeletedNorAnythingWithIt) {
    const fs::path plain = fs::path(site_->root()) / "wp-content/themes/sw-plain";
    fs::create_directories(plain);
    std::ofstream(plain / "style.css") << "/*\nTheme Name: SW Plain\n*/\n";
    std::ofstream(plain / "index.php") << "<?php\n";
    auto res = test::call(server_, "POST", "/api/sites/real/extensions",
                          dumpJson(Json{{"kind", "theme"}, {"names", {"sw-plain", "twentytwentythree"}},
                                        {"action", "delete"}, {"yes", true}}));
    EXPECT_EQ(res.status, 500);
    // The response body carries the refusal text.
    EXPECT_NE(res.body.find("twentytwentythree is the active theme and cannot be deleted"), std::string::npos) << res.body;
    EXPECT_TRUE(fs::exists(plain / "style.css"));
    EXPECT_TRUE(fs::exists(fs::path(site_->root()) / "wp-content/themes/twentytwentythree/style.css"));
    EXPECT_FALSE(lastEvent().OK);
    // rfind(prefix, 0) == 0 is a starts-with test; the rest of the message is not pinned.
    EXPECT_EQ(lastEvent().Message.rfind("Could not delete theme: twentytwentythree is the active theme", 0), 0u);
    // Removed by hand because the install is shared by later tests.
    fs::remove_all(plain);
}

// A name that does not exist fails on its own. The other two are still deleted, the request
// answers 200, and the event is marked not OK.
TEST_F(MaintainReal, OneMissingNameOfThreeFailsAlone) {
    ASSERT_TRUE(site_->addPlugin("sw-first"));
    ASSERT_TRUE(site_->addPlugin("sw-second"));
    Json j = call("POST", "/api/sites/real/extensions",
                  Json{{"kind", "plugin"}, {"names", {"sw-first", "sw-not-there", "sw-second"}}, {"action", "delete"},
                       {"yes", true}},
                  200);
    // "done" keeps the request's order with the missing name dropped.
    EXPECT_EQ(j["result"]["done"], Json::array({"sw-first", "sw-second"}));
    ASSERT_EQ(j["result"]["failed"].size(), 1u) << j.dump();
    // "failed" is keyed by name, so it is checked with contains.
    EXPECT_TRUE(j["result"]["failed"].contains("sw-not-there"));
    EXPECT_FALSE(fs::exists(pluginDir("sw-first")));
    EXPECT_FALSE(fs::exists(pluginDir("sw-second")));
    // Both counts appear in the message: 2 deleted, 1 failed.
    EXPECT_EQ(lastEvent().Message, "Deleted 2 plugin(s), 1 failed");
    EXPECT_FALSE(lastEvent().OK);
}

// Revisions of one post, a trashed post and page, auto-drafts of a post and
// a page, spam and trashed comments and transients, expired and not.
constexpr const char* kSeed = R"PHP(
add_filter( 'wp_revisions_to_keep', '__return_zero' );  // only the 450 below
$parent = wp_insert_post( array( 'post_title' => 'Kept', 'post_status' => 'publish', 'post_content' => 'body' ) );
for ( $i = 0; $i < 450; $i++ ) {
    $GLOBALS['wpdb']->insert( $GLOBALS['wpdb']->posts, array( 'post_type' => 'revision', 'post_status' => 'inherit',
        'post_parent' => $parent, 'post_title' => "rev $i", 'post_name' => "$parent-revision-v1-$i",
        'post_content' => '', 'post_excerpt' => '', 'to_ping' => '', 'pinged' => '', 'post_content_filtered' => '' ) );
}
$post = wp_insert_post( array( 'post_title' => 'Binned post', 'post_status' => 'publish' ) );
wp_trash_post( $post );
$page = wp_insert_post( array( 'post_title' => 'Binned page', 'post_type' => 'page', 'post_status' => 'publish' ) );
wp_trash_post( $page );
wp_insert_post( array( 'post_title' => 'Auto Draft', 'post_status' => 'auto-draft' ) );
wp_insert_post( array( 'post_title' => 'Auto Draft', 'post_type' => 'page', 'post_status' => 'auto-draft' ) );
foreach ( array( 'spam', 'spam', 'spam', 'trash', '1' ) as $approved ) {
    wp_insert_comment( array( 'comment_post_ID' => $parent, 'comment_content' => "c $approved", 'comment_approved' => $approved ) );
}
set_transient( 'sw_old_a', 'x', 3600 );
set_transient( 'sw_old_b', 'x', 3600 );
set_transient( 'sw_fresh', 'x', 3600 );
set_transient( 'sw_forever', 'x' );
update_option( '_transient_timeout_sw_old_a', time() - 100 );
update_option( '_transient_timeout_sw_old_b', time() - 100 );
echo $parent;
)PHP";

// What the cleanup may touch, counted by WordPress itself.
constexpr const char* kCensus = R"PHP(
global $wpdb;
$n = function ( $sql ) use ( $wpdb ) { return (int) $wpdb->get_var( $sql ); };
echo json_encode( array(
    'revisions' => $n( "SELECT COUNT(*) FROM $wpdb->posts WHERE post_type = 'revision'" ),
    'trash' => $n( "SELECT COUNT(*) FROM $wpdb->posts WHERE post_status = 'trash'" ),
    'auto-drafts' => $n( "SELECT COUNT(*) FROM $wpdb->posts WHERE post_status = 'auto-draft'" ),
    'published' => $n( "SELECT COUNT(*) FROM $wpdb->posts WHERE post_status = 'publish'" ),
    'spam' => $n( "SELECT COUNT(*) FROM $wpdb->comments WHERE comment_approved = 'spam'" ),
    'trash-comments' => $n( "SELECT COUNT(*) FROM $wpdb->comments WHERE comment_approved = 'trash'" ),
    'approved' => $n( "SELECT COUNT(*) FROM $wpdb->comments WHERE comment_approved = '1'" ),
    'transients' => get_transient( 'sw_fresh' ) . get_transient( 'sw_forever' ) . var_export( get_option( '_transient_sw_old_a' ), true ),
) );
)PHP";

// Checks the cleanup preview counts against seeded rows. Then only the chosen categories are
// removed, after a database snapshot, with revisions deleted in batches.
TEST_F(MaintainReal, CleanupPreviewsAndRemovesExactlyTheChosenRows) {
    // kSeed echoes the ID of the published parent post, which is checked at the end.
    const std::string parent = php(kSeed);
    ASSERT_FALSE(parent.empty());
    // Re-runs kCensus on each call, so before and after are two separate readings.
    auto census = [&] { return Json::parse(php(kCensus)); };
    const Json before = census();
    ASSERT_EQ(before["revisions"], 450);

    // The real WP-CLI behind a shim that notes each call.
    const std::string calls = (tmp_ / "wp-calls").string();
    // The shim logs its arguments and then execs the real WP-CLI.
    fs::create_directories(tmp_ / "shim");
    // The shim appends "$*" to the calls file and execs the real WP-CLI with "$@", so arguments
    // pass through unchanged. shellQuote keeps both paths as single words.
    std::ofstream(tmp_ / "shim/wp") << "#!/bin/sh\necho \"$*\" >> " << shellQuote(calls) << "\nexec "
                                    << shellQuote(*test::realWPCLI()) << " \"$@\"\n";
    // The shim must be executable for PATH lookup to run it.
    fs::permissions(tmp_ / "shim/wp", fs::perms::owner_all);
    // Putting the shim directory first makes "wp" resolve to the shim for the rest of this test.
    ScopedEnv shim("PATH", ((tmp_ / "shim").string() + ":" + std::getenv("PATH")).c_str());

    // Preview counts match the seed. Only the two expired transients count; sw_fresh and
    // sw_forever do not.
    Json preview = call("GET", "/api/sites/real/cleanup", nullptr, 200);
    std::map<std::string, int> counts;
    for (const auto& item : preview["items"]) counts[item["key"]] = item["count"];
    EXPECT_EQ(counts, (std::map<std::string, int>{{"revisions", 450}, {"trash", 2}, {"auto-drafts", 2}, {"spam", 3},
                                                  {"trash-comments", 1}, {"transients", 2}}))
        << preview.dump();

    // Cleared after the preview, so the batch parsing below sees only the cleanup's calls.
    fs::remove(calls);
    // Four of the six categories. Auto-drafts and trashed comments are left out on purpose and
    // checked unchanged afterwards.
    Json done = call("POST", "/api/sites/real/cleanup",
                     Json{{"keys", {"revisions", "trash", "spam", "transients"}}, {"optimize", true}, {"yes", true}}, 200);
    EXPECT_EQ(done["result"]["removed"], (Json{{"revisions", 450}, {"spam", 3}, {"transients", 2}, {"trash", 2}}));
    EXPECT_FALSE(done["result"].contains("failed")) << done.dump();
    EXPECT_EQ(done["result"]["optimized"], true) << done["log"];
    auto manifest = backup::ReadManifest(done["result"].value("snapshot", ""));
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_EQ(manifest->scope, "database");
    // 450 revisions + 2 trashed posts + 3 spam + 2 transients = 457.
    EXPECT_EQ(lastEvent().Message, "Database cleanup removed 457 rows");
    EXPECT_TRUE(lastEvent().OK);

    // The revisions went in three calls, between their listing and the next.
    std::vector<size_t> batches;
    // A "post list" line decides whether the deletes that follow belong to revisions. Each "post
    // delete --force" line is then scored by counting its all-digit words, which are post IDs; the
    // --path word has other characters and is not counted.
    bool inRevisions = false;
    for (const auto& line : split(readFile(calls).value_or(""), '\n')) {
        if (startsWith(line, "post list")) inRevisions = line.find("--post_type=revision") != std::string::npos;
        else if (inRevisions && startsWith(line, "post delete --force ")) {
            auto words = split(line, ' ');  // then --path, last
            batches.push_back(std::count_if(words.begin(), words.end(), [](const std::string& w) {
                return !w.empty() && w.find_first_not_of("0123456789") == std::string::npos;
            }));
        }
    }
    // 450 IDs in batches of at most 200 gives 200, 200, 50.
    EXPECT_EQ(batches, (std::vector<size_t>{200, 200, 50}));

    const Json after = census();
    EXPECT_EQ(after["revisions"], 0);
    EXPECT_EQ(after["trash"], 0);
    EXPECT_EQ(after["spam"], 0);
    // "x" from sw_fresh, "x" from sw_forever, and var_export(false) for the deleted expired
    // option's value.
    EXPECT_EQ(after["transients"], "xxfalse");  // the fresh and the lasting ones stay
    for (const char* kept : {"auto-drafts", "trash-comments", "approved", "published"})
        EXPECT_EQ(after[kept], before[kept]) << kept;
    // The revisions' parent post stays published.
    EXPECT_EQ(php("echo get_post_status( " + parent + " );"), "publish");
}

// If the snapshot before cleanup cannot be written, the request fails and no rows are removed.
TEST_F(MaintainReal, FailedSnapshotLeavesEveryRow) {
    php("$p = wp_insert_post( array( 'post_title' => 'Spammed', 'post_status' => 'publish' ) );"
        "wp_insert_comment( array( 'comment_post_ID' => $p, 'comment_content' => 'buy', 'comment_approved' => 'spam' ) );");
    const std::string before = wp({"comment", "list", "--status=spam", "--format=count"});
    ASSERT_NE(before, "0");
    // A file where the backup folder should be.
    std::ofstream(tmp_ / "Backups") << "not a folder";
    auto res = test::call(server_, "POST", "/api/sites/real/cleanup", dumpJson(Json{{"keys", {"spam"}}, {"yes", true}}));
    EXPECT_EQ(res.status, 500);
    EXPECT_NE(res.body.find("the snapshot before database cleanup failed, so nothing was changed"), std::string::npos)
        << res.body;
    // The spam count is read again with direct WP-CLI and must equal the count before.
    EXPECT_EQ(wp({"comment", "list", "--status=spam", "--format=count"}), before);
    EXPECT_FALSE(lastEvent().OK);
    EXPECT_EQ(lastEvent().Message.rfind("Database cleanup failed: the snapshot before database cleanup failed", 0), 0u);
}

// A dry run reports per-column counts. It leaves the database byte-for-byte the same and writes no
// history event.
TEST_F(MaintainReal, DryRunReportsAndChangesNothing) {
    php("wp_insert_post( array( 'post_title' => 'n1', 'post_content' => 'a sw-needle b sw-needle', 'post_status' => 'publish' ) );"
        "wp_insert_post( array( 'post_title' => 'n2', 'post_content' => 'sw-needle', 'post_status' => 'publish' ) );"
        "update_option( 'sw_needle_option', 'sw-needle' );");
    // --skip-dump-date keeps two exports of an unchanged database identical.
    auto dump = [&] { return wp({"db", "export", "-", "--skip-dump-date"}); };
    const std::string before = dump();
    // No "yes" is sent; a dry run needs none here.
    Json j = call("POST", "/api/sites/real/replace", Json{{"search", "sw-needle"}, {"replace", "sw-thread"}, {"dry_run", true}}, 200);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(j["result"]["dry_run"], true);
    EXPECT_FALSE(j["result"].contains("snapshot"));
    // The counts are changed rows per column, not matches. Post n1 holds the needle twice but
    // counts once: 1 option + 2 posts = 3.
    EXPECT_EQ(j["result"]["tables"],
              Json::parse(R"([{"table":"wp_options","column":"option_value","replacements":1},)"
                          R"({"table":"wp_posts","column":"post_content","replacements":2}])"));
    EXPECT_EQ(j["result"]["total"], 3);
    EXPECT_NE(j["log"].get<std::string>().find("Would make 3 replacements across 2 columns."), std::string::npos);
    auto events = history_->Events();
    // A dry run leaves the history empty.
    EXPECT_TRUE(events && events->empty());
}

// A search-replace inside a PHP array stored as a serialised option. Because the new text is
// longer, the stored value only reads back as this array if its serialised lengths were rewritten
// too.
TEST_F(MaintainReal, RealRunRewritesASerialisedOptionAfterItsSnapshot) {
    php("update_option( 'sw_settings', array( 'home' => 'http://old.example/shop', 'n' => 3 ) );");
    Json j = call("POST", "/api/sites/real/replace",
                  Json{{"search", "http://old.example"}, {"replace", "https://www.new-shop.example"}, {"yes", true}}, 200);
    EXPECT_FALSE(j["result"].value("snapshot", "").empty());
    EXPECT_GE(j["result"]["total"].get<int>(), 1);
    // Both the rewritten string and the untouched integer 3 read back through get_option.
    EXPECT_EQ(php("$o = get_option( 'sw_settings' ); echo $o['home'] . ' ' . $o['n'];"),
              "https://www.new-shop.example/shop 3");
    // The event quotes both texts and the change total.
    EXPECT_EQ(lastEvent().Message, "Replaced \"http://old.example\" with \"https://www.new-shop.example\" (" +
                                       std::to_string(j["result"]["total"].get<int>()) + " changes)");

    // Replacing an address with an empty string is refused with 500.
    auto refused = test::call(server_, "POST", "/api/sites/real/replace",
                              dumpJson(Json{{"search", "https://www.new-shop.example"}, {"replace", ""}, {"yes", true}}));
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find("replacing an address with nothing would break every link"), std::string::npos);
    // The refused request left the option as the previous run wrote it.
    EXPECT_EQ(php("echo get_option( 'sw_settings' )['home'];"), "https://www.new-shop.example/shop");
}

// Text with quotes, $(…), backticks, a backslash and a newline must reach WP-CLI as one search
// argument, both locally and over ssh.
TEST_F(MaintainReal, HostileTextsReachWPCLIAsOneArgumentLocallyAndOverSsh) {
    const std::string nasty = "it's \"q\" $(touch /tmp/sw-pwned) `id` a\\b\nline two";
    // Over ssh as a plain argument; here with a leading dash, which WP-CLI
    // would read as an option.
    const std::pair<const char*, std::string> cases[] = {{"remote", nasty}, {"real", "--url=evil -x " + nasty}};
    for (const auto& [site, text] : cases) {
        // phpString turns the text into a PHP literal so the option holds exactly these bytes.
        php("update_option( 'sw_nasty', " + test::phpString(text) + " );");
        call("POST", std::string("/api/sites/") + site + "/replace",
             Json{{"search", text}, {"replace", "-w 'one'"}, {"yes", true}}, 200);
        // The whole option equals the replacement. This shows the full text matched as one string
        // and "-w 'one'" was not read as a flag.
        EXPECT_EQ(php("echo get_option( 'sw_nasty' );"), "-w 'one'") << site;
        // No command substitution ran, on either path.
        EXPECT_FALSE(fs::exists("/tmp/sw-pwned"));
    }
}

// Activation through the ssh site shows in local WP-CLI, because both names point at the same
// root.
TEST_F(MaintainReal, RemoteExtensionsGoThroughSsh) {
    ASSERT_TRUE(site_->addPlugin("sw-remote"));
    Json j = call("POST", "/api/sites/remote/extensions",
                  Json{{"kind", "plugin"}, {"names", {"sw-remote"}}, {"action", "activate"}}, 200);
    EXPECT_EQ(j["result"]["done"], Json::array({"sw-remote"}));
    EXPECT_EQ(wp({"plugin", "get", "sw-remote", "--field=status"}), "active");
    Json list = call("GET", "/api/sites/remote/extensions", nullptr, 200);
    bool seen = false;
    // The listing over ssh includes the plugin, already reported active.
    for (const auto& item : list["items"]) seen = seen || (item["name"] == "sw-remote" && item["status"] == "active");
    EXPECT_TRUE(seen) << list.dump();
}

}  // namespace
}  // namespace sitewarden
