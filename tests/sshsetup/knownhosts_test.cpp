/*
 * Tests the ssh setup helpers that work on targets and known_hosts text. They cover how a Target
 * turns host and port into an address and a known_hosts pattern, and how a hosts field matches a
 * name. They also cover which keys a known_hosts text lists for a host, the order of host-key
 * algorithms, which target values are refused, and how paths under a home folder are shortened.
 * Each test feeds table cases or fixed text to a free function and compares the result.
 */
#include "sshsetup/knownhosts.hpp"

#include <gtest/gtest.h>

#include "sshsetup/manager.hpp"
#include "sshsetup/session.hpp"

namespace sitewarden::sshsetup {
namespace {

TEST(TargetForms, AddressAndPattern) {
    // Port 0 and negative ports fall back to 22 in both forms. address() always carries a port and
    // brackets IPv6 literals. The pattern gets the "[host]:port" form only when the port is not
    // 22.
    struct Case { std::string host; int port; std::string address, pattern; };
    for (const auto& c : std::vector<Case>{
             {"203.0.113.9", 22, "203.0.113.9:22", "203.0.113.9"},
             {"203.0.113.9", 0, "203.0.113.9:22", "203.0.113.9"},
             {"203.0.113.9", -4, "203.0.113.9:22", "203.0.113.9"},
             {"203.0.113.9", 2222, "203.0.113.9:2222", "[203.0.113.9]:2222"},
             {"2001:db8::1", 22, "[2001:db8::1]:22", "2001:db8::1"},
             {"2001:db8::1", 2222, "[2001:db8::1]:2222", "[2001:db8::1]:2222"},
         }) {
        // Only the host and port fields are filled; the other two are left empty.
        Target t{"", c.host, "", c.port};
        EXPECT_EQ(t.address(), c.address) << c.host << " " << c.port;
        EXPECT_EQ(t.knownHostsPattern(), c.pattern) << c.host << " " << c.port;
    }
}

TEST(KnownHosts, HostsFieldMatchesLikeOpenSSH) {
    // The cases cover comma lists, case-insensitive names, the * and ? wildcards, and a negated
    // entry that wins whichever side it is on. A field holding only a negated entry matches
    // nothing. Bracketed port forms only match the same form, with * allowed for the port. The
    // "|1|" hashed fields shown do not match a plain name.
    struct Case { std::string field, name; bool match; };
    for (const auto& c : std::vector<Case>{
             {"web.example.com", "web.example.com", true},
             {"WEB.example.com", "web.example.com", true},
             {"other,web.example.com", "web.example.com", true},
             {"*.example.com", "web.example.com", true},
             {"web?.example.com", "web1.example.com", true},
             {"web?.example.com", "web12.example.com", false},
             {"*.example.com,!web.example.com", "web.example.com", false},
             {"!web.example.com,*.example.com", "web.example.com", false},
             {"!other.example.com", "web.example.com", false},
             {"[203.0.113.9]:2222", "[203.0.113.9]:2222", true},
             {"203.0.113.9", "[203.0.113.9]:2222", false},
             {"[203.0.113.9]:2222", "203.0.113.9", false},
             {"[203.0.113.9]:*", "[203.0.113.9]:2222", true},
             {"|1|bm90IGEgaGFzaA==|bm90IGEgaGFzaA==", "web.example.com", false},
             {"|1|garbage", "web.example.com", false},
         }) {
        // The streamed field and name identify which table case failed.
        EXPECT_EQ(hostsFieldMatches(c.field, c.name), c.match) << c.field << " vs " << c.name;
    }
}

TEST(KnownHosts, KeysForHostSkipMarkersAndComments) {
    // The text mixes lines that must be skipped with lines that count. Skipped lines are a
    // comment, a blank line, another host, a @cert-authority line and a line with no key. The last
    // line has a leading tab and no final newline.
    std::string content =
        "# a comment\n"
        "\n"
        "web ssh-ed25519 AAAAone comment words\n"
        "other ssh-ed25519 AAAAother\n"
        "@revoked web ssh-rsa AAAArevoked\n"
        "@cert-authority *.example.com ssh-ed25519 AAAAca\n"
        "web,alias ecdsa-sha2-nistp256 AAAAtwo\n"
        "web truncated\n"
        "\tweb ssh-ed25519 AAAAthree";  // no final newline, leading tab
    // Four keys are expected in file order: the plain line, the @revoked line flagged Revoked, the
    // "web,alias" line and the tab-indented last line. Trailing comment words are not part of
    // Base64.
    auto keys = knownKeysFor(content, "web");
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].Base64, "AAAAone");
    EXPECT_FALSE(keys[0].Revoked);
    EXPECT_EQ(keys[1].Type, "ssh-rsa");
    EXPECT_TRUE(keys[1].Revoked);
    EXPECT_EQ(keys[2].Type, "ecdsa-sha2-nistp256");
    EXPECT_EQ(keys[3].Base64, "AAAAthree");
    // A host named on no line yields an empty list rather than an error.
    EXPECT_TRUE(knownKeysFor(content, "nobody").empty());
}

// Types already recorded for the host lead, in the order given. An ssh-rsa record brings all three
// RSA algorithms forward together. Unknown names are dropped, and the remaining algorithms follow
// in the default order.
TEST(HostKeyPreference, RecordedTypesComeFirst) {
    EXPECT_EQ(hostKeyPreference({}),
              "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512,"
              "ssh-rsa");
    EXPECT_EQ(hostKeyPreference({"ssh-rsa"}),
              "rsa-sha2-256,rsa-sha2-512,ssh-rsa,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
              "ecdsa-sha2-nistp521");
    EXPECT_EQ(hostKeyPreference({"ecdsa-sha2-nistp384", "ssh-ed25519", "unknown-type"}),
              "ecdsa-sha2-nistp384,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512,"
              "ssh-rsa");
}

// A host or username starting with '-' would be read by ssh as an option, and a newline or
// carriage return could add config lines; both are refused, as is an '@' inside the host. An
// apostrophe in the username and an IPv6 host are accepted.
TEST(Target, OptionLikeOrBrokenValuesAreRefused) {
    EXPECT_TRUE(checkTarget({"", "web.example.com", "anna", 22}));
    EXPECT_TRUE(checkTarget({"", "2001:db8::1", "o'brien", 22}));
    EXPECT_FALSE(checkTarget({"", "-oProxyCommand=touch /tmp/x", "anna", 22}));
    EXPECT_FALSE(checkTarget({"", "web", "-oProxyCommand=touch /tmp/x", 22}));
    EXPECT_FALSE(checkTarget({"", "web\nHost *", "anna", 22}));
    EXPECT_FALSE(checkTarget({"", "web", "anna\r", 22}));
    EXPECT_FALSE(checkTarget({"", "evil@web", "anna", 22}));
}

// The home prefix counts only at a folder boundary, so "/h/anna" is not under "/h/ann". A trailing
// slash on home is ignored, home itself becomes "~", and a home of "/" leaves paths absolute.
TEST(HomeRelative, WholeFolderNamesOnly) {
    EXPECT_EQ(homeRelative("/h/ann/k", "/h/ann"), "~/k");
    EXPECT_EQ(homeRelative("/h/anna/k", "/h/ann"), "/h/anna/k");
    EXPECT_EQ(homeRelative("/h/ann/k", "/h/ann/"), "~/k");
    EXPECT_EQ(homeRelative("/h/ann", "/h/ann"), "~");
    EXPECT_EQ(homeRelative("/etc/k", "/"), "/etc/k");
}

}  // namespace
}  // namespace sitewarden::sshsetup
