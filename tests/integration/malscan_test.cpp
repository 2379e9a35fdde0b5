// The security scan against a real WordPress (Debian's files, a private
// MariaDB, the real WP-CLI) with planted samples, on this computer and as a
// remote site through a private sshd.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "backup/create.hpp"
#include "core/command.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "malscan/report.hpp"
#include "malscan/scan.hpp"
#include "runner/runner.hpp"
#include "support/api.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress_suite.hpp"
#include "support/wpcli.hpp"

namespace sitewarden {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::SshServer;

// The address given as each site's URL in the config.
const std::string kURL = "http://example.test";
// Set as user 1's email on both installs in SetUpTestSuite.
const std::string kOwnerMail = "owner@mail.sitewarden-tests.net";
// Login of the planted administrator; it appears in the expected finding path and titles.
const std::string kRogue = "a1b2c3d4e5f6a7";

using Key = std::tuple<std::string, std::string, std::string>;  // severity, kind, path

// Findings in report order, so comparing two vectors also checks the sort.
std::vector<Key> keys(const malscan::Report& r) {
    std::vector<Key> out;
    for (const auto& f : r.Findings) out.emplace_back(f.Severity, f.Kind, f.Path);
    return out;
}

// First finding matching both kind and path, or nullptr if there is none.
const malscan::Finding* find(const malscan::Report& r, std::string_view kind, std::string_view path) {
    for (const auto& f : r.Findings)
        if (f.Kind == kind && f.Path == path) return &f;
    return nullptr;
}

// Creates missing parent folders before writing.
void write(const std::string& root, const std::string& rel, const std::string& text) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    test::writeText(p, text);
}

// Every file of the tree turned old, as on a site installed weeks ago.
void ageTree(const std::string& root) {
    // Thirty days back, older than anything the scan reports as a recent change.
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Links are skipped so their targets are not retimed through them. Errors go to ec and are
        // ignored.
        if (it->is_symlink()) continue;
        std::error_code ec;
        fs::last_write_time(it->path(), old, ec);
    }
}

// Path, content digest and modification time of every entry.
std::map<std::string, std::string> treeSnapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    // Directories and links get an empty digest but still their time. Added, removed, edited or
    // merely retimed entries all change the map. A file that cannot be hashed records
    // "unreadable".
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        std::error_code ec;
        auto t = fs::last_write_time(it->path(), ec).time_since_epoch().count();
        std::string digest;
        if (it->is_regular_file() && !it->is_symlink()) {
            auto d = sha256File(it->path().string());
            digest = d ? d->sha256 : "unreadable";
        }
        out[rel] = digest + " " + std::to_string(t);
    }
    return out;
}

// Fixture with two installs on one database server. site_ carries every planted sample; clean_ is
// an untouched copy. One backup folder is shared by the whole suite.
class MalwareScan : public test::WordPressSuite {
protected:
    static void SetUpTestSuite() {
        // Without WP-CLI, or if WordPress failed to start, nothing else is built and SetUp skips
        // the tests.
        if (!test::realWPCLI()) return;
        startWordPress();
        if (!site_) return;
        auto clean = test::WordPressSite::create(*db_, (dir_->path() / "clean").string());
        ASSERT_TRUE(clean) << clean.error().text();
        clean_ = std::move(*clean);
        // Both installs get the same address for user 1, so the owner account is the same in both.
        for (auto* s : {site_.get(), clean_.get()}) {
            auto out = s->php("wp_update_user( array( 'ID' => 1, 'user_email' => '" + kOwnerMail + "' ) );");
            ASSERT_TRUE(out) << out.error().text();
        }
        // Only site_ is planted; clean_ stays untouched until the last test.
        plant(site_->root());
        // Suite-wide, so a backup made in one test is still present for the scans after it.
        backups_ = std::make_unique<test::TempDir>();
    }
    static void TearDownTestSuite() {
        // clean_ is released before WordPress is stopped.
        clean_.reset();
        backups_.reset();
        stopWordPress();
    }
    void SetUp() override {
        SW_REQUIRE_WPCLI();
        ASSERT_TRUE(site_ && clean_);
        // Reaches only this suite's backup folder, never the user's.
        backupsEnv_ = std::make_unique<ScopedEnv>("VANTOR_BACKUPS", backups_->str().c_str());
    }

