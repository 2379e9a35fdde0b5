// The MariaDB and WordPress fixtures against the real server, php and files.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "core/files.hpp"
#include "support/mariadb.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress.hpp"

using namespace sitewarden;
using namespace sitewarden::test;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time on the steady clock, in whole milliseconds, for the timing lines printed to
// stdout.
long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Starts a MariaDB server. A failed start is recorded as a non-fatal failure and gives a null
// pointer, so each caller follows with ASSERT_TRUE to end its test there. On success the server's
// own start-up time is printed.
std::unique_ptr<MariaDB> startServer() {
    auto db = MariaDB::start();
    if (!db) {
        ADD_FAILURE() << db.error().text();
        return nullptr;
    }
    std::cout << "[ timing ] MariaDB start-up: " << (*db)->startupTime().count() << " ms\n";
    return std::move(*db);
}

// Creates a WordPress site in `root` on `db` and prints how long the whole create call took. A
// failure is recorded and gives null, as in startServer.
std::unique_ptr<WordPressSite> makeSite(const MariaDB& db, const std::string& root, WordPressOptions options) {
    auto started = Clock::now();
    auto site = WordPressSite::create(db, root, std::move(options));
    if (!site) {
        ADD_FAILURE() << site.error().text();
        return nullptr;
    }
    std::cout << "[ timing ] WordPress site (copy, config, install): " << msSince(started) << " ms\n";
    return std::move(*site);
}

// Names of every table in `database`, sorted, read from information_schema. A failed query is an
// EXPECT failure and yields an empty list, so loops over the result then check nothing.
std::vector<std::string> tables(const MariaDB& db, const std::string& database) {
    auto rows = db.query("SELECT table_name FROM information_schema.tables WHERE table_schema = " +
                         sqlString(database) + " ORDER BY table_name");
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> names;
    if (rows)
        for (auto& r : *rows) names.push_back(r.at(0));
    return names;
}

// One row of the site's options table, named through its database and prefix (prefix "wp_" reads
// `wp_options`). Instead of throwing, it returns "error: ..." or "rows: N", so a mismatch in
// EXPECT_EQ shows why the value is missing.
std::string option(const MariaDB& db, const WordPressSite& site, const std::string& name) {
    auto rows = db.query("SELECT option_value FROM " + sqlIdentifier(site.dbName()) + "." +
                         sqlIdentifier(site.tablePrefix() + "options") + " WHERE option_name = " + sqlString(name));
    if (!rows) return "error: " + rows.error().text();
    if (rows->size() != 1) return "rows: " + std::to_string(rows->size());
    return rows->at(0).at(0);
}

bool tcpAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

