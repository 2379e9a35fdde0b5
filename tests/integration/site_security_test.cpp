// The site lock and the debug log on a real WordPress served over HTTP by
// php's own server, changed on this computer and as a remote site through
// the private sshd.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "debuglog/debuglog.hpp"
#include "runner/sitefiles.hpp"
#include "sitelock/sitelock.hpp"
#include "support/httpclient.hpp"
#include "support/mariadb.hpp"
#include "support/phpserver.hpp"
#include "support/ports.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress.hpp"

namespace sitewarden {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpCall;
using test::HttpReply;
using test::readText;
using test::writeText;

// A text found only in the lock page's form. locked() decides by searching a body for it.
constexpr const char* kLockForm = "name=\"vantor_site_lock_password\"";

// Two installs side by side under one parent, each served by its own php -S;
// one sshd reaches both as remote sites. Started by the first suite that
// needs them, stopped when the whole run ends.
class SiteSecurity : public ::testing::Test {
public:
    // Releases everything in reverse of setup: the environment holders first, then sshd, the PHP
    // servers, the sites and the database, and last the temporary directory holding the sites'
    // files. The global environment below calls this once, after all tests.
    static void stopAll() {
        agent_.reset();
        home_.reset();
        path_.reset();
        sshd_.reset();
        for (auto& s : servers_) s.reset();
        for (auto& s : sites_) s.reset();
        db_.reset();
        dir_.reset();
    }

protected:
    // dir_ doubles as the mark that setup already ran. SetUpTestSuite runs once for SiteSecurity
    // and again for the parameterised suite, and the second call reuses the same servers. If an
    // assertion stops setup midway, dir_ is set but later members stay null, and SetUp's check
    // reports it.
    static void SetUpTestSuite() {
        if (dir_) return;
        dir_ = std::make_unique<test::TempDir>();
        auto db = test::MariaDB::start();
        ASSERT_TRUE(db) << db.error().text();
        db_ = std::move(*db);
        for (int i = 0; i < 2; ++i) {
            // The port is picked before the install, because the WordPress URL must contain it.
            // The PHP server then listens on that same port.
            int port = test::unusedPort();
            auto site = test::WordPressSite::create(
                *db_, (dir_->path() / "sites" / (i == 0 ? "one" : "two")).string(),
                test::WordPressOptions{.url = "http://127.0.0.1:" + std::to_string(port),
                                       .title = i == 0 ? "First Shop" : "Second Shop"});
            ASSERT_TRUE(site) << site.error().text();
            auto served = test::PhpServer::start((*site)->root(), port);
            ASSERT_TRUE(served) << served.error().text();
            sites_[i] = std::move(*site);
            servers_[i] = std::move(*served);
        }
        // Makes PHP warn on request, for the debug log.
        ASSERT_TRUE(sites_[0]->addPlugin("warner", "if ( isset( $_GET['warn'] ) ) { trigger_error( 'sitewarden warns ' . "
                                                   "$_GET['warn'], E_USER_WARNING ); }"));
        ASSERT_TRUE(sites_[0]->activatePlugin("warner"));
        auto sshd = test::SshServer::start();
        ASSERT_TRUE(sshd) << sshd.error().text();
        sshd_ = std::move(*sshd);
        // These environment holders stay alive in statics until stopAll, so every test and every
        // ssh command it starts sees the same PATH, HOME and SSH_AUTH_SOCK settings.
        path_ = std::make_unique<test::ScopedEnv>("PATH", sshd_->searchPath().c_str());
        home_ = std::make_unique<test::ScopedEnv>("HOME", sshd_->home().c_str());
        agent_ = std::make_unique<test::ScopedEnv>("SSH_AUTH_SOCK", nullptr);
    }
    void SetUp() override {
        // Checking servers_[1] catches a setup that stopped partway. The early return in
        // SetUpTestSuite would otherwise let later tests run without servers.
        ASSERT_TRUE(sshd_ && servers_[1]) << "the suite's servers did not start";
        for (int i = 0; i < 2; ++i) {
            // Both installs lose any lock before each test, so a test starts from unlocked sites
            // whatever an earlier test left. remove succeeds when nothing is installed, as the
            // test that calls it twice in a row shows.
            ASSERT_TRUE(sitelock::remove(ctx, local(i)));
        }
    }

