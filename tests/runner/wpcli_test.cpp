/*
 * Tests for the WP-CLI helpers. looksLikeFatal classifies error text and fatalLine picks the one
 * line worth showing. wpCommand builds the argument list for a local, SSH or compose-stack site.
 * Runner::wpOutput and wpRead run that command through fake programs, then shape its output, its
 * error text and its step lines. The Check*Dependencies functions name the programs missing from
 * PATH. Fixtures point HOME, TMPDIR and PATH into a temporary folder, so program lookup and
 * compose-file discovery see only what each test writes there.
 */
#include "runner/wpcli.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "runner/runner.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::runner {
namespace {

namespace fs = std::filesystem;
using test::FakePrograms;
using test::ScopedEnv;
using test::TempDir;
using Args = std::vector<std::string>;
using List = std::vector<std::string>;

// SSH's post-quantum notice, used as error-stream noise. A stream holding only these lines must
// give no step line and must add nothing to an error's text.
constexpr const char* kPQWarning =
    "** WARNING: connection is not using a post-quantum key exchange algorithm.\n"
    "** This session may be vulnerable to \"store now, decrypt later\" attacks.\n"
    "** The server may need to be upgraded. See https://openssh.com/pq.html\n";

// With Host empty and no compose file above the root, wpCommand treats this site as a plain local
// one.
config::Site localSite(std::string root) {
    config::Site s;
    s.Name = "local";
    s.Root = std::move(root);
    return s;
}

TEST(FatalTest, LooksLikeFatal) {
    struct Case {
        const char* text;
        bool fatal;
    };
    // The markers match by exact letter case: "Fatal error", "FATAL ERROR", "Uncaught " with its
    // space, and the critical-error sentence all count. The database-connection error and a
    // lower-case "fatal error" do not count.
    const Case cases[] = {
        {"exit status 1: Error: There has been a critical error on this website.", true},
        {"exit status 255: PHP Fatal error:  Allowed memory size exhausted", true},
        {"FATAL ERROR: something", true},
        {"PHP Warning: Uncaught exception in x", true},
        {"exit status 1: Error: Error establishing a database connection.", false},
        {"uncaught", false},  // the trailing space is part of the mark
        {"a fatal error happened", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looksLikeFatal(c.text), c.fatal) << c.text;
}

TEST(FatalTest, FatalLinePicksTheMostUsefulLine) {
    // A 13-byte prefix plus 187 bytes makes exactly 200, which is over the 160-byte limit checked
    // at the end of this test.
    const std::string longLine = "Fatal error: " + std::string(187, 'x');  // 200 bytes
    ASSERT_EQ(longLine.size(), 200u);
    struct Case {
        std::string text;
        std::string want;
    };
    // The order of preference is as follows. First, a plugin slug from a
    // wp-content/plugins/<slug>/ path or from WP-CLI's "caused by the plugin" line becomes a fixed
    // sentence. Next comes a "thrown in" line, then a line with a fatal marker, then the first
    // line that is not noise. Surrounding blanks are trimmed. A theme diagnosis, an empty slug, or
    // a file lying directly in plugins/ produces no sentence.
    const Case cases[] = {
        {"exit status 255: PHP Fatal error:  Uncaught Error: Call to undefined function shop_boot() in "
         "/var/www/wp-content/plugins/shop/shop.php:12\n"
         "Stack trace:\n#0 {main}\n"
         "  thrown in /var/www/wp-content/plugins/shop/shop.php on line 12\n",
         "The plugin \"shop\" is failing."},
        // A theme is not named; the "thrown in" line is still preferred.
        {"PHP Fatal error:  Uncaught Error: x in /srv/wp-content/themes/dark/functions.php:3\n"
         "thrown in /srv/wp-content/themes/dark/functions.php on line 3",
         "thrown in /srv/wp-content/themes/dark/functions.php on line 3"},
        {"** WARNING: connection is not using a post-quantum key exchange algorithm.\n"
         "\n"
         "Warning: something first\n"
         "Fatal error: Allowed memory size of 134217728 bytes exhausted\n",
         "Fatal error: Allowed memory size of 134217728 bytes exhausted"},
        // The real WP-CLI relays WordPress's fatal handler: PHP's message
        // without its prefix, a bare "thrown", then its own diagnosis.
        {"exit status 1: Error: There has been a critical error on this website.\n\n"
         "Uncaught Error: Call to undefined function boot() in /tmp/s/wp-content/plugins/breaks/breaks.php:7\n"
         "Stack trace:\n#0 /tmp/s/wp-settings.php(447): include_once()\n#1 {main}\n  thrown\n\n"
         "This error may have been caused by the plugin breaks.\n"
         "To skip this plugin, run the command again with:\n  --skip-plugins=breaks\n",
         "The plugin \"breaks\" is failing."},
        // A parse error's message names no file; WP-CLI's diagnosis does.
        {"exit status 1: Error: There has been a critical error on this website.\n\n"
         "syntax error, unexpected end of file\n\nThis error may have been caused by the plugin shop.\n",
         "The plugin \"shop\" is failing."},
        {"exit status 1: Error: There has been a critical error on this website.\n\n"
         "Uncaught Error: x in /srv/wp-content/themes/dark/functions.php:3\n  thrown\n\n"
         "This error may have been caused by the theme dark.\n",
         "Uncaught Error: x in /srv/wp-content/themes/dark/functions.php:3"},
        {"\n  Error: There has been a critical error on this website.  \nmore\n",
         "Error: There has been a critical error on this website."},
        // Letter case matters for the markers.
        {"first line\nfatal error: lower case\nTHROWN IN /x", "first line"},
        {"PHP Fatal error: in /srv/wp-content/plugins//x.php", "PHP Fatal error: in /srv/wp-content/plugins//x.php"},
        {"PHP Fatal error: in /srv/wp-content/plugins/loader.php", "PHP Fatal error: in /srv/wp-content/plugins/loader.php"},
        {longLine, longLine.substr(0, 157) + "..."},
        {std::string(160, 'y'), std::string(160, 'y')},
        {"** only noise\n\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fatalLine(c.text), c.want) << c.text;
    // 157 bytes plus "..." gives 160, so a 200-byte line is cut while a 160-byte line passes
    // unchanged.
    EXPECT_EQ(fatalLine(longLine).size(), 160u);
}

TEST(WpCommandTest, PlacedBySiteKind) {
    // The wp arguments keep their order, and --path=<root> is appended last.
    Command local = wpCommand(localSite("/srv/site"), {"option", "get", "home"});
    EXPECT_EQ(local.args, (Args{"wp", "option", "get", "home", "--path=/srv/site"}));

    // The root holds a single quote to test shell quoting. Each word is wrapped in single quotes,
    // and the embedded quote becomes '"'"', so the remote shell still sees one word.
    config::Site remote = localSite("/var/www/it's here");
    remote.Host = "example.com";
    remote.User = "deploy";
    Command ssh = wpCommand(remote, {"option", "get", "home", "--format=json"});
    EXPECT_EQ(ssh.args[0], "ssh");
    // The login target, user@host, is second to last. The last argument is the remote script, and
    // only its ending after a newline is checked.
    EXPECT_EQ(ssh.args[ssh.args.size() - 2], "deploy@example.com");
    EXPECT_TRUE(ssh.args.back().ends_with(
        "\ncd '/var/www/it'\"'\"'s here' && wp 'option' 'get' 'home' '--format=json'"))
        << ssh.args.back();

    // HOME and TMPDIR move into the temp folder. A docker-compose.yml with a wpcli service in the
    // root's parent ("stack" for "stack/html") makes this a compose site.
    TempDir tmp;
    ScopedEnv home("HOME", tmp.str().c_str());
    ScopedEnv tmpdir("TMPDIR", tmp.str().c_str());
    test::writeText(tmp / "stack" / "docker-compose.yml", "services:\n  wpcli:\n    image: wordpress:cli\n");
    const std::string root = (tmp / "stack" / "html").string();
    // The caller's own --path passes through unchanged, and none is added.
    Command docker = wpCommand(localSite(root), {"--path=" + root, "core", "version"});
    // No rewriting and no --path for the stack: the service works in its own folder.
    EXPECT_EQ(docker.args, (Args{"docker", "compose", "run", "--rm", "-T", "wpcli", "wp", "--path=" + root, "core",
                                 "version"}));
    // The command must run from the folder that holds the compose file.
    EXPECT_EQ(docker.dir, (tmp / "stack").string());
}

// Members are initialised in declaration order, so tmp exists before the environment overrides and
// the fakes use its path. Step lines go to the in-memory log, and every call gets a 30-second
// deadline.
class WpOutputTest : public ::testing::Test {
protected:
    TempDir tmp;
    // Docker commands read the home folder and write to TMPDIR.
    ScopedEnv home{"HOME", tmp.str().c_str()};
    ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    FakePrograms fakes{tmp / "fakes"};
    std::shared_ptr<LogBuffer> log = std::make_shared<LogBuffer>();
    Runner runner = Runner::logTo(log);
    ContextPtr ctx = Context::withTimeout(nullptr, std::chrono::seconds(30));
};

TEST_F(WpOutputTest, SuccessGivesOutputUntouchedAndWarningsAsStepLine) {
    // Output with leading spaces and trailing blank lines must come back byte for byte. The
    // error-stream warning becomes a single step line: a marker prefix, the trimmed warning, then
    // three dots.
    fakes.answer("wp", "plugin list *", "  [{\"name\":\"shop\"}]\n\n", "Warning: The 'shop' plugin could not be found.\n");
    auto out = runner.wpOutput(ctx, localSite("/srv/site"), {"plugin", "list", "--format=json"});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "  [{\"name\":\"shop\"}]\n\n");
    EXPECT_EQ(log->text(), "\xE2\x86\x92 Warning: The 'shop' plugin could not be found....\n");

    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The fake sees the arguments after "wp", with --path appended for the local site.
    EXPECT_EQ(calls[0].args, (Args{"plugin", "list", "--format=json", "--path=/srv/site"}));
}

TEST_F(WpOutputTest, OnlySshNoiseOnStderrWritesNoStepLine) {
    fakes.answer("wp", "option get home*", "https://example.com\n", kPQWarning);
    auto out = runner.WPOutput(ctx, localSite("/srv/site"), {"option", "get", "home"});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "https://example.com\n");
    // The error stream held only the SSH notice, so nothing was logged.
    EXPECT_EQ(log->text(), "");
}

TEST_F(WpOutputTest, FailureCarriesExitStatusAndCleanedErrorText) {
    // Exit status 1, with noise and real error text on the error stream, and some text on stdout.
    fakes.answer("wp", "core version*", "partial output",
                 std::string(kPQWarning) + "Error: This does not seem to be a WordPress installation.\n"
                                           "Pass --path=`path/to/wordpress` or run `wp core download`.\n",
                 1);
    auto out = runner.wpOutput(ctx, localSite("/srv/empty"), {"core", "version"});
    ASSERT_FALSE(out);
    // On failure, stdout is dropped. The text is "exit status N: " followed by the error stream
    // with its noise lines removed and its final newline trimmed.
    EXPECT_EQ(out.error().text(),
              "exit status 1: Error: This does not seem to be a WordPress installation.\n"
              "Pass --path=`path/to/wordpress` or run `wp core download`.");
    EXPECT_EQ(out.error().exitStatus(), 1);
    EXPECT_EQ(log->text(), "");

    // Nothing on the error stream: the process failure alone.
    fakes.answer("wp", "cli version*", "", kPQWarning, 3);
    out = runner.wpOutput(ctx, localSite("/srv/empty"), {"cli", "version"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "exit status 3");
}

TEST_F(WpOutputTest, MissingProgramFailsWithTheStartError) {
    // PATH holds no wp, so the start itself fails. notFound() tells this apart from a nonzero
    // exit.
    ScopedEnv path("PATH", tmp.str().c_str());
    auto out = runner.wpOutput(ctx, localSite("/srv/site"), {"option", "get", "home"});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().notFound());
    EXPECT_EQ(out.error().text(), "exec: \"wp\": executable file not found in $PATH");
}

TEST_F(WpOutputTest, DockerSiteRunsInTheWpcliService) {
    test::writeText(tmp / "stack" / "docker-compose.yml",
                    "services:\n  db:\n    image: mariadb\n  wpcli:\n    image: wordpress:cli\n");
    // The whole docker argument list must match this pattern, with no --path added, for the fake
    // to answer.
    fakes.answer("docker", "compose run --rm -T wpcli wp user list --format=json", "[]\n");
    auto out = runner.wpOutput(ctx, localSite((tmp / "stack" / "html").string()), {"user", "list", "--format=json"});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "[]\n");
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "docker");
    EXPECT_EQ(calls[0].dir, (tmp / "stack").string());
}