TEST(MariaDBFixture, AccountsWithAwkwardPasswordsAndTextRows) {
    std::string folder, data;
    int port = 0;
    {
        auto db = startServer();
        ASSERT_TRUE(db);
        folder = db->folder();
        data = db->dataDir();
        EXPECT_TRUE(isDirectory(data + "/mysql")) << data;
        port = db->port();
        EXPECT_TRUE(tcpAccepts(port));

        auto rows = db->query("SELECT 'a\\tb', 'back\\\\slash', 'two\\nlines', NULL, ''; SELECT 2");
        ASSERT_TRUE(rows) << rows.error().text();
        EXPECT_EQ(*rows, (Rows{{"a\tb", "back\\slash", "two\nlines", "NULL", ""}, {"2"}}));

        // The password must hold a double quote, backslash, apostrophe, space and hash, so the
        // account's quoting through SQL and the client is really exercised.
        const std::string password = awkwardPassword();
        for (char c : std::string("\"\\' #")) EXPECT_NE(password.find(c), std::string::npos) << c;
        ASSERT_TRUE(db->createDatabase("shop", "shopper", password));

        auto who = db->queryAs("shopper", password, "shop", "SELECT CURRENT_USER(), DATABASE()");
        ASSERT_TRUE(who) << who.error().text();
        EXPECT_EQ(*who, (Rows{{"shopper@127.0.0.1", "shop"}}));

        // One extra character must be enough to be refused, with the server's own "Access denied"
        // text passed through.
        auto wrong = db->queryAs("shopper", password + "x", "shop", "SELECT 1");
        ASSERT_FALSE(wrong);
        EXPECT_NE(wrong.error().text().find("Access denied"), std::string::npos) << wrong.error().text();

        // The account sees its own database only.
        auto others = db->queryAs("shopper", password, "", "SHOW DATABASES LIKE 'mysql'");
        ASSERT_TRUE(others) << others.error().text();
        EXPECT_TRUE(others->empty());

        // No client option file outlives its run.
        for (auto& e : std::filesystem::directory_iterator(folder))
            EXPECT_EQ(e.path().filename().string().rfind("client-", 0), std::string::npos) << e.path();
    }
    // Stopped and removed.
    EXPECT_FALSE(tcpAccepts(port));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(WordPressFixture, InstalledSiteWithChosenPrefixAndUrl) {
    auto started = Clock::now();
    auto db = startServer();
    ASSERT_TRUE(db);
    TempDir dir;
    const std::string url = "http://shop.example.test";
    auto site = makeSite(*db, (dir / "site").string(), {.tablePrefix = "wp_", .url = url});
    ASSERT_TRUE(site);

    // The WordPress tables, all with the prefix.
    auto names = tables(*db, site->dbName());
    for (const char* t : {"wp_options", "wp_posts", "wp_postmeta", "wp_users", "wp_usermeta", "wp_terms",
                          "wp_term_taxonomy", "wp_term_relationships", "wp_comments", "wp_links"})
        EXPECT_NE(std::find(names.begin(), names.end(), t), names.end()) << t;
    // Every table, not just the listed ones, must start with "wp_" (rfind at 0 returning 0 means
    // "starts with").
    for (auto& n : names) EXPECT_EQ(n.rfind("wp_", 0), 0u) << n;

    EXPECT_EQ(option(*db, *site, "siteurl"), url);
    EXPECT_EQ(option(*db, *site, "home"), url);
    EXPECT_EQ(option(*db, *site, "blogname"), "Test Site");
    EXPECT_EQ(option(*db, *site, "template"), "twentytwentythree");

    // A self-contained folder: no links back into the unpacked packages or /etc,
    // the fixture's own configuration, the default theme present.
    for (auto& e : std::filesystem::recursive_directory_iterator(site->root()))
        ASSERT_FALSE(e.is_symlink()) << e.path();
    EXPECT_TRUE(fileExists(site->root() + "/wp-includes/ID3/getid3.php"));
    EXPECT_TRUE(fileExists(site->root() + "/wp-includes/js/underscore.min.js"));
    EXPECT_TRUE(fileExists(site->root() + "/wp-content/themes/twentytwentythree/style.css"));
    auto config = readFile(site->root() + "/wp-config.php");
    ASSERT_TRUE(config);
    // DB_HOST carries this server's port, so the site talks to the fixture's server and not a
    // default one.
    EXPECT_NE(config->find("'DB_HOST', '127.0.0.1:" + std::to_string(db->port()) + "'"), std::string::npos);
    EXPECT_EQ(config->find("/etc/wordpress"), std::string::npos);

    // A post added through the helper, read back with SQL.
    auto id = site->addPost("Hello \"quoted\" post", "<p>Body with 'quotes' and \\ backslash</p>");
    ASSERT_TRUE(id) << id.error().text();
    auto post = db->query("SELECT post_title, post_content, post_status, post_type FROM " +
                          sqlIdentifier(site->dbName()) + ".wp_posts WHERE ID = " + std::to_string(*id));
    ASSERT_TRUE(post) << post.error().text();
    EXPECT_EQ(*post, (Rows{{"Hello \"quoted\" post", "<p>Body with 'quotes' and \\ backslash</p>", "publish",
                            "post"}}));

    // PHP inside WordPress sees the same site.
    auto seen = site->php("echo get_option( 'siteurl' ), '|', get_the_title( " + std::to_string(*id) +
                          " ), '|', get_template();");
    ASSERT_TRUE(seen) << seen.error().text();
    // get_the_title turns the straight double quotes into the curly entities &#8220; and &#8221;,
    // so the PHP result differs from the stored title.
    EXPECT_EQ(*seen, url + "|Hello &#8220;quoted&#8221; post|twentytwentythree");
    // A PHP error makes the call fail, and its error text names the missing function.
    auto broken = site->php("no_such_function();");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().text().find("no_such_function"), std::string::npos) << broken.error().text();

    // A plugin file with a header WordPress reads, activated.
    ASSERT_TRUE(site->addPlugin("hello-fixture", "function hello_fixture() { return 42; }"));
    ASSERT_TRUE(site->activatePlugin("hello-fixture"));
    auto plugin = site->php("require_once ABSPATH . 'wp-admin/includes/plugin.php';\n"
                            "$d = get_plugin_data( WP_PLUGIN_DIR . '/hello-fixture/hello-fixture.php' );\n"
                            "echo $d['Name'], '|', hello_fixture();");
    ASSERT_TRUE(plugin) << plugin.error().text();
    EXPECT_EQ(*plugin, "hello-fixture|42");
    // Activation is visible in the active_plugins option, which holds the plugin's relative file
    // path.
    EXPECT_NE(option(*db, *site, "active_plugins").find("hello-fixture/hello-fixture.php"), std::string::npos);

    // The credentials WordPress reads from wp-config.php open the database
    // through a client option file.
    auto creds = site->php("echo DB_USER, \"\\n\", DB_PASSWORD, \"\\n\", DB_NAME, \"\\n\", DB_HOST;");
    ASSERT_TRUE(creds) << creds.error().text();
    EXPECT_EQ(*creds, site->dbUser() + "\n" + site->dbPassword() + "\n" + site->dbName() + "\n" + site->dbHost());
    // The site's password holds a double quote, backslash, apostrophe and space, yet the value PHP
    // reads back equals the fixture's copy.
    for (char c : std::string("\"\\' ")) EXPECT_NE(site->dbPassword().find(c), std::string::npos) << c;
    auto viaClient = db->queryAs(site->dbUser(), site->dbPassword(), site->dbName(),
                                 "SELECT COUNT(*) FROM wp_posts WHERE ID = " + std::to_string(*id));
    ASSERT_TRUE(viaClient) << viaClient.error().text();
    EXPECT_EQ(*viaClient, (Rows{{"1"}}));

    std::cout << "[ timing ] whole test body: " << msSince(started) << " ms\n";
}