    // The install as a site of this computer, or as a remote one.
    config::Site site(int i = 0) const { return remote_ ? sshd_->site(sites_[i]->root()) : local(i); }
    static config::Site local(int i) { return config::Site{.Name = "shop", .Root = sites_[i]->root()}; }
    static fs::path root(int i = 0) { return sites_[i]->root(); }
    static int port(int i = 0) { return servers_[i]->port(); }

    // A failed request adds a nonfatal failure and returns a default-constructed HttpReply, so
    // later checks fail instead of dereferencing an error. Requests go to install i, default 0.
    static HttpReply get(const std::string& target, const std::string& cookie = "", int i = 0) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        auto r = test::httpGet(port(i), target, headers);
        EXPECT_TRUE(r) << target << ": " << r.error().text();
        return r ? *r : HttpReply{};
    }
    // Every byte is percent-encoded as uppercase %XX, letters included. For example, "pw" becomes
    // %70%77 and a trailing space becomes %20, so the exact password reaches the server. The POST
    // always goes to install 0.
    static HttpReply postPassword(const std::string& password, const std::string& target = "/") {
        std::string body = "vantor_site_lock_password=";
        for (unsigned char c : password) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            body += buf;
        }
        auto r = test::httpCall(port(), HttpCall{.method = "POST", .target = target,
                                                 .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                                 .body = body});
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : HttpReply{};
    }
    static bool locked(const HttpReply& r) { return r.body.find(kLockForm) != std::string::npos; }
    // The front page counts only with status 200, no lock form, and the install's title in the
    // body. The lock page must not contain the site's title.
    static bool frontPage(const HttpReply& r, const std::string& title = "First Shop") {
        return r.status == 200 && !locked(r) && r.body.find(title) != std::string::npos;
    }
    sitelock::Config storedConfig(int i = 0) const {
        // The stored configuration is read through the local path, even in the remote form, since
        // both forms share one disk.
        auto c = sitelock::decodeConfig(readText(sitelock::configPath(local(i))));
        EXPECT_TRUE(c) << c.error().text();
        return c ? *c : sitelock::Config{};
    }

    // Each test object has its own context, with a 300-second limit, for every sitelock and
    // debuglog call it makes.
    ContextPtr ctx = Context::withTimeout(nullptr, 300s);
    bool remote_ = false;

    static inline std::unique_ptr<test::TempDir> dir_;
    static inline std::unique_ptr<test::MariaDB> db_;
    static inline std::unique_ptr<test::WordPressSite> sites_[2];
    static inline std::unique_ptr<test::PhpServer> servers_[2];
    static inline std::unique_ptr<test::SshServer> sshd_;
    static inline std::unique_ptr<test::ScopedEnv> path_, home_, agent_;
};

struct StopSiteSecurity : ::testing::Environment {
    void TearDown() override { SiteSecurity::stopAll(); }
};
// Registered during static initialisation. Google Test takes ownership of the environment and runs
// its TearDown after all tests end.
[[maybe_unused]] auto* const stopSiteSecurity = ::testing::AddGlobalTestEnvironment(new StopSiteSecurity);

// What must hold for both forms; the other tests use the local form, since
// both share every step but the transport.
class SiteSecurityForms : public SiteSecurity, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        // The base SetUp runs first, removing the locks. Then the parameter picks the transport
        // for site().
        SiteSecurity::SetUp();
        remote_ = GetParam();
    }
};

// Names the two instances Local and Remote instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Forms, SiteSecurityForms, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Remote" : "Local"; });