    // Each planted file below is matched by one expected key in plantedKeys, except the two
    // .htaccess files under themes and plugins. Those redirect to the site's own host and must
    // produce nothing.
    static void plant(const std::string& root) {
        // Ages the fresh install, so its own files do not count as recent.
        ageTree(root);
        write(root, "wp-content/uploads/2026/12/shell.php", "<?php echo 'hi';\n");
        write(root, "wp-content/uploads/2026/12/photo.php.jpg", "\xff\xd8\xff\xe0 not really a picture");
        write(root, ".htaccess",
              "# BEGIN WordPress\nRewriteEngine On\nRewriteRule ^(.*)$ https://evil.example.net/$1 [R=301,L]\n");
        // Redirects within kURL's host: no finding expected.
        write(root, "wp-content/themes/.htaccess", "Redirect 301 /old https://www.example.test/new\n");
        // Also redirects to the site's own host: no finding expected.
        write(root, "wp-content/plugins/.htaccess", "RewriteEngine On\nRewriteRule ^(.*)$ https://example.test/$1 [R,L]\n");
        write(root, "wp-content/.htaccess",
              "RewriteCond %{HTTP_USER_AGENT} (googlebot|bingbot) [NC]\nRewriteRule ^(.*)$ /offers.html [L]\n");
        write(root, ".user.ini", "memory_limit = 256M\nauto_prepend_file = /tmp/.cache/x.php\n");
        write(root, "wp-content/plugins/helper/helper.php",
              "<?php\n/* Plugin Name: Helper */\n$k = 1;\neval(base64_decode('ZWNobyAnaGknOw=='));\n");
        // The same text gives a warning in a plugin and a critical finding in wp-includes, so
        // severity depends on where the file is.
        const std::string evalVar = "<?php\n// loads optional parts\n$code = get_option('x');\neval($code);\n";
        write(root, "wp-content/plugins/helper/loader.php", evalVar);
        write(root, "wp-includes/class-wp-loader-cache.php", evalVar);
        // Sixty blank lines before the code trigger padded-file.
        write(root, "wp-content/themes/twentyfoo/padded.php", "<?php\n" + std::string(60, '\n') + "echo 1;\n");
        write(root, "cache-helper.php", "<?php echo 'maintenance';\n");
        // Planted files are old too, so only the 45 below count as recent.
        ageTree(root);
        // Numbered 100–144 so all names have three digits and name order matches number order.
        for (int i = 0; i < 45; ++i)
            write(root, "wp-content/plugins/bulk/file" + std::to_string(100 + i) + ".php", "<?php // part\n");

        const std::string script = "<script src=\"https://evil-cdn.example.net/x.js\"></script>";
        // Database plants: a script tag in an option, a changed siteurl, and a second
        // administrator. The administrator count becomes 2.
        auto out = site_->php(
            "update_option( 'sw_banner', " + test::phpString(script) + " );\n"
            "update_option( 'siteurl', 'https://evil.example.net' );\n"
            "wp_insert_user( array( 'user_login' => '" + kRogue + "', 'user_email' => 'x@mailinator.com',"
            " 'user_pass' => 'Zz9!long-pass', 'role' => 'administrator' ) );");
        ASSERT_TRUE(out) << out.error().text();
        // The hidden div gives db-post-inject with "display:none" as evidence.
        auto post = site_->addPost("Welcome", "<p>Hello</p><div style=\"display:none\"><a href=\"https://pills.example.net/\">cheap</a></div>");
        ASSERT_TRUE(post) << post.error().text();
        // Kept because the expected finding path contains the post ID.
        postID_ = *post;
    }

    static config::Site localSite(const test::WordPressSite& s, std::string name = "shop") {
        config::Site site;
        site.Name = std::move(name);
        site.Root = s.root();
        site.URL = kURL;
        return site;
    }

    // 240 s covers a full walk of the tree plus the database checks.
    static Result<malscan::Report> scan(const config::Site& site) {
        return malscan::scan(runner::Runner{}, Context::withTimeout(nullptr, 240s), site);
    }