TEST_F(WpOutputTest, ReadWithoutFatalErrorDoesNotRetry) {
    // The failure has no fatal marker, so wpRead must not retry; exactly one call is made.
    fakes.answer("wp", "*", "", "Error: Error establishing a database connection.\n", 1);
    auto got = runner.wpRead(ctx, localSite("/srv/site"), {"option", "get", "home"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "exit status 1: Error: Error establishing a database connection.");
    EXPECT_EQ(fakes.calls().size(), 1u);
}

TEST_F(WpOutputTest, ReadKeepsTheFirstErrorWhenTheRetryFails) {
    // The first call matches only the catch-all and fails with a PHP fatal. The retry adds
    // --skip-plugins --skip-themes, matches the first answer, and fails differently. The first
    // error is the one reported.
    fakes.answer("wp", "*--skip-plugins --skip-themes*", "", "Error: Error establishing a database connection.\n", 1);
    fakes.answer("wp", "*", "", "PHP Fatal error:  Uncaught Error: boom in /srv/site/wp-includes/x.php:1\n", 255);
    auto got = runner.wpRead(ctx, localSite("/srv/site"), {"user", "list"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "exit status 255: PHP Fatal error:  Uncaught Error: boom in /srv/site/wp-includes/x.php:1");
    EXPECT_EQ(fakes.calls().size(), 2u);
}

// PATH holds only the bin folder, and installed() rebuilds that folder for each case.
class DependenciesTest : public ::testing::Test {
protected:
    // PATH holds exactly these programs.
    void installed(const List& programs) {
        // Emptying bin first keeps one case's programs from leaking into the next.
        fs::remove_all(bin);
        fs::create_directories(bin);
        for (const auto& p : programs) {
            // A minimal script with owner rwx permissions, so a PATH lookup finds an executable
            // file by this name.
            test::writeText(bin / p, "#!/bin/sh\n");
            fs::permissions(bin / p, fs::perms::owner_all);
        }
    }
    config::Site remote() {
        config::Site s = localSite("/var/www/site");
        s.Host = "example.com";
        return s;
    }
    config::Site docker() {
        // The compose file sits in "stack" and the root is "stack/html", which is what marks the
        // site as a compose stack.
        test::writeText(tmp / "stack" / "docker-compose.yml", "services:\n  wpcli:\n    image: wordpress:cli\n");
        return localSite((tmp / "stack" / "html").string());
    }

    TempDir tmp;
    fs::path bin = tmp / "bin";
    ScopedEnv path{"PATH", bin.c_str()};
};

TEST_F(DependenciesTest, Backup) {
    struct Case {
        bool remote;
        List programs;
        List want;
    };
    // A remote site needs only ssh on this machine. A local site needs tar, plus either wp or php
    // together with mysqldump or mariadb-dump. Missing items are reported with tar first.
    const Case cases[] = {
        {true, {"ssh"}, {}},  // the server's own tools are not looked at here
        {true, {"tar", "wp"}, {"ssh"}},
        {false, {"tar", "wp"}, {}},
        {false, {"tar", "php", "mariadb-dump"}, {}},
        {false, {"tar", "php", "mysqldump"}, {}},
        {false, {"tar", "php"}, {"wp or php + mysqldump/mariadb-dump"}},
        {false, {"tar", "mysqldump"}, {"wp or php + mysqldump/mariadb-dump"}},
        {false, {"ssh"}, {"tar", "wp or php + mysqldump/mariadb-dump"}},
    };
    for (const auto& c : cases) {
        installed(c.programs);
        EXPECT_EQ(CheckDependencies(c.remote ? remote() : localSite("/srv/site")), c.want)
            << testing::PrintToString(c.programs);
    }
}

TEST_F(DependenciesTest, Restore) {
    struct Case {
        std::string scope;
        List programs;
        List want;
    };
    // Restoring a database needs a client, mysql or mariadb, so a dump tool alone leaves this item
    // missing.
    const std::string db = "wp or php + mysql/mariadb";
    // "database" needs only the database item and "content" only tar. "full" and "content-db" need
    // both, and an empty scope acts like "full".
    const Case cases[] = {
        {"database", {}, {db}},
        {"database", {"php", "mariadb"}, {}},
        {"database", {"php", "mysqldump"}, {db}},
        {"content", {}, {"tar"}},
        {"content", {"tar"}, {}},
        {"full", {"tar", "wp"}, {}},
        {"full", {"wp"}, {"tar"}},
        {"content-db", {"tar", "mysql"}, {db}},
        {"", {}, {"tar", db}},
        {"", {"tar", "php", "mysql"}, {}},
    };
    for (const auto& c : cases) {
        installed(c.programs);
        EXPECT_EQ(CheckRestoreDependencies(c.scope, localSite("/srv/site")), c.want)
            << c.scope << " " << testing::PrintToString(c.programs);
    }
    // A remote restore needs only ssh, whatever the scope.
    installed({"ssh"});
    EXPECT_EQ(CheckRestoreDependencies("full", remote()), List{});
    installed({"tar", "wp"});
    EXPECT_EQ(CheckRestoreDependencies("", remote()), List{"ssh"});
}

TEST_F(DependenciesTest, WpCli) {
    // tar is not involved here. A remote site needs ssh, a compose stack needs docker, and a plain
    // local site needs wp.
    installed({"wp", "tar"});
    EXPECT_EQ(CheckWPCLIDependencies(remote()), List{"ssh"});
    EXPECT_EQ(CheckWPCLIDependencies(docker()), List{"docker"});
    EXPECT_EQ(CheckWPCLIDependencies(localSite("/srv/site")), List{});
    installed({"ssh", "docker"});
    EXPECT_EQ(CheckWPCLIDependencies(remote()), List{});
    EXPECT_EQ(CheckWPCLIDependencies(docker()), List{});
    EXPECT_EQ(CheckWPCLIDependencies(localSite("/srv/site")), List{"wp"});
}

}  // namespace
}  // namespace sitewarden::runner