TEST_P(SiteSecurityForms, LockGatesThePublicPagesOnly) {
    ASSERT_TRUE(frontPage(get("/")));
    auto on = sitelock::enable(ctx, site(), "open sesame");
    ASSERT_TRUE(on) << on.error().text();

    HttpReply page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(locked(page)) << page.body.substr(0, 400);
    EXPECT_NE(page.header("Cache-Control").find("no-cache"), std::string::npos) << page.header("Cache-Control");
    EXPECT_NE(page.body.find("<title>Site locked</title>"), std::string::npos);
    EXPECT_NE(page.body.find("Enter the password to continue."), std::string::npos);
    EXPECT_NE(page.body.find("Unlock site"), std::string::npos);
    EXPECT_EQ(page.body.find("First Shop"), std::string::npos);  // nothing of the site itself
    EXPECT_TRUE(locked(get("/?p=1")));

    // The password has a trailing space, so only exact equality may unlock.
    HttpReply wrong = postPassword("open sesame ");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_TRUE(locked(wrong));
    EXPECT_NE(wrong.body.find("class=\"err\""), std::string::npos);
    EXPECT_NE(wrong.body.find("Incorrect password."), std::string::npos);
    EXPECT_TRUE(wrong.header("Set-Cookie").empty());

    // before is read before the POST, so an expiry of one day, 86400 seconds, must lie at or after
    // before + 86400. It must also lie at or before the same bound taken after the reply.
    const long long before = Time::now().unixSeconds();
    HttpReply right = postPassword("open sesame", "/?p=1");
    EXPECT_EQ(right.status, 303);
    EXPECT_EQ(right.header("Location"), "http://127.0.0.1:" + std::to_string(port()) + "/?p=1");
    const std::string setCookie = right.header("Set-Cookie");
    ASSERT_TRUE(setCookie.starts_with("vantor_site_lock=")) << setCookie;
    EXPECT_NE(setCookie.find("; HttpOnly"), std::string::npos) << setCookie;
    EXPECT_NE(setCookie.find("; SameSite=Lax"), std::string::npos) << setCookie;
    EXPECT_NE(setCookie.find("; path=/"), std::string::npos) << setCookie;
    EXPECT_EQ(setCookie.find("secure"), std::string::npos) << setCookie;  // plain http
    // The value is expiry, then %7C (an encoded '|'), then the signature. For example, for
    // 123%7Cabc, bar is 3, expiry is 123, and the signature starts at bar + 3.
    std::string value = setCookie.substr(std::string("vantor_site_lock=").size());
    value = value.substr(0, value.find(';'));
    const size_t bar = value.find("%7C");
    ASSERT_NE(bar, std::string::npos) << value;
    const long long expiry = std::stoll(value.substr(0, bar));
    EXPECT_GE(expiry, before + 86400);
    EXPECT_LE(expiry, Time::now().unixSeconds() + 86400);
    const sitelock::Config config = storedConfig();
    // Decoded, the cookie must equal what cookieValue computes from the stored configuration. The
    // PHP check and this library therefore sign alike.
    EXPECT_EQ(value.substr(0, bar) + "|" + value.substr(bar + 3), sitelock::cookieValue(config, expiry));

    const std::string cookie = "vantor_site_lock=" + value;
    EXPECT_TRUE(frontPage(get("/", cookie)));

    // What bypasses the gate while it is on.
    HttpReply login = get("/wp-login.php");
    EXPECT_EQ(login.status, 200);
    EXPECT_NE(login.body.find("user_login"), std::string::npos);
    EXPECT_FALSE(locked(get("/wp-json/")));
    HttpReply rest = get("/?rest_route=/");
    EXPECT_EQ(rest.status, 200);
    EXPECT_TRUE(rest.body.starts_with("{")) << rest.body.substr(0, 200);
    HttpReply xmlrpc = get("/xmlrpc.php");
    EXPECT_FALSE(locked(xmlrpc));
    EXPECT_NE(xmlrpc.body.find("XML-RPC server accepts POST requests only."), std::string::npos);

    // Forged, expired and malformed cookies.
    const long long later = Time::now().unixSeconds() + 3600;
    sitelock::Config otherKey = config;
    otherKey.AuthKey = std::string(64, 'a');
    const std::string sig = sitelock::cookieValue(config, later).substr(std::to_string(later).size());
    // Each cookie must leave the page locked: one signed with another key, one with an expiry long
    // past, a leading '+' or space before the number, a non-numeric expiry, an expiry without a
    // signature, and an empty expiry.
    for (const std::string& bad : {sitelock::cookieValue(otherKey, later), sitelock::cookieValue(config, 1000000000),
                                   "+" + std::to_string(later) + sig, " " + std::to_string(later) + sig,
                                   "x" + sig, std::to_string(later), "|" + sig.substr(1)}) {
        EXPECT_TRUE(locked(get("/", "vantor_site_lock=" + bad))) << bad;
    }

    // A new password ends every cookie issued under the old one.
    ASSERT_TRUE(sitelock::enable(ctx, site(), "another"));
    // The key survives the password change. The old cookie's rejection on the next line therefore
    // comes from the new password itself.
    EXPECT_EQ(storedConfig().AuthKey, config.AuthKey);
    EXPECT_TRUE(locked(get("/", cookie)));

    // Disabling keeps the plugin and its configuration in place, so status reports Installed and
    // Configured but not Enabled.
    ASSERT_TRUE(sitelock::disable(ctx, site()));
    EXPECT_TRUE(frontPage(get("/")));
    auto s = sitelock::status(ctx, site());
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->Installed);
    EXPECT_FALSE(s->Enabled);
    EXPECT_TRUE(s->Configured);

    // remove deletes both the plugin and the configuration. A second remove with nothing left
    // still succeeds.
    ASSERT_TRUE(sitelock::remove(ctx, site()));
    EXPECT_FALSE(fs::exists(sitelock::pluginPath(local(0))));
    EXPECT_FALSE(fs::exists(sitelock::configPath(local(0))));
    ASSERT_TRUE(sitelock::remove(ctx, site()));
    EXPECT_TRUE(frontPage(get("/")));
}