    // What the planted site must give, worst first, and nothing else.
    static std::vector<Key> plantedKeys() {
        // The first 14 entries are 8 critical and 6 warning, each group sorted by kind then path.
        // Only the entries from index 14 on are sorted below.
        std::vector<Key> k = {
            {"critical", "code-eval-decode", "wp-content/plugins/helper/helper.php"},
            {"critical", "code-eval-var", "wp-includes/class-wp-loader-cache.php"},
            {"critical", "db-option-inject", "wp_options \u2192 sw_banner"},
            {"critical", "db-url-hijack", "wp_options \u2192 siteurl"},
            {"critical", "double-extension", "wp-content/uploads/2026/12/photo.php.jpg"},
            {"critical", "htaccess-redirect", ".htaccess"},
            {"critical", "ini-prepend", ".user.ini"},
            {"critical", "php-in-uploads", "wp-content/uploads/2026/12/shell.php"},
            {"warning", "code-eval-var", "wp-content/plugins/helper/loader.php"},
            {"warning", "db-admin-suspicious", "administrator #2 \u2014 " + kRogue},
            {"warning", "db-post-inject", "post #" + std::to_string(postID_) + " \u2014 Welcome"},
            {"warning", "htaccess-cloak", "wp-content/.htaccess"},
            {"warning", "padded-file", "wp-content/themes/twentyfoo/padded.php"},
            {"warning", "unknown-root-php", "cache-helper.php"},
            {"info", "db-admin-count", ""},
        };
        std::vector<std::string> recent;
        for (int i = 0; i < 45; ++i) recent.push_back("wp-content/plugins/bulk/file" + std::to_string(100 + i) + ".php");
        // The walk visits files in name order; the first 40 are kept.
        for (int i = 0; i < 40; ++i) k.emplace_back("info", "recent-change", recent[i]);
        k.emplace_back("info", "recent-change-more", "");
        // The info entries are sorted by kind then path. "recent-change" sorts before
        // "recent-change-more" because it is a prefix, so the summary ends the list.
        // db-admin-count comes first, which is Findings[14].
        std::stable_sort(k.begin() + 14, k.end(), [](const Key& a, const Key& b) {
            if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
            return std::get<2>(a) < std::get<2>(b);
        });
        return k;
    }

    static void expectPlantedFindings(const malscan::Report& r) {
        EXPECT_EQ(keys(r), plantedKeys());
        // 8 critical and 6 warning as listed; infos are db-admin-count + 40 recent + 1 summary =
        // 42.
        EXPECT_EQ(r.Critical, 8);
        EXPECT_EQ(r.Warnings, 6);
        EXPECT_EQ(r.Infos, 42);
        EXPECT_EQ(r.Verdict, "8 critical findings found \u2014 this site needs attention");

        // A missing finding yields "(no finding)", so the mismatch message says what was absent.
        auto evidence = [&](std::string_view kind, std::string_view path) {
            const auto* f = find(r, kind, path);
            return f ? f->Evidence : std::string("(no finding)");
        };
        // Evidence is an excerpt: the rewrite flags and the cloak line's tail are cut off.
        EXPECT_EQ(evidence("htaccess-redirect", ".htaccess"), "RewriteRule ^(.*)$ https://evil.example.net/$1");
        EXPECT_EQ(evidence("ini-prepend", ".user.ini"), "auto_prepend_file =");
        EXPECT_EQ(evidence("htaccess-cloak", "wp-content/.htaccess"),
                  "RewriteCond %{HTTP_USER_AGENT} (googlebot|bing");
        EXPECT_EQ(evidence("code-eval-decode", "wp-content/plugins/helper/helper.php"),
                  "line 4: eval(base64_decode('ZWNobyAnaGknOw=='));");
        EXPECT_EQ(evidence("code-eval-var", "wp-content/plugins/helper/loader.php"), "line 4: eval($code);");
        EXPECT_EQ(evidence("db-url-hijack", "wp_options \u2192 siteurl"), "https://evil.example.net");
        EXPECT_EQ(evidence("db-option-inject", "wp_options \u2192 sw_banner"),
                  "<script src=\"https://evil-cdn.example.net/x.js");
        EXPECT_EQ(evidence("db-post-inject", "post #" + std::to_string(postID_) + " \u2014 Welcome"), "display:none");
        const auto* rogue = find(r, "db-admin-suspicious", "administrator #2 \u2014 " + kRogue);
        ASSERT_NE(rogue, nullptr);
        EXPECT_TRUE(rogue->Detail.starts_with("An administrator with login looks generated, throwaway email domain. "))
            << rogue->Detail;
        EXPECT_TRUE(rogue->Evidence.starts_with(kRogue + " <x@mailinator.com> registered ")) << rogue->Evidence;
        // Administrators are listed with the planted login first.
        EXPECT_EQ(r.Findings[14].Title, "2 administrators: " + kRogue + ", admin");
        EXPECT_EQ(r.Findings.back().Title, "5 more files changed recently");
        const auto* shell = find(r, "php-in-uploads", "wp-content/uploads/2026/12/shell.php");
        ASSERT_NE(shell, nullptr);
        // "<?php echo 'hi';\n" is 17 bytes.
        EXPECT_EQ(shell->Size, 17);
        EXPECT_FALSE(shell->Modified.empty());
        EXPECT_TRUE(r.DatabaseChecked);
    }

