// The site lock's files on a site folder of this computer, and the
// configuration's text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "core/quote.hpp"
#include "sitelock/sitelock.hpp"
#include "support/tempdir.hpp"

namespace sitewarden {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempDir;
using test::writeText;

// True when s is exactly n characters long and all of them are lowercase hex digits; uppercase
// letters fail.
bool isHex(const std::string& s, size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Fixture over a site rooted in a temporary folder. plugin, configFile and legacy are where the
// lock's plugin, its current config and the older config kept beside the plugin are expected to
// be.
struct LockLocal : ::testing::Test {
    TempDir t;
    config::Site site{.Name = "shop", .Root = (t / "site").string()};
    fs::path plugin = t / "site/wp-content/mu-plugins/vantor-site-lock.php";
    fs::path configFile = t / "site/wp-content/vantor-site-lock.json.php";
    fs::path legacy = t / "site/wp-content/mu-plugins/vantor-site-lock.json";
    ContextPtr ctx = Context::withCancel(nullptr);

    // Reads and decodes the current config file. If parsing fails, the test is failed and a
    // default Config is returned.
    sitelock::Config stored() {
        auto c = sitelock::decodeConfig(readText(configFile));
        EXPECT_TRUE(c) << c.error().text();
        return c ? *c : sitelock::Config{};
    }
};

TEST_F(LockLocal, EnableFromNothingInstallsAndSetsThePassword) {
    fs::create_directories(t / "site");
    // The site folder exists beforehand, and enable creates the plugin and config beneath it.
    ASSERT_TRUE(sitelock::enable(ctx, site, " open sesame"));
    EXPECT_EQ(readText(plugin), std::string(sitelock::pluginText()));
    struct stat st{};
    ASSERT_EQ(::stat(plugin.c_str(), &st), 0);
    // The plugin must match pluginText() byte for byte and carry permission bits 0644 with no
    // special bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    auto c = stored();
    EXPECT_TRUE(c.Enabled);
    // A 32-digit salt is 16 bytes and a 64-digit key is 32 bytes. The stored hash is sha256 over
    // the salt followed by the password.
    EXPECT_TRUE(isHex(c.PasswordSalt, 32));
    EXPECT_TRUE(isHex(c.AuthKey, 64));
    // The leading space is part of the password.
    EXPECT_EQ(c.PasswordHash, sha256Hex(c.PasswordSalt + " open sesame"));
    EXPECT_EQ(c.CookieName, "vantor_site_lock");
    EXPECT_EQ(c.CookieTTL, 86400);

    // status reports the default title, message and TTL together with both paths.
    auto s = sitelock::status(ctx, site);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(dumpJson(sitelock::toJson(*s)),
              "{\"installed\":true,\"enabled\":true,\"configured\":true,\"plugin_path\":" + dumpJson(plugin.string()) +
                  ",\"config_path\":" + dumpJson(configFile.string()) +
                  ",\"title\":\"Site locked\",\"message\":\"Enter the password to continue.\",\"cookie_ttl\":86400}");
}

TEST_F(LockLocal, ChangingThePasswordKeepsTheKeyAndInvalidatesCookies) {
    ASSERT_TRUE(sitelock::enable(ctx, site, "first"));
    auto before = stored();
    // A cookie signed under the first password must not match the one made after the change. The
    // salt, and so the hash, changes while the auth key stays the same.
    std::string cookie = sitelock::cookieValue(before, 4102444800);
    ASSERT_TRUE(sitelock::enable(ctx, site, "second"));
    auto after = stored();
    EXPECT_EQ(after.AuthKey, before.AuthKey);
    EXPECT_NE(after.PasswordSalt, before.PasswordSalt);
    EXPECT_NE(sitelock::cookieValue(after, 4102444800), cookie);
}

TEST_F(LockLocal, BlankPasswordChangesNothing) {
    // A whitespace-only password is refused before anything is created, so not even the site
    // folder appears.
    auto r = sitelock::enable(ctx, site, " \t\n ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "password is required");
    EXPECT_FALSE(fs::exists(t / "site"));
}

TEST_F(LockLocal, DisableNeverSetUpWritesADefaultDisabledConfig) {
    // With no prior state, disable still writes a config with a fresh auth key but installs no
    // plugin.
    ASSERT_TRUE(sitelock::disable(ctx, site));
    EXPECT_FALSE(fs::exists(plugin));
    auto c = stored();
    EXPECT_FALSE(c.Enabled);
    EXPECT_EQ(c.PasswordHash, "");
    EXPECT_TRUE(isHex(c.AuthKey, 64));
    auto s = sitelock::status(ctx, site);
    ASSERT_TRUE(s);
    // With no plugin and no password hash, status reports none of installed, enabled or
    // configured.
    EXPECT_FALSE(s->Installed || s->Enabled || s->Configured);
}

TEST_F(LockLocal, StatusWithoutConfigAndBrokenConfig) {
    auto s = sitelock::status(ctx, site);
    ASSERT_TRUE(s) << s.error().text();
    // Without a config file, status succeeds and its JSON holds only the three flags and two
    // paths, with no title, message or TTL.
    EXPECT_EQ(dumpJson(sitelock::toJson(*s)),
              "{\"installed\":false,\"enabled\":false,\"configured\":false,\"plugin_path\":" +
                  dumpJson(plugin.string()) + ",\"config_path\":" + dumpJson(configFile.string()) + "}");

    writeText(configFile, "{not json");
    auto st = sitelock::status(ctx, site);
    ASSERT_FALSE(st);
    std::vector<Error> errors = {st.error()};
    // disable and enable meet the same unreadable config and must fail with the same parse prefix
    // rather than overwrite it, as the unchanged-file check below confirms.
    for (auto r : {sitelock::disable(ctx, site), sitelock::enable(ctx, site, "pw")}) {
        ASSERT_FALSE(r);
        errors.push_back(r.error());
    }
    for (const auto& e : errors) EXPECT_TRUE(e.text().starts_with("parse site lock config: ")) << e.text();
    EXPECT_EQ(readText(configFile), "{not json");
}

TEST_F(LockLocal, RemoveTwiceSucceeds) {
    ASSERT_TRUE(sitelock::enable(ctx, site, "pw"));
    // remove deletes both plugin and config, and a second remove with nothing left still succeeds.
    ASSERT_TRUE(sitelock::remove(ctx, site));
    EXPECT_FALSE(fs::exists(plugin));
    EXPECT_FALSE(fs::exists(configFile));
    ASSERT_TRUE(sitelock::remove(ctx, site));
}

TEST_F(LockLocal, ConfigBesideThePluginIsReadThenMovedOut) {
    // This config sits in the older place beside the plugin and has no message field.
    writeText(legacy, R"({"enabled": true, "password_hash": "h", "password_salt": "s", "auth_key": "k",
                         "title": "Old place", "cookie_ttl": 60})");
    auto s = sitelock::status(ctx, site);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->Enabled && s->Configured);
    EXPECT_EQ(s->Title, "Old place");
    EXPECT_EQ(s->Message, "");  // not stored there
    EXPECT_EQ(s->CookieTTL, 60);

    // install moves the config into the current file. It keeps the key and title and fills in the
    // default message.
    ASSERT_TRUE(sitelock::install(ctx, site));
    EXPECT_FALSE(fs::exists(legacy));  // plain JSON in the web root is served to anyone
    auto c = stored();
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.AuthKey, "k");
    EXPECT_EQ(c.Title, "Old place");
    EXPECT_EQ(c.Message, "Enter the password to continue.");
}

