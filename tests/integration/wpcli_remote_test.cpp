// WP-CLI reads with fatal-error recovery, on a local site and through a
// private sshd, with the fake wp standing in for WP-CLI.
#include <gtest/gtest.h>

#include <filesystem>

#include "runner/runner.hpp"
#include "runner/wpcli.hpp"
#include "support/fakes.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"

namespace sitewarden {
namespace {

using namespace std::chrono_literals;
using test::FakePrograms;
using test::ScopedEnv;
using test::SshServer;
using Args = std::vector<std::string>;

// What WP-CLI prints when a plugin breaks WordPress while it loads.
constexpr const char* kPluginFatal =
    "PHP Fatal error:  Uncaught Error: Call to undefined function shop_boot() in "
    "/var/www/wp-content/plugins/shop/shop.php:12\n"
    "Stack trace:\n"
    "#0 /var/www/wp-settings.php(526): include_once()\n"
    "#1 phar:///usr/local/bin/wp/vendor/wp-cli/wp-cli/php/WP_CLI/Runner.php(1375): require('/var/www/wp-sett...')\n"
    "#2 {main}\n"
    "  thrown in /var/www/wp-content/plugins/shop/shop.php on line 12\n"
    "Error: There has been a critical error on this website.Learn more about troubleshooting WordPress. "
    "There has been a critical error on this website.\n";

// Both tests expect exactly this notice once the retry succeeds; it names "shop", the folder under
// wp-content/plugins in kPluginFatal's path.
constexpr const char* kNotice =
    "WordPress is throwing a fatal error, so this was read with plugins and themes disabled. "
    "The plugin \"shop\" is failing.";

// Scripts wp so that any call whose arguments include "--skip-plugins --skip-themes" prints the
// home URL and succeeds, and every other call prints kPluginFatal with exit status 255, so only
// the retry can succeed.
void answerFatalUnlessSkipped(FakePrograms& fakes) {
    fakes.answer("wp", "*--skip-plugins --skip-themes*", "https://shop.example\n");
    fakes.answer("wp", "*", "", kPluginFatal, 255);
}

// On a local site the first run ends in a fatal error, so wpRead runs once more with plugins and
// themes skipped, and returns that output along with kNotice.
TEST(WpReadTest, LocalSiteRetriesWithPluginsAndThemesSkippedBeforePath) {
    test::TempDir tmp;
    FakePrograms fakes(tmp / "fakes");
    answerFatalUnlessSkipped(fakes);
    config::Site site;
    site.Name = "shop";
    site.Root = (tmp / "site").string();

    auto log = std::make_shared<runner::LogBuffer>();
    auto got = runner::Runner::logTo(log).wpRead(Context::withTimeout(nullptr, 30s), site, {"option", "get", "home"});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->output, "https://shop.example\n");
    EXPECT_EQ(got->notice, kNotice);

    // Exactly two calls means one failing run and one retry. On a local site --path=Root is always
    // the last argument, so the skip flags go between the caller's words and --path.
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (Args{"option", "get", "home", "--path=" + site.Root}));
    EXPECT_EQ(calls[1].args,
              (Args{"option", "get", "home", "--skip-plugins", "--skip-themes", "--path=" + site.Root}));
}

TEST(WpReadTest, RemoteSiteRetriesThroughSsh) {
    test::TempDir tmp;
    FakePrograms fakes(tmp / "fakes");
    answerFatalUnlessSkipped(fakes);
    // The server's sessions find the fake wp and its cases.
    SshServer::Options options;
    // Sessions inside the server get the fakes' variables and a PATH with the fakes folder first,
    // so "wp" run over ssh finds the scripted program and its answers.
    options.sessionEnv = fakes.variables();
    options.sessionEnv.push_back("PATH=" + test::fakesDir() + ":/usr/local/bin:/usr/bin:/bin");
    auto started = SshServer::start(options);
    ASSERT_TRUE(started) << started.error().text();
    auto& server = *started;
    // The client side uses the server's search path and home, and clears SSH_AUTH_SOCK so no agent
    // from the surrounding environment takes part in the login.
    ScopedEnv path("PATH", server->searchPath().c_str());
    ScopedEnv home("HOME", server->home().c_str());
    ScopedEnv agent("SSH_AUTH_SOCK", nullptr);

    // The root has an apostrophe, and the arguments hold a semicolon, $(...) and a newline. The
    // recorded calls must match them word for word, so each argument reaches wp unchanged after
    // passing through the remote shell.
    const std::string root = (tmp / "it's a site").string();
    std::filesystem::create_directories(root);
    const Args args = {"option", "get", "home; rm -rf /", "--format=$(json)", "two\nlines"};
    auto got = runner::Runner{}.wpRead(Context::withTimeout(nullptr, 30s), server->site(root), args);
    ASSERT_TRUE(got) << got.error().text() << "\nsshd:\n" << server->log();
    EXPECT_EQ(got->output, "https://shop.example\n");
    EXPECT_EQ(got->notice, kNotice);

    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 2u);
    // A remote site runs wp from inside the root instead of passing --path, so the retry only
    // appends the two skip flags.
    for (const auto& c : calls) EXPECT_EQ(c.dir, root);  // "cd ROOT" ran; no --path
    EXPECT_EQ(calls[0].args, args);
    EXPECT_EQ(calls[1].args,
              (Args{"option", "get", "home; rm -rf /", "--format=$(json)", "two\nlines", "--skip-plugins", "--skip-themes"}));
}

// An ordinary failure is not a fatal error, so there is no retry: one call only. The error is
// "exit status N: " followed by stderr with its trailing newline removed.
TEST(WpReadTest, RemoteFailureKeepsWpCliWords) {
    test::TempDir tmp;
    FakePrograms fakes(tmp / "fakes");
    fakes.answer("wp", "*", "", "Error: This does not seem to be a WordPress installation.\n", 1);
    SshServer::Options options;
    options.sessionEnv = fakes.variables();
    options.sessionEnv.push_back("PATH=" + test::fakesDir() + ":/usr/bin:/bin");
    auto started = SshServer::start(options);
    ASSERT_TRUE(started) << started.error().text();
    auto& server = *started;
    ScopedEnv path("PATH", server->searchPath().c_str());
    ScopedEnv home("HOME", server->home().c_str());

    auto got = runner::Runner{}.wpRead(Context::withTimeout(nullptr, 30s), server->site(tmp.str()), {"core", "version"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "exit status 1: Error: This does not seem to be a WordPress installation.");
    EXPECT_EQ(fakes.calls().size(), 1u);
}

}  // namespace
}  // namespace sitewarden