    // Real WP-CLI cannot reach the checksum service here.
    static void expectChecksumsSkipped(const malscan::Report& r) {
        EXPECT_FALSE(r.CoreVerified);
        EXPECT_FALSE(r.PluginsVerified);
        ASSERT_GE(r.Skipped.size(), 2u);
        EXPECT_EQ(r.Skipped[0], "Core file check: the server could not reach WordPress.org to fetch checksums");
        EXPECT_EQ(r.Skipped[1], "Plugin file check: the server could not reach WordPress.org to fetch checksums");
    }

    static inline std::unique_ptr<test::WordPressSite> clean_;
    static inline std::unique_ptr<test::TempDir> backups_;
    static inline long postID_ = 0;
    std::unique_ptr<ScopedEnv> backupsEnv_;
};

// The full planted report from a local scan, plus proof that the walk covered the real tree.
TEST_F(MalwareScan, PlantedSiteGivesEachSampleAndNothingElse) {
    test::RealWPCLIOnPath wp;
    auto r = scan(localSite(*site_));
    ASSERT_TRUE(r) << r.error().text();
    expectPlantedFindings(*r);
    expectChecksumsSkipped(*r);
    // The whole report is printed only when a check failed.
    if (HasFailure()) std::cerr << dumpJson(malscan::toJson(*r), 2) << "\n";
    // No backup exists yet at this point. The baseline test makes one and runs last.
    EXPECT_EQ(r->Skipped.back(),
              "Comparison with last backup: this site has no file backup yet, so there is nothing to compare against");
    EXPECT_GT(r->FilesRead, 1000);
    EXPECT_GT(r->PHPFiles, 500);
}

TEST_F(MalwareScan, CleanCopyFindsNothingAndSaysCoreWasNotVerified) {
    test::RealWPCLIOnPath wp;
    // Aged so files written at install time do not show up as recent changes.
    ageTree(clean_->root());
    auto r = scan(localSite(*clean_, "clean"));
    ASSERT_TRUE(r) << r.error().text();
    std::vector<Key> want = {{"info", "db-admin-count", ""}};
    // The only finding on an untouched install is the administrator-count info.
    EXPECT_EQ(keys(*r), want) << dumpJson(malscan::toJson(*r), 2);
    EXPECT_EQ(r->Verdict, "No suspicious files found, but core files could not be verified");
    expectChecksumsSkipped(*r);
}

// One row per line. WP-CLI itself records a login session for the admin
// while it loads WordPress; that row is left out (see the scan's notes).
Result<std::string> databaseDump(const test::WordPressSite& s) {
    std::string dump = TRY(output(Context::withTimeout(nullptr, 60s),
                                  {"wp", "db", "export", "-", "--skip-dump-date", "--path=" + s.root()}));
    std::string kept;
    for (const auto& line : split(dump, '\n'))
        if (line.find("'session_tokens'") == std::string::npos) kept += line + "\n";
    return kept;
}

// A scan must leave every file's content and time unchanged, and every database row except the
// session row.
TEST_F(MalwareScan, ScanChangesNothingOnTheSite) {
    test::RealWPCLIOnPath wp;
    // A site in use has been loaded before, also by WP-CLI: the first such
    // load after an install schedules WordPress's own one-off upgrade event
    // (the comment type batch), which is not the scan's doing.
    (void)combinedOutput(nullptr, {"wp", "plugin", "verify-checksums", "--all", "--path=" + site_->root()});
    auto treeBefore = treeSnapshot(site_->root());
    auto dumpBefore = databaseDump(*site_);
    ASSERT_TRUE(dumpBefore) << dumpBefore.error().text();
    auto r = scan(localSite(*site_));
    ASSERT_TRUE(r) << r.error().text();
    // Times are compared too, so even a rewrite with the same content fails.
    EXPECT_EQ(treeSnapshot(site_->root()), treeBefore);
    auto dumpAfter = databaseDump(*site_);
    ASSERT_TRUE(dumpAfter) << dumpAfter.error().text();
    // Lists only rows new in the later dump, each cut to 400 characters and about 2000 in total,
    // to keep the failure readable.
    if (*dumpAfter != *dumpBefore) {
        std::string changed;
        std::set<std::string> before;
        for (const auto& l : split(*dumpBefore, '\n')) before.insert(l);
        for (const auto& l : split(*dumpAfter, '\n'))
            if (!before.count(l) && changed.size() < 2000) changed += l.substr(0, 400) + "\n";
        ADD_FAILURE() << "the database changed during the scan:\n" << changed;
    }
}

