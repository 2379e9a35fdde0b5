/*
 * Tests the parts of the ssh setup that read the user's ssh folder or turn failures into
 * sentences. They cover parsing the ssh config with its Include lines, listing key pairs and
 * building an ssh-copy-id command. They also cover classifying a failed password login, explaining
 * a failed test login and building its ssh arguments. File-based tests point a Manager at an .ssh
 * folder inside a TempDir and write the files there before calling the reader.
 */
#include "sshsetup/listing.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "sshsetup/install.hpp"
#include "sshsetup/keys.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::sshsetup {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeText;

// The config exercises multi-name Host lines and wildcard patterns, which are both left out of the
// result. It also has "Host=" and quoted values, a non-numeric port, an empty User, two
// IdentityFile lines and an Include chain of growing depth.
TEST(SSHConfigReader, HostsPatternsAndFirstIdentity) {
    TempDir tmp;
    Manager m{(tmp / "h/.ssh").string()};
    writeText(m.ConfigPath(),
              "# comment\n"
              "Host two names\n  User lost\n"
              "Host web*\n  User lost\n"
              "Host web\n"
              "  HostName 203.0.113.9\n"
              "  Port 2222\n"
              "  IdentityFile ~/.ssh/first\n"
              "  IdentityFile ~/.ssh/second\n"
              "Host=quoted\n"
              "  HostName=\"q.example.com\"\n"
              "  port abc\n"
              "  User\n"
              "  IdentityFile relative_key\n"
              "Include config.d/*\n");
    // The Include inside config.d/a names "deep1", which is written directly under h/.ssh, so
    // relative includes resolve against the .ssh folder.
    writeText(tmp / "h/.ssh/config.d/a", "Host alpha\n  User al\n  Include deep1\n");
    writeText(tmp / "h/.ssh/deep1", "Host d1\nInclude deep2\n");
    writeText(tmp / "h/.ssh/deep2", "Host d2\nInclude deep3\n");
    writeText(tmp / "h/.ssh/deep3", "Host d3\n");
    auto hosts = readSSHConfig(m);
    // On failure the streamed error text says why the config could not be read.
    ASSERT_TRUE(hosts) << hosts.error().text();
    std::vector<std::string> aliases;
    for (const auto& h : *hosts) aliases.push_back(h.Alias);
    // deep3 would be the fourth level of includes.
    EXPECT_EQ(aliases, (std::vector<std::string>{"alpha", "d1", "d2", "quoted", "web"}));
    // web sorts last. Its first IdentityFile wins, with "~" expanded to the folder above .ssh. The
    // "User lost" lines belong to dropped hosts, so web has no user.
    const SSHHost& web = hosts->back();
    EXPECT_EQ(web.Hostname, "203.0.113.9");
    EXPECT_EQ(web.Port, 2222);
    EXPECT_EQ(web.Identity, (tmp / "h/.ssh/first").string());
    EXPECT_EQ(web.User, "");
    // "port abc" leaves Port at 0, and the relative IdentityFile is resolved against the .ssh
    // folder.
    const SSHHost& q = (*hosts)[3];
    EXPECT_EQ(q.Hostname, "q.example.com");
    EXPECT_EQ(q.Port, 0);
    EXPECT_EQ(q.Identity, (tmp / "h/.ssh/relative_key").string());
    EXPECT_EQ((*hosts)[0].User, "al");
    // The JSON carries alias, hostname, port and identity in that order, and has no user key for
    // web, whose User is empty.
    EXPECT_EQ(toJson(web).dump(), R"({"alias":"web","hostname":"203.0.113.9","port":2222,"identity":")" +
                                      (tmp / "h/.ssh/first").string() + "\"}");

    // A missing config file is an error, not an empty list.
    Manager missing{(tmp / "none/.ssh").string()};
    EXPECT_FALSE(readSSHConfig(missing));
    // A single line of 70000 characters makes the reader fail as a whole.
    writeText(m.ConfigPath(), "Host a\n" + std::string(70000, 'x') + "\n");
    EXPECT_FALSE(readSSHConfig(m));
}

TEST(KeyListing, OnlyCompletePairsSortedByType) {
    TempDir tmp;
    Manager m{(tmp / "h/.ssh").string()};
    writeText(tmp / "h/.ssh/z_rsa", "k");
    writeText(tmp / "h/.ssh/z_rsa.pub", "ssh-rsa AAAA anna@laptop work\n");
    writeText(tmp / "h/.ssh/b_ed", "k");
    writeText(tmp / "h/.ssh/b_ed.pub", "ssh-ed25519 AAAA\n");
    writeText(tmp / "h/.ssh/a_ec", "k");
    writeText(tmp / "h/.ssh/a_ec.pub", "ecdsa-sha2-nistp256 AAAA ec key");
    writeText(tmp / "h/.ssh/a_ed", "k");
    writeText(tmp / "h/.ssh/a_ed.pub", "ssh-ed25519 AAAA one");
    writeText(tmp / "h/.ssh/orphan.pub", "ssh-ed25519 AAAA");
    fs::create_directories(tmp / "h/.ssh/folder.pub");
    writeText(tmp / "h/.ssh/folder", "k");
    auto keys = findSSHKeys(m);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].Path, (tmp / "h/.ssh/a_ed").string());
    EXPECT_EQ(keys[0].Display, "~/.ssh/a_ed");
    EXPECT_EQ(keys[0].Comment, "one");
    EXPECT_EQ(keys[1].Path, (tmp / "h/.ssh/b_ed").string());
    EXPECT_EQ(keys[1].Comment, "");
    EXPECT_EQ(keys[2].Type, "ecdsa");
    EXPECT_EQ(keys[2].Comment, "ec key");
    EXPECT_EQ(keys[3].Type, "rsa");
    EXPECT_EQ(keys[3].Comment, "anna@laptop work");
    // A folder that does not exist gives an empty list.
    EXPECT_TRUE(findSSHKeys(Manager{(tmp / "none").string()}).empty());
}