TEST_F(SiteSecurity, ShortCookieLifetimeIsRaisedToFiveMinutes) {
    ASSERT_TRUE(sitelock::enable(ctx, site(), "pw"));
    sitelock::Config c = storedConfig();
    // A lifetime of 60 seconds is written straight into the stored configuration, bypassing
    // enable. The cookie must still last 300 seconds.
    c.CookieTTL = 60;
    ASSERT_TRUE(runner::SiteFile{site()}.replace(ctx, sitelock::configPath(site()), sitelock::encodeConfig(c), 0644));
    const long long before = Time::now().unixSeconds();
    std::string setCookie = postPassword("pw").header("Set-Cookie");
    // The part after the first '=' starts with the expiry digits, which end at %7C.
    std::string value = setCookie.substr(setCookie.find('=') + 1);
    const long long expiry = std::stoll(value.substr(0, value.find("%7C")));
    EXPECT_GE(expiry, before + 300);
    EXPECT_LE(expiry, Time::now().unixSeconds() + 300);
}

TEST_F(SiteSecurity, LockPageEscapesMarkupAndUnusableConfigKeepsTheSiteOpen) {
    ASSERT_TRUE(sitelock::enable(ctx, site(), "pw"));
    sitelock::Config c = storedConfig();
    // Each of <, >, & and " must reach the page as an entity, so neither text can open a tag or
    // end an attribute.
    c.Title = "<script>alert(1)</script> & Co";
    c.Message = "Ask \"Bob\" <b>now</b>";
    ASSERT_TRUE(runner::SiteFile{site()}.replace(ctx, sitelock::configPath(site()), sitelock::encodeConfig(c), 0644));
    HttpReply page = get("/");
    ASSERT_TRUE(locked(page));
    EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.body.find("<b>now"), std::string::npos);
    EXPECT_NE(page.body.find("<title>&lt;script&gt;alert(1)&lt;/script&gt; &amp; Co</title>"), std::string::npos);
    EXPECT_NE(page.body.find("Ask &quot;Bob&quot; &lt;b&gt;now&lt;/b&gt;"), std::string::npos);

    const std::string path = sitelock::configPath(local(0));
    sitelock::Config noKey = c;
    noKey.AuthKey.clear();
    // The texts are truncated JSON, an array, an empty file, and the first 80 characters of a
    // configuration without a key. Each must leave the front page served.
    for (const std::string& text : {std::string("{\"enabled\": tru"), std::string("[1, 2]"), std::string(""),
                                    sitelock::encodeConfig(noKey).substr(0, 80)}) {
        writeText(path, text);
        EXPECT_TRUE(frontPage(get("/"))) << text;
    }
    // Written whole again, with its key, the gate is back.
    writeText(path, sitelock::encodeConfig(c));
    EXPECT_TRUE(locked(get("/")));
}