TEST_F(MalwareScan, RemoteSiteWithHostileFolderNameGivesTheSameFindings) {
    test::RealWPCLIOnPath wp;
    const fs::path parent = dir_->path() / "remote";
    fs::create_directories(parent);
    // The folder name holds quotes, command substitution and backticks. If any reached a shell
    // unquoted, it would create a marker file.
    const std::string root = (parent / "it's a \"site\" $(touch pwned) `touch pwned2`").string();
    // cp -a keeps times, so the aged files stay old and the recent-change counts match the local
    // scan.
    auto copied = output(nullptr, {"cp", "-a", site_->root(), root});
    ASSERT_TRUE(copied) << copied.error().text();

    SshServer::Options options;
    options.sessionEnv = test::wpcliSessionEnv();
    auto server = SshServer::start(options);
    ASSERT_TRUE(server) << server.error().text();
    // PATH and HOME point the runner's ssh at the private server for this test only.
    ScopedEnv path("PATH", (*server)->searchPath().c_str());
    ScopedEnv home("HOME", (*server)->home().c_str());
    config::Site remote = (*server)->site(root);
    remote.Name = "shop";
    remote.URL = kURL;

    // The same planted tree read over ssh must give exactly the local findings.
    auto r = scan(remote);
    ASSERT_TRUE(r) << r.error().text() << "\nsshd:\n" << (*server)->log();
    expectPlantedFindings(*r);
    expectChecksumsSkipped(*r);
    if (HasFailure()) std::cerr << dumpJson(malscan::toJson(*r), 2) << "\n";
    // The marker files are looked for in each folder where a stray shell could have run.
    for (const auto& dir : {parent, fs::path((*server)->home()), fs::current_path()}) {
        EXPECT_FALSE(fs::exists(dir / "pwned")) << dir;
        EXPECT_FALSE(fs::exists(dir / "pwned2")) << dir;
    }
}

// A root that does not exist ends the scan with an error instead of an empty report.
TEST_F(MalwareScan, MissingFolderFailsTheScan) {
    test::RealWPCLIOnPath wp;
    config::Site s = localSite(*site_);
    s.Root = (dir_->path() / "gone").string();
    auto r = scan(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "The site folder was not found on the server.");
}

// The endpoint runs the same scan, answers the report and records what it
// found; a scan that cannot run is a 500 and a failed event.
TEST_F(MalwareScan, EndpointAnswersTheReportAndRecordsTheVerdict) {
    test::RealWPCLIOnPath wp;
    test::TempDir cfg;
    // A separate store and log, so the fixture's state does not mix with this test's events.
    auto store = config::Store::New((cfg / "config.json").string());
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store->Update([&](config::Config& c) -> Result<bool> {
        c.Sites["shop"] = localSite(*site_);
        config::Site gone = localSite(*site_, "gone");
        gone.Root = (dir_->path() / "gone").string();
        // "gone" points at a missing folder to drive the failure path.
        c.Sites["gone"] = gone;
        return true;
    }));
    auto log = std::make_shared<history::Log>((cfg / "history.jsonl").string());
    dashboard::Server server(*store, log);

    auto r = test::call(server, "POST", "/api/sites/shop/malware-scan");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 2000);
    auto answer = decodeAll(r.body);
    ASSERT_TRUE(answer && answer->is_object()) << r.body.substr(0, 2000);
    std::vector<Key> got;
    for (const auto& f : (*answer)["findings"])
        got.emplace_back(f.value("severity", ""), f.value("kind", ""), f.value("path", ""));
    EXPECT_EQ(got, plantedKeys());
    const std::string verdict = "8 critical findings found \u2014 this site needs attention";
    EXPECT_EQ((*answer)["verdict"], verdict);

    auto failed = test::call(server, "POST", "/api/sites/gone/malware-scan");
    EXPECT_EQ(failed.status, 500);
    auto err = decodeAll(failed.body);
    ASSERT_TRUE(err) << failed.body;
    EXPECT_EQ((*err)["error"], "The site folder was not found on the server.");

    // The wrong method gives 405 and an unknown site name gives 400. Neither adds an event; the
    // count below stays 2.
    EXPECT_EQ(test::call(server, "GET", "/api/sites/shop/malware-scan").status, 405);
    EXPECT_EQ(test::call(server, "POST", "/api/sites/nobody/malware-scan").status, 400);

    auto events = log->Events();  // newest first
    ASSERT_TRUE(events) << events.error().text();
    // One event for the good scan and one for the failed one.
    ASSERT_EQ(events->size(), 2u);
    const auto& bad = (*events)[0];
    EXPECT_EQ(bad.Kind, "scan");
    EXPECT_EQ(bad.Site, "gone");
    EXPECT_FALSE(bad.OK);
    EXPECT_EQ(bad.Message, "Security scan could not run: The site folder was not found on the server.");
    const auto& good = (*events)[1];
    EXPECT_EQ(good.Kind, "scan");
    EXPECT_EQ(good.Site, "shop");
    EXPECT_EQ(good.Source, "user");
    // A scan that ran but found critical issues is recorded as not OK.
    EXPECT_FALSE(good.OK);  // critical findings
    EXPECT_EQ(good.Message, "Security scan: " + verdict + " (" + std::to_string((*answer)["files_read"].get<long>()) +
                                " files read, core not verified)");
}

