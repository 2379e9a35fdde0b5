/*
 * Checks site validation, normalisation and the small derived rules of Site, Schedule and Config.
 * Each validation case starts from one accepted site and changes one or two fields, so a failure
 * points at a single rule and its exact message. The last case breaks two rules at once to pin
 * which rule is checked first.
 */
#include <gtest/gtest.h>

#include "config/site.hpp"

using namespace sitewarden::config;

// Baseline that passes every rule: a lowercase name with '-', '_' and a digit, a root, and no
// host, so none of the SSH rules apply.
static Site valid() { return Site{.Name = "my-site_2", .Root = "/srv/www"}; }

TEST(ValidateSite, RulesInOrder) {
    struct Case {
        const char* what;
        Site site;
        std::string want;  // empty: accepted
    };
    // Copies the baseline and lets the lambda edit it, so each case states only its change.
    auto with = [](auto f) { Site s = valid(); f(s); return s; };
    // Port 0 with a host passes while -1 and 65536 fail, and a port alone (22 without Host) still
    // needs a host. Colons are accepted in an IPv6 host but rejected in a user.
    const std::vector<Case> cases = {
        {"valid", valid(), ""},
        {"empty name", with([](Site& s) { s.Name = ""; }), "site name is required"},
        {"capital and space", with([](Site& s) { s.Name = "My Site"; }),
         "site name may contain lowercase letters, numbers, '-' and '_' only"},
        {"dot", with([](Site& s) { s.Name = "my.site"; }),
         "site name may contain lowercase letters, numbers, '-' and '_' only"},
        {"accented", with([](Site& s) { s.Name = "sité"; }),
         "site name may contain lowercase letters, numbers, '-' and '_' only"},
        {"blank root", with([](Site& s) { s.Root = "  "; }), "WordPress root is required"},
        {"port 65536", with([](Site& s) { s.Host = "h"; s.Port = 65536; }), "SSH port must be between 1 and 65535"},
        {"port -1", with([](Site& s) { s.Host = "h"; s.Port = -1; }), "SSH port must be between 1 and 65535"},
        {"port 0", with([](Site& s) { s.Host = "h"; s.Port = 0; }), ""},
        {"user without host", with([](Site& s) { s.User = "bob"; }), "--user/--port/--identity require --host"},
        {"port without host", with([](Site& s) { s.Port = 22; }), "--user/--port/--identity require --host"},
        {"identity without host", with([](Site& s) { s.Identity = "/k"; }),
         "--user/--port/--identity require --host"},
        {"host with leading hyphen", with([](Site& s) { s.Host = "-oProxyCommand=x"; }),
         "SSH host contains unsupported characters"},
        {"host with shell characters", with([](Site& s) { s.Host = "h;rm"; }),
         "SSH host contains unsupported characters"},
        {"ipv6 host", with([](Site& s) { s.Host = "fe80::1"; }), ""},
        {"user with colon", with([](Site& s) { s.Host = "h"; s.User = "a:b"; }),
         "SSH user contains unsupported characters"},
        {"user with dollar", with([](Site& s) { s.Host = "h"; s.User = "$(id)"; }),
         "SSH user contains unsupported characters"},
        {"user with leading hyphen", with([](Site& s) { s.Host = "h"; s.User = "-l"; }),
         "SSH user contains unsupported characters"},
        {"name rule before root rule", Site{.Name = "A", .Root = ""},
         "site name may contain lowercase letters, numbers, '-' and '_' only"},
    };
    for (const auto& c : cases) {
        auto st = ValidateSite(c.site);
        if (c.want.empty()) {
            // The streamed message, and so st.error(), is evaluated only when the expectation
            // fails, which is exactly when st holds an error.
            EXPECT_TRUE(st) << c.what << ": " << st.error().text();
        } else {
            // ASSERT ends the whole test here, so error() below is never read on an accepted site.
            ASSERT_FALSE(st) << c.what;
            EXPECT_EQ(st.error().text(), c.want) << c.what;
        }
    }
}

TEST(NormaliseSite, TrimsAndLowersHostAndUserOnly) {
    // Name keeps its capital and Root keeps its spaces and capital: only Host and User are
    // trimmed, tab included, and lowercased.
    Site s{.Name = "Shop", .Root = " /Srv ", .Host = "  WebHost01 ", .User = " Deploy\t"};
    Site n = NormaliseSite(s);
    EXPECT_EQ(n.Host, "webhost01");
    EXPECT_EQ(n.User, "deploy");
    EXPECT_EQ(n.Name, "Shop");
    EXPECT_EQ(n.Root, " /Srv ");
}

TEST(Site, DerivedRules) {
    Site s = valid();
    // Remote follows Host: empty gives false, and setting Host to "h" gives true.
    EXPECT_FALSE(s.Remote());
    s.Host = "h";
    EXPECT_TRUE(s.Remote());
    // In these cases Enabled holds only for "daily" and "weekly"; case matters, so "Daily" is off,
    // as are "hourly" and the empty string.
    for (auto [every, enabled] : std::vector<std::pair<std::string, bool>>{
             {"daily", true}, {"weekly", true}, {"", false}, {"Daily", false}, {"hourly", false}}) {
        Schedule sc{.Every = every};
        EXPECT_EQ(sc.Enabled(), enabled) << every;
    }
    Config c;
    c.Sites["b"] = {};
    c.Sites["a-2"] = {};
    c.Sites["a"] = {};
    // Names comes back sorted whatever the insertion order: "a" comes before "a-2" as its prefix,
    // and "a-2" before "b" because 'a' < 'b'.
    EXPECT_EQ(Names(c), (std::vector<std::string>{"a", "a-2", "b"}));
}
