/*
 * Checks the helpers that turn a site folder into a suggested name, pick WordPress installs out of
 * a file listing, map ssh error output to a hint and encode a check as JSON, then runs Probe on
 * local folders made in a temporary directory. Probe's results are read as an ordered list: the
 * required-programs check first, then the folder check, then the WordPress check only when the
 * folder check passed.
 */
#include "runner/probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/tempdir.hpp"

namespace sitewarden {
namespace {

using test::TempDir;
using runner::Install;

// Generic folder names such as public_html, html and www are passed over for the nearest other
// one. That name is lowercased, dots and spaces become hyphens and other characters are dropped. A
// path that leaves nothing usable gives "site".
TEST(SuggestName, GenericFoldersAreSkipped) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/bob/my.shop/public_html", "my-shop"},
        {"/var/www/html", "var"},
        {"/", "site"},
        {"", "site"},
        {"/srv/www/Blog Site/", "blog-site"},
        {"/public/www", "www"},  // every element generic: the last one
        {"/home/ann/__Über!/", "ber"},
        {"/home/ann/...", "site"},
    };
    for (const auto& [root, want] : cases) EXPECT_EQ(runner::suggestName(root), want) << root;
}

// Only lines whose trimmed text ends in /wp-config.php count, and the root is the folder above
// that file. Doubled slashes fold, so the three /srv/www/a lines become one, and a config at /
// gives the root "/". Results sort by folder depth: "/" at 0, then the two depth-3 roots, then
// /home/bob/sites/b at depth 4.
TEST(ParseInstalls, KeepsConfigLinesDropsRepeatsAndSortsByDepth) {
    const std::string out =
        "/home/bob/sites/b/wp-config.php\n"
        "  /srv/www/a/wp-config.php  \n"
        "/srv/www/a/wp-config.php\n"
        "/srv/www/a//wp-config.php\n"
        "/srv/www/notes.txt\n"
        "/wp-config.php\n"
        "/srv/www/c/wp-config.php.bak\n"
        "/home/bob/public_html/wp-config.php\n";
    auto got = runner::parseInstalls(out);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& i : got) pairs.emplace_back(i.Root, i.Suggested);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                         {"/", "site"},
                         // Equal depth: byte order.
                         {"/home/bob/public_html", "bob"},
                         {"/srv/www/a", "a"},
                         {"/home/bob/sites/b", "b"},
                     }));
}

// The output is matched against a fixed list of patterns, and the first row that matches picks the
// hint. Output that matches none gives its first non-blank line, trimmed, and empty output gives a
// general message.
TEST(SshHint, FirstMatchingRowWins) {
    config::Site site;
    site.Host = "example.com";
    const std::pair<std::string, std::string> cases[] = {
        {"ssh: Could not resolve hostname nope: Name or service not known\n",
         "The host could not be found. Check it for a typo."},
        {"deploy@example.com: Permission denied (publickey).\n",
         "The server refused the key. Check that this key is in the server's authorized_keys, and that the user is "
         "right."},
        {"ssh: connect to host example.com port 2222: Connection refused\n",
         "Nothing is listening on that port. Check the port, and that SSH is running on the server."},
        {"ssh: connect to host example.com port 22: Connection timed out\n",
         "The server did not answer. It may be offline, or a firewall may be blocking the port."},
        {"No ED25519 host key is known for example.com and you have requested strict checking.\n"
         "Host key verification failed.\n",
         "The server's fingerprint is not known yet. Connect once from a terminal to confirm it, then try again."},
        {"  kex_exchange_identification: read: Connection reset by peer\nmore\n",
         "kex_exchange_identification: read: Connection reset by peer"},
        {"", "The connection failed."},
    };
    for (const auto& [output, hint] : cases) EXPECT_EQ(runner::sshHint(output, site), hint) << output;
}

// The hint depends on the disk as well as the text. While the site's Identity file is absent, the
// missing-key hint wins over the refusal; once the file exists, the same output gives the refusal
// hint.
TEST(SshHint, MissingKeyFileIsNamedEvenWhenSshSaysRefused) {
    TempDir tmp;
    config::Site site;
    site.Host = "example.com";
    site.Identity = (tmp / "id_gone").string();
    const std::string refused =
        "Warning: Identity file " + site.Identity + " not accessible: No such file or directory.\n"
        "deploy@example.com: Permission denied (publickey).\n";
    EXPECT_EQ(runner::sshHint(refused, site), "That key file does not exist. Pick another key.");

    test::writeText(tmp / "id_gone", "key");
    EXPECT_EQ(runner::sshHint(refused, site),
              "The server refused the key. Check that this key is in the server's authorized_keys, and that the user "
              "is right.");
}

TEST(Probe, LocalFolderChecks) {
    TempDir tmp;
    test::writeText(tmp / "file", "x");
    std::filesystem::create_directories(tmp / "empty");
    test::writeText(tmp / "wp/wp-config.php", "<?php");
    std::filesystem::create_directories(tmp / "dir-config/wp-config.php");

    struct Case {
        std::string root;
        std::vector<std::pair<std::string, bool>> checks;  // after the programs check
    };
    const Case cases[] = {
        {(tmp / "file").string(), {{"Site folder exists", false}}},
        {(tmp / "missing").string(), {{"Site folder exists", false}}},
        {(tmp / "empty").string(), {{"Site folder exists", true}, {"WordPress found", false}}},
        {(tmp / "dir-config").string(), {{"Site folder exists", true}, {"WordPress found", false}}},
        {(tmp / "wp").string() + "/", {{"Site folder exists", true}, {"WordPress found", true}}},
    };
    for (const auto& c : cases) {
        config::Site site;
        site.Root = c.root;
        // Only Root is set on the site, so these are the checks for a local folder.
        auto checks = runner::Probe(nullptr, site);
        ASSERT_EQ(checks.size(), c.checks.size() + 1) << c.root;
        EXPECT_EQ(checks[0].Name, "Required programs on this computer");
        for (size_t i = 0; i < c.checks.size(); ++i) {
            EXPECT_EQ(checks[i + 1].Name, c.checks[i].first) << c.root;
            EXPECT_EQ(checks[i + 1].OK, c.checks[i].second) << c.root;
        }
        // A failed folder check names the root exactly as given, trailing slash included, and is
        // fatal, and in these cases no WordPress check follows it.
        if (!checks[1].OK) {
            EXPECT_EQ(checks[1].Detail, c.root + " is not a folder this computer can read.");
            EXPECT_TRUE(checks[1].Fatal);
        }
        // A folder with no regular wp-config.php fails the WordPress check without making it
        // fatal, and so does one where that name is a directory.
        if (checks.size() == 3 && !checks[2].OK) {
            EXPECT_EQ(checks[2].Detail, "No wp-config.php in " + c.root +
                                            ". Check that this is the folder WordPress is installed in.");
            EXPECT_FALSE(checks[2].Fatal);
        }
    }
}

// Empty Detail and false Fatal are left out of the JSON, and the keys keep the order name, ok,
// detail, fatal.
TEST(Probe, CheckJsonLeavesOutEmptyDetailAndFalseFatal) {
    EXPECT_EQ(runner::toJson(runner::Check{.Name = "A", .OK = true}).dump(), R"({"name":"A","ok":true})");
    EXPECT_EQ(runner::toJson(runner::Check{.Name = "B", .OK = false, .Detail = "d", .Fatal = true}).dump(),
              R"({"name":"B","ok":false,"detail":"d","fatal":true})");
}

}  // namespace
}  // namespace sitewarden