// Only baseline-comparison findings, kept in report order.
std::vector<Key> baselineKeys(const malscan::Report& r) {
    std::vector<Key> out;
    for (const auto& k : keys(r))
        if (std::get<1>(k).starts_with("baseline-")) out.push_back(k);
    return out;
}

// Runs last: it changes the clean copy.
TEST_F(MalwareScan, ComparesWithTheNewestFileBackup) {
    test::RealWPCLIOnPath wp;
    const config::Site site = localSite(*clean_, "clean");
    auto full = backup::Create(runner::Runner{}, Context::withTimeout(nullptr, 120s), site, "full", backups_->str());
    ASSERT_TRUE(full) << full.error().text();

    const std::string root = clean_->root();
    // A new PHP file in uploads is a critical addition.
    write(root, "wp-content/uploads/2026/12/fresh.php", "<?php // new\n");
    // Appending a line changes a core file's content.
    test::writeText(fs::path(root) / "wp-includes/class-wp-list-util.php",
                    test::readText(fs::path(root) / "wp-includes/class-wp-list-util.php") + "\n// edited\n");
    fs::remove(fs::path(root) / "wp-admin/about.php");
    fs::remove(fs::path(root) / "wp-admin/credits.php");

    auto r = scan(site);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->Baseline.empty());
    EXPECT_EQ(baselineKeys(*r), (std::vector<Key>{
                                    {"critical", "baseline-added", "wp-content/uploads/2026/12/fresh.php"},
                                    {"critical", "baseline-changed", "wp-includes/class-wp-list-util.php"},
                                    {"warning", "baseline-removed", "wp-admin/about.php"},
                                    {"warning", "baseline-removed", "wp-admin/credits.php"},
                                }));
    const auto* changed = find(*r, "baseline-changed", "wp-includes/class-wp-list-util.php");
    ASSERT_NE(changed, nullptr);
    // The evidence of a changed file starts with its former state.
    EXPECT_TRUE(changed->Evidence.starts_with("was ")) << changed->Evidence;

    // A newer content backup is the one compared, and only under wp-content.
    std::this_thread::sleep_for(1100ms);
    auto content = backup::Create(runner::Runner{}, Context::withTimeout(nullptr, 120s), site, "content", backups_->str());
    ASSERT_TRUE(content) << content.error().text();
    write(root, "wp-content/plugins/extra/extra.php", "<?php // extra\n");
    // A new root file is outside wp-content, so the content baseline does not report it.
    write(root, "root-new.php", "<?php // at the root\n");
    auto again = scan(site);
    ASSERT_TRUE(again) << again.error().text();
    // Only the plugin added after the content backup appears. Earlier changes are in that backup
    // already, and the wp-includes and wp-admin changes fall outside it.
    EXPECT_EQ(baselineKeys(*again),
              (std::vector<Key>{{"warning", "baseline-added", "wp-content/plugins/extra/extra.php"}}));
}

}  // namespace
}  // namespace sitewarden