TEST_F(SiteSecurity, NoAddressOfTheSiteGivesTheLockConfiguration) {
    ASSERT_TRUE(sitelock::enable(ctx, site(), "pw"));
    // c is kept so the secrets of the first configuration are also checked as never served.
    const sitelock::Config c = storedConfig();
    // A configuration an older version left beside the plugin, for the
    // guesses below: it is moved out on the next write.
    writeText(sitelock::legacyConfigPath(local(0)), dumpJson(sitelock::toJson(c), 2));
    ASSERT_TRUE(sitelock::enable(ctx, site(), "pw2"));
    EXPECT_FALSE(fs::exists(sitelock::legacyConfigPath(local(0))));
    const sitelock::Config now = storedConfig();

    // The stored configuration's path relative to the web root is the base of the first five
    // guesses. The rest are fixed names, encodings, case changes and a path leaving the root.
    const std::string rel = fs::relative(sitelock::configPath(local(0)), root()).string();
    std::vector<std::string> guesses = {"/" + rel,
                                        "/" + rel + "/",
                                        "/" + rel + "/x",
                                        "/" + rel + "?format=raw",
                                        "/" + rel + "%00.txt",
                                        "/wp-content/vantor-site-lock.json",
                                        "/wp-content/mu-plugins/vantor-site-lock.json",
                                        "/wp-content/mu-plugins/vantor-site-lock.json.php",
                                        "/wp-content/mu-plugins/vantor-site-lock.php",
                                        "/wp-content/mu-plugins/",
                                        "/wp-content/",
                                        "/vantor-site-lock.json",
                                        "/vantor-site-lock.json.php",
                                        "/.vantor-site-lock.json",
                                        "/wp-content/.vantor-site-lock.json.php",
                                        "/wp-content/vantor-site-lock.json.php.tmp",
                                        "/wp-content/vantor-site-lock.json.tmp",
                                        "/wp-content/./vantor-site-lock.json.php",
                                        "/wp-content/%76antor-site-lock.json.php",
                                        "/WP-CONTENT/VANTOR-SITE-LOCK.JSON.PHP",
                                        "/../sites/one/" + rel};
    // Every file under the root whose name contains "vantor" is added too, so new files are
    // covered without editing the list.
    for (const auto& e : fs::recursive_directory_iterator(root()))
        if (e.path().filename().string().find("vantor") != std::string::npos)
            guesses.push_back("/" + fs::relative(e.path(), root()).string());
    for (const auto& target : guesses) {
        HttpReply r = get(target);
        for (const std::string& secret : {now.PasswordHash, now.PasswordSalt, now.AuthKey, c.PasswordHash,
                                          c.PasswordSalt, c.AuthKey}) {
            // The first 12 characters of each secret are enough to spot a leak. Both the current
            // and the replaced configuration are checked.
            EXPECT_EQ(r.body.find(secret.substr(0, 12)), std::string::npos) << target << " gave " << r.status;
        }
        EXPECT_EQ(r.body.find("password_hash"), std::string::npos) << target;
    }
}

TEST_F(SiteSecurity, InstallsSideBySideNeverShareALock) {
    ASSERT_TRUE(sitelock::enable(ctx, site(0), "one"));
    // Each install has its own configuration path, so locking one cannot change the other.
    EXPECT_NE(sitelock::configPath(local(0)), sitelock::configPath(local(1)));
    EXPECT_TRUE(locked(get("/", "", 0)));
    EXPECT_TRUE(frontPage(get("/", "", 1), "Second Shop"));
    auto other = sitelock::status(ctx, site(1));
    ASSERT_TRUE(other) << other.error().text();
    // The second install shows nothing at all: no plugin, no gate, no configuration.
    EXPECT_FALSE(other->Installed || other->Enabled || other->Configured);

    ASSERT_TRUE(sitelock::enable(ctx, site(1), "two"));
    // The keys differ, so a cookie issued by one install cannot open the other. Disabling the
    // second then leaves the first locked.
    EXPECT_NE(storedConfig(0).AuthKey, storedConfig(1).AuthKey);
    ASSERT_TRUE(sitelock::disable(ctx, site(1)));
    EXPECT_TRUE(locked(get("/", "", 0)));
    EXPECT_TRUE(frontPage(get("/", "", 1), "Second Shop"));
}