TEST(WordPressFixture, TwoSitesWithOwnPrefixesOnOneServer) {
    auto db = startServer();
    ASSERT_TRUE(db);
    TempDir dir;
    // No tablePrefix is given here; the check further down expects this site's tables to start
    // with "wp_".
    auto first = makeSite(*db, (dir / "first").string(), {.url = "http://first.example.test"});
    ASSERT_TRUE(first);
    auto second = makeSite(*db, (dir / "second").string(),
                           {.tablePrefix = "alt_", .url = "https://second.example.test/blog",
                            .title = "Second"});
    ASSERT_TRUE(second);
    ASSERT_NE(first->dbName(), second->dbName());

    auto altTables = tables(*db, second->dbName());
    // At least ten tables, the same count the first test names one by one.
    EXPECT_GE(altTables.size(), 10u);
    for (auto& n : altTables) EXPECT_EQ(n.rfind("alt_", 0), 0u) << n;
    for (auto& n : tables(*db, first->dbName())) EXPECT_EQ(n.rfind("wp_", 0), 0u) << n;

    EXPECT_EQ(option(*db, *first, "siteurl"), "http://first.example.test");
    EXPECT_EQ(option(*db, *second, "siteurl"), "https://second.example.test/blog");
    EXPECT_EQ(option(*db, *second, "home"), "https://second.example.test/blog");
    EXPECT_EQ(option(*db, *second, "blogname"), "Second");

    auto id = second->addPost("Only on the second site", "text");
    ASSERT_TRUE(id) << id.error().text();
    // The post is looked for by title in both databases: one row in the second site, none in the
    // first.
    auto inSecond = db->query("SELECT COUNT(*) FROM " + sqlIdentifier(second->dbName()) +
                              ".alt_posts WHERE post_title = 'Only on the second site'");
    auto inFirst = db->query("SELECT COUNT(*) FROM " + sqlIdentifier(first->dbName()) +
                             ".wp_posts WHERE post_title = 'Only on the second site'");
    ASSERT_TRUE(inSecond && inFirst);
    EXPECT_EQ(*inSecond, (Rows{{"1"}}));
    EXPECT_EQ(*inFirst, (Rows{{"0"}}));

    // Each account reaches its own database only.
    auto own = db->queryAs(second->dbUser(), second->dbPassword(), second->dbName(),
                           "SELECT option_value FROM alt_options WHERE option_name = 'home'");
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(*own, (Rows{{"https://second.example.test/blog"}}));
    // The second site's account is refused the first site's database.
    auto foreign = db->queryAs(second->dbUser(), second->dbPassword(), first->dbName(), "SELECT 1");
    EXPECT_FALSE(foreign);

    // WordPress on each site reads its own tables.
    auto name = second->php("echo get_bloginfo( 'name' ), '|', $GLOBALS['wpdb']->prefix;");
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, "Second|alt_");
}