TEST(LockConfig, TextHidesItselfAndRoundTrips) {
    sitelock::Config c;
    c.Title = "<?php echo 'x'; ?> & <b>";
    c.AuthKey = "k";
    std::string text = sitelock::encodeConfig(c);
    // The text opens with a PHP line that answers 404 and exits, so a web request for the file
    // gets no JSON back.
    EXPECT_TRUE(text.starts_with("<?php http_response_code(404); exit; ?>\n{\n  \"enabled\": false,\n"));
    EXPECT_TRUE(text.ends_with("}\n"));
    // The title's angle brackets must be escaped in the JSON, so the only '<' left is the opening
    // one at index 0.
    EXPECT_EQ(text.find('<', 1), std::string::npos);  // no second PHP tag
    // Decoding skips the PHP line and restores the title exactly.
    auto back = sitelock::decodeConfig(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Title, c.Title);
    EXPECT_EQ(dumpJson(sitelock::toJson(*back)), dumpJson(sitelock::toJson(c)));

    // decodeConfig also accepts plain JSON with no PHP line. A string where a number belongs fails
    // with the parse prefix.
    auto wrongType = sitelock::decodeConfig(R"({"cookie_ttl": "60"})");
    ASSERT_FALSE(wrongType);
    EXPECT_TRUE(wrongType.error().text().starts_with("parse site lock config: ")) << wrongType.error().text();
}

TEST(LockConfig, NormaliseFillsDefaultsOnly) {
    sitelock::Config c{.Enabled = true, .PasswordHash = "h", .CookieName = "", .CookieTTL = 0, .Title = "",
                       .Message = ""};
    // An empty cookie name, zero TTL, empty title, message and key are replaced with defaults,
    // while enabled and the hash stay as given.
    auto n = sitelock::normalise(c);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->CookieName, "vantor_site_lock");
    EXPECT_EQ(n->CookieTTL, 86400);
    EXPECT_EQ(n->Title, "Site locked");
    EXPECT_EQ(n->Message, "Enter the password to continue.");
    EXPECT_TRUE(isHex(n->AuthKey, 64));
    EXPECT_TRUE(n->Enabled);
    EXPECT_EQ(n->PasswordHash, "h");
    c.AuthKey = "kept";
    c.CookieTTL = 60;
    // A key that is already set and a nonzero TTL are kept as they are.
    EXPECT_EQ(sitelock::normalise(c)->AuthKey, "kept");
    EXPECT_EQ(sitelock::normalise(c)->CookieTTL, 60);
}

TEST(LockConfig, CookieIsSignedOverExpiryAndHash) {
    sitelock::Config c;
    c.AuthKey = "key";
    c.PasswordHash = "hash";
    // The value is the expiry, a bar, then the hex HMAC-SHA256 keyed by the auth key over the
    // expiry, a bar and the password hash.
    EXPECT_EQ(sitelock::cookieValue(c, 1700000000), "1700000000|" + toHex(hmacSha256("key", "1700000000|hash")));
}

}  // namespace
}  // namespace sitewarden