TEST_P(SiteSecurityForms, DebugLogOnARealSite) {
    const fs::path config = root() / "wp-config.php";
    const std::string original = readText(config);
    // A define as people write them, and the usual closing comment.
    std::string edited = original;
    const std::string plain = "define( 'WP_DEBUG', false );";
    ASSERT_NE(edited.find(plain), std::string::npos);
    // Double quotes, extra spaces, no space before false and a space before the semicolon.
    // debuglog must still find this define and rewrite it as define('WP_DEBUG', true).
    edited.replace(edited.find(plain), plain.size(), "define(  \"WP_DEBUG\"  ,false ) ;");
    const std::string require = "require_once ABSPATH . 'wp-settings.php';";
    // A replace of length 0 inserts the comment before the require. The new WP_DEBUG_LOG and
    // WP_DEBUG_DISPLAY defines are expected directly above this comment.
    edited.replace(edited.find(require), 0, "/* That's all, stop editing! Happy publishing. */\n\n");
    writeText(config, edited);
    // Owned by someone else, as on a server where PHP runs as its own user.
    ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
    // Any earlier log is removed, so LogExists and the tail below reflect this test only.
    fs::remove(root() / "wp-content/debug.log");

    auto on = debuglog::enable(ctx, site());
    ASSERT_TRUE(on) << on.error().text();
    const std::string enabled = readText(config);
    EXPECT_NE(enabled.find("define('WP_DEBUG', true);"), std::string::npos);
    EXPECT_EQ(enabled.find("\"WP_DEBUG\""), std::string::npos);
    EXPECT_NE(enabled.find("define('WP_DEBUG_LOG', true);\ndefine('WP_DEBUG_DISPLAY', false);\n"
                           "/* That's all, stop editing!"),
              std::string::npos)
        << enabled;
    struct stat st{};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // the web server must still read it
    // No file with "vantor" in its name may remain at the root, such as a temporary left from the
    // rewrite.
    for (const auto& e : fs::directory_iterator(root()))
        EXPECT_EQ(e.path().filename().string().find("vantor"), std::string::npos) << e.path();

    EXPECT_TRUE(frontPage(get("/")));
    // A random mark keeps the tail check from matching lines that an earlier run wrote.
    const std::string mark = "mark" + *randomHex(4);
    EXPECT_TRUE(frontPage(get("/?warn=" + mark)));
    auto s = debuglog::status(ctx, site(), 20);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->WPDebug && s->WPDebugLog && !s->DebugDisplay);
    EXPECT_TRUE(s->LogExists);
    EXPECT_GT(s->LogSize, 0);
    EXPECT_NE(s->Tail.find("sitewarden warns " + mark), std::string::npos) << s->Tail;
    EXPECT_EQ(s->LogPath, debuglog::logPath(site()));

    // Where the log lies, php's server (like Apache's and nginx's defaults)
    // hands it to anyone who asks; recorded, and named in the README.
    HttpReply exposed = get("/wp-content/debug.log");
    const bool served = exposed.body.find(mark) != std::string::npos;
    // The outcome goes into the test report and to stdout. The test asserts nothing about it,
    // whatever the server does.
    RecordProperty("debug_log_over_http", std::to_string(exposed.status) + (served ? " with the log" : " without it"));
    std::cout << "GET /wp-content/debug.log while logging: " << exposed.status
              << (served ? ", the log's lines served" : ", nothing of the log") << "\n";

    auto cleared = debuglog::clear(ctx, site());
    ASSERT_TRUE(cleared) << cleared.error().text();
    // clear leaves the log in place, empty, with mode 0600.
    ASSERT_EQ(::stat((root() / "wp-content/debug.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto empty = debuglog::status(ctx, site(), 20);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Tail, "");

    ASSERT_TRUE(debuglog::disable(ctx, site()));
    auto off = debuglog::status(ctx, site(), 0);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->WPDebug || off->WPDebugLog || off->DebugDisplay);
    // After disable, a warning request must add nothing to the log, which stays at size 0.
    EXPECT_TRUE(frontPage(get("/?warn=" + mark + "again")));
    EXPECT_EQ(fs::file_size(root() / "wp-content/debug.log"), 0u);

    // The owner goes back to 0 and the original text is restored, so later tests see the untouched
    // wp-config.php.
    ASSERT_EQ(::chown(config.c_str(), 0, 0), 0);
    writeText(config, original);
}

TEST_P(SiteSecurityForms, MissingLogIsNoError) {
    fs::remove(root() / "wp-content/debug.log");
    auto s = debuglog::status(ctx, site(), 50);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_FALSE(s->LogExists);
    EXPECT_EQ(s->LogSize, 0);
    EXPECT_EQ(s->Tail, "");
}

// A write cut short on the way to the server never replaces the file.
TEST(SiteFileReplace, RemoteWriteCutShortLeavesTheOldFile) {
    test::TempDir tmp;
    auto sshd = test::SshServer::start();
    ASSERT_TRUE(sshd) << sshd.error().text();
    test::ScopedEnv path("PATH", (*sshd)->searchPath().c_str());
    test::ScopedEnv home("HOME", (*sshd)->home().c_str());
    const fs::path file = tmp / "site/wp-config.php";
    writeText(file, "<?php // the old file\n");
    const config::Site site = (*sshd)->site((tmp / "site").string());
    const runner::SiteFile files{site};
    // Over 1 MiB, so the content travels in several pieces and can be cut partway through.
    const std::string content = "<?php // the new file\n" + std::string(1 << 20, 'x') + "\n";
    const std::string tmpName = runner::replacementTemp(file.string(), "cut", runner::TempName::SameExtension);

    // The input ends early, as when the client stops sending.
    Command shortInput = files.command(runner::replaceCommandLine(file.string(), tmpName, content.size(), 0600));
    shortInput.stdinFrom = Input::text(content.substr(0, content.size() / 2));
    Outcome o = shortInput.run(Context::withTimeout(nullptr, 60s));
    ASSERT_FALSE(o.ok());
    EXPECT_NE(o.err.find("the content arrived incomplete"), std::string::npos) << o.err;
    EXPECT_EQ(readText(file), "<?php // the old file\n");
    EXPECT_FALSE(fs::exists(tmpName));

    // The connection drops mid-write: the ssh client is killed.
    auto ctx = Context::withTimeout(nullptr, 60s);
    Command dropped = files.command(runner::replaceCommandLine(file.string(), tmpName, content.size(), 0600));
    int calls = 0;
    // The first call sends 256 KiB. The second waits up to 10 seconds for the temporary to appear
    // on the server, then cancels the context, killing the ssh client while the write is under
    // way.
    dropped.stdinFrom = Input::from([&]() -> Result<std::string> {
        if (calls++ == 0) return content.substr(0, 256 * 1024);
        // Once part of the content is on the server, the connection goes.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             !fs::exists(tmpName) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        ctx->cancel();
        return std::string(64 * 1024, 'y');
    });
    Outcome cut = dropped.run(ctx);
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(cut.status.error().canceled()) << cut.status.error().text();
    // The server ends the session's processes once it sees the connection gone.
    for (auto until = std::chrono::steady_clock::now() + 15s;
         fs::exists(tmpName) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(tmpName));
    EXPECT_EQ(readText(file), "<?php // the old file\n");

    // And whole, it replaces the file.
    ASSERT_TRUE(files.replace(Context::withTimeout(nullptr, 60s), file.string(), content, 0600));
    EXPECT_EQ(readText(file), content);
}

// A full disk on this computer fails the write and keeps the old file.
TEST(SiteFileReplace, LocalFullDiskLeavesTheOldFile) {
    test::TempDir tmp;
    const fs::path mnt = tmp / "small";
    fs::create_directories(mnt);
    // Mounting needs privileges. Without them, the test is skipped rather than failed.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << errnoText(errno);
    // Declared after tmp, so it is destroyed first. The destructor detaches the tmpfs on every way
    // out, failed assertions included, before the directory is deleted.
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt.string()};

    // The file is about 36 KiB on a 64 KiB tmpfs. A second copy of it for the replacement cannot
    // fit.
    const std::string old = "<?php\ndefine( 'WP_DEBUG', false );\n// " + std::string(36 * 1024, 'o') + "\n";
    writeText(mnt / "wp-config.php", old);
    const config::Site site{.Name = "small", .Root = mnt.string()};
    auto r = debuglog::enable(Context::withCancel(nullptr), site);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("no space left on device"), std::string::npos) << r.error().text();
    EXPECT_EQ(readText(mnt / "wp-config.php"), old);
    // Only wp-config.php may remain, with no partial replacement beside it.
    for (const auto& e : fs::directory_iterator(mnt)) EXPECT_EQ(e.path().filename(), "wp-config.php");
}

}  // namespace
}  // namespace sitewarden