TEST(CopyCommand, PathQuotingPortAndUser) {
    // A display path starting with "~" stays unquoted so the shell expands it. Other paths and
    // user@host are single-quoted, with each ' written as '"'"'.
    KeyPair home{"/home/anna/.ssh/id_ed25519", "~/.ssh/id_ed25519", "ssh-ed25519 AAAA", false};
    KeyPair outside{"/keys/it's here/id", "/keys/it's here/id", "ssh-ed25519 AAAA", false};
    EXPECT_EQ(CopyCommand({"", "203.0.113.9", "anna", 22}, home), "ssh-copy-id -i ~/.ssh/id_ed25519.pub 'anna@203.0.113.9'");
    // With no username the command uses the USER placeholder, and port 0 or 22 adds no -p.
    EXPECT_EQ(CopyCommand({"", "203.0.113.9", "", 0}, home), "ssh-copy-id -i ~/.ssh/id_ed25519.pub 'USER@203.0.113.9'");
    EXPECT_EQ(CopyCommand({"", "h", "o'brien", 2222}, outside),
              "ssh-copy-id -i '/keys/it'\"'\"'s here/id.pub' -p 2222 'o'\"'\"'brien@h'");
}

// Denial with no password method tried is a success value marked Manual. Denial after password or
// keyboard-interactive is an error about the password, and a host key mismatch is its own error.
// Any other cause is wrapped after "could not log in: ".
TEST(AuthFailure, ThreeOutcomesFromTheMethodsTried) {
    auto manual = classifyAuthFailure({.denied = true});
    ASSERT_TRUE(manual);
    EXPECT_TRUE(manual->Manual);
    EXPECT_FALSE(manual->Installed || manual->AlreadyPresent);
    for (auto tried : std::vector<std::vector<std::string>>{{"password"}, {"keyboard-interactive"}, {"password", "keyboard-interactive"}}) {
        auto refused = classifyAuthFailure({.passwordMethodsTried = tried, .denied = true});
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().text().starts_with("the server refused that password."));
    }
    auto mismatch = classifyAuthFailure({.hostKeyMismatch = true});
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text(),
              "the server's identity does not match what was confirmed a moment ago. Nothing was sent");
    auto other = classifyAuthFailure({.cause = Error("Socket error: disconnected")});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "could not log in: Socket error: disconnected");
}

TEST(LoginFailure, SentencesAndArguments) {
    Error e("exit status 255");
    // Each known ssh stderr phrase maps to a fixed sentence.
    EXPECT_EQ(explainLoginFailure("Host key verification failed.\r\n", e),
              "The server's identity is not confirmed yet. Go back a step and confirm the fingerprint.");
    EXPECT_EQ(explainLoginFailure("u@h: Permission denied (publickey).", e),
              "The server refused the key. It is usually the username, or the key not being placed yet.");
    EXPECT_EQ(explainLoginFailure("ssh: connect to host h port 1: Connection refused", e),
              "Nothing is listening on that port. Check the port number, or whether the server is running.");
    EXPECT_EQ(explainLoginFailure("ssh: Could not resolve hostname x", e),
              "That address does not resolve. Check the spelling of the server address.");
    EXPECT_EQ(explainLoginFailure("connect to host h port 22: Connection timed out", e),
              "The server did not answer in time. A firewall between here and it is the usual cause.");
    // For an unrecognised message, only its first line is quoted inside the shell-access sentence.
    EXPECT_EQ(explainLoginFailure("This account is currently not available\nmore", e),
              "Logged in, but the server does not allow commands to be run: This account is currently not available. "
              "Backups need shell access on the server.");
    // Blank stderr falls back to the error's own text.
    EXPECT_EQ(explainLoginFailure("  ", e), "exit status 255");

    // The key path and username are trimmed. -i and IdentitiesOnly appear only when a key is
    // given, and -p only for a port other than 22. "--" comes before user@host so the destination
    // is never read as an option, and "true" is the remote command.
    EXPECT_EQ(loginArguments(" /k/id ", {"", "h", " anna ", 2222}),
              (std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                                        "ConnectTimeout=10", "-i", "/k/id", "-o", "IdentitiesOnly=yes", "-p", "2222",
                                        "--", "anna@h", "true"}));
    EXPECT_EQ(loginArguments("", {"", "h", "anna", 22}),
              (std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                                        "ConnectTimeout=10", "--", "anna@h", "true"}));
    Manager m{"/nonexistent/.ssh"};
    // An option-like username is refused, and a blank one gets its own message.
    auto refused = TestLogin(m, Context::background(), "", {"", "h", "-oProxyCommand=touch /tmp/sw-pwned", 22});
    ASSERT_FALSE(refused);
    EXPECT_EQ(TestLogin(m, Context::background(), "", {"", "h", " ", 22}).error().text(),
              "fill in the username for the server first");
}

}  // namespace
}  // namespace sitewarden::sshsetup
