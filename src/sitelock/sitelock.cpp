/*
 * Installs, configures and removes a site's password gate, made of a must-use plugin and its
 * configuration file, on a local or remote site through SiteFile. The configuration lives in
 * wp-content behind a PHP guard line. A plain-JSON file in an older place beside the plugin is
 * still read, and it is deleted whenever the configuration is written. Each public operation reads
 * what is stored, changes it and writes it back through normalise, so that defaults and an auth
 * key are always filled in. Passwords are kept as a salted SHA-256 hash, and access cookies are an
 * HMAC over the expiry and that hash.
 */
#include "sitelock/sitelock.hpp"

#include <optional>

#include "core/crypto.hpp"
#include "core/embedded.hpp"
#include "core/quote.hpp"
#include "runner/sitefiles.hpp"

namespace sitewarden::sitelock {

using runner::SiteFile;
using runner::sitePath;

namespace {

constexpr const char* kPluginName = "vantor-site-lock.php";
constexpr const char* kConfigName = "vantor-site-lock.json.php";
constexpr const char* kLegacyConfigName = "vantor-site-lock.json";
// A visitor who asks for the file gets a 404 and nothing of what follows.
constexpr std::string_view kGuard = "<?php http_response_code(404); exit; ?>\n";

Error withPath(std::string_view op, const config::Site& site, const std::string& path, Error e) {
    // Local errors already name the file; remote ones name the command.
    if (!site.Remote()) return e;
    // For a remote site, the error is prefixed with the operation and path, for example "remove
    // /var/www/wp-content/x".
    return Error::wrap(std::string(op) + " " + path, std::move(e));
}

Result<void> removeFile(const ContextPtr& ctx, const config::Site& site, const std::string& path) {
    if (auto rm = SiteFile{site}.remove(ctx, path); !rm) return fail(withPath("remove", site, path, rm.error()));
    return {};
}

// The stored configuration, or nullopt when there is none.
Result<std::optional<Config>> readConfig(const ContextPtr& ctx, const config::Site& site) {
    // The current place is tried before the older one. Only "not found" moves on to the next path,
    // while any other read error or a decode error stops the search.
    for (const std::string& path : {configPath(site), legacyConfigPath(site)}) {
        auto text = SiteFile{site}.read(ctx, path);
        if (!text) {
            if (text.error().notFound()) continue;
            return fail(withPath("read", site, path, text.error()));
        }
        return std::optional<Config>(TRY(decodeConfig(*text)));
    }
    return std::nullopt;
}

Result<Config> readOrDefault(const ContextPtr& ctx, const config::Site& site) {
    auto stored = TRY(readConfig(ctx, site));
    return stored ? *stored : Config{};
}

Result<void> writeConfig(const ContextPtr& ctx, const config::Site& site, Config c) {
    // Normalising first means an empty auth key gets a fresh random one on its first write.
    c = TRY(normalise(std::move(c)));
    const std::string path = configPath(site);
    // The temporary file keeps the final name's extension, unlike the plugin's temporary file.
    auto st = SiteFile{site}.replace(ctx, path, encodeConfig(c), 0644, runner::TempName::SameExtension);
    if (!st) return failWrap("write site lock config", withPath("write", site, path, st.error()));
    // The old place is served as plain JSON by most servers.
    TRY(removeFile(ctx, site, legacyConfigPath(site)));
    return {};
}

Result<void> writePlugin(const ContextPtr& ctx, const config::Site& site) {
    std::string_view plugin = pluginText();
    // The plugin text comes from the embedded files, and an empty text means it is absent.
    if (plugin.empty()) return fail("install site lock mu-plugin: the plugin is missing from this build");
    const std::string path = pluginPath(site);
    // Not a ".php" temporary: WordPress loads every one in that folder.
    auto st = SiteFile{site}.replace(ctx, path, plugin, 0644);
    if (!st) return failWrap("install site lock mu-plugin", withPath("write", site, path, st.error()));
    return {};
}

}  // namespace

Json toJson(const Config& c) {
    Json j = Json::object();
    j["enabled"] = c.Enabled;
    j["password_hash"] = c.PasswordHash;
    j["password_salt"] = c.PasswordSalt;
    j["cookie_name"] = c.CookieName;
    j["cookie_ttl"] = c.CookieTTL;
    j["title"] = c.Title;
    j["message"] = c.Message;
    j["auth_key"] = c.AuthKey;
    return j;
}

Json toJson(const Status& s) {
    Json j = Json::object();
    j["installed"] = s.Installed;
    j["enabled"] = s.Enabled;
    j["configured"] = s.Configured;
    j["plugin_path"] = s.PluginPath;
    j["config_path"] = s.ConfigPath;
    if (!s.Title.empty()) j["title"] = s.Title;
    if (!s.Message.empty()) j["message"] = s.Message;
    if (s.CookieTTL != 0) j["cookie_ttl"] = s.CookieTTL;
    return j;
}

std::string encodeConfig(const Config& c) {
    std::string json = dumpJson(toJson(c), 2);
    std::string out(kGuard);
    out.reserve(out.size() + json.size() + 1);
    for (char ch : json) {
        if (ch == '<') out += "\\u003c";  // only ever inside a string
        else out += ch;
    }
    return out + "\n";
}

Result<Config> decodeConfig(std::string_view text) {
    // Text starting with "<?php" loses its first line, the guard. A guard with no line feed leaves
    // empty text, which fails to parse. Text without a guard is parsed whole.
    if (text.starts_with("<?php")) {
        size_t nl = text.find('\n');
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    auto j = decodeAll(trimSpace(text));
    if (!j) return failWrap("parse site lock config", j.error());
    if (!j->is_object()) return fail("parse site lock config: json: cannot unmarshal " + jsonTypeName(*j) +
                                     " into value of type object");
    // Absent members stay empty or zero here instead of taking Config's defaults; normalise fills
    // them in later.
    Config c{.CookieName = "", .CookieTTL = 0, .Title = "", .Message = ""};
    FieldReader r(*j, "site lock config");
    r.get("enabled", c.Enabled)
        .get("password_hash", c.PasswordHash)
        .get("password_salt", c.PasswordSalt)
        .get("cookie_name", c.CookieName)
        .get("cookie_ttl", c.CookieTTL)
        .get("title", c.Title)
        .get("message", c.Message)
        .get("auth_key", c.AuthKey);
    // FieldReader collects errors while the chain runs, so a wrong-typed member is reported only
    // here.
    if (!r.ok()) return failWrap("parse site lock config", r.status().error());
    return c;
}

Result<Config> normalise(Config c) {
    const Config defaults;
    if (c.CookieName.empty()) c.CookieName = defaults.CookieName;
    // A TTL of zero or below is replaced by the default.
    if (c.CookieTTL < 1) c.CookieTTL = defaults.CookieTTL;
    if (c.Title.empty()) c.Title = defaults.Title;
    if (c.Message.empty()) c.Message = defaults.Message;
    if (c.AuthKey.empty()) c.AuthKey = TRY(randomHex(32));
    return c;
}

Result<void> setPassword(Config& c, std::string_view password) {
    // Every call makes a new salt, so the same password gives a different hash each time.
    c.PasswordSalt = TRY(randomHex(16));
    c.PasswordHash = sha256Hex(c.PasswordSalt + std::string(password));
    return {};
}

std::string cookieValue(const Config& c, long long expiry) {
    std::string text = std::to_string(expiry);
    // The result is "<expiry>|<hex HMAC>", with the HMAC keyed by AuthKey over
    // "<expiry>|<PasswordHash>". For example, expiry 100 signs "100|" followed by the hash. A new
    // password or a new auth key therefore invalidates every earlier cookie.
    return text + "|" + toHex(hmacSha256(c.AuthKey, text + "|" + c.PasswordHash));
}

std::string pluginPath(const config::Site& site) { return sitePath(site, {"wp-content", "mu-plugins", kPluginName}); }
std::string configPath(const config::Site& site) { return sitePath(site, {"wp-content", kConfigName}); }
std::string legacyConfigPath(const config::Site& site) {
    return sitePath(site, {"wp-content", "mu-plugins", kLegacyConfigName});
}

std::string_view pluginText() {
    auto text = embedded::find(kPluginName);
    return text ? *text : std::string_view();
}

Result<Status> status(const ContextPtr& ctx, const config::Site& site) {
    Status s;
    s.PluginPath = pluginPath(site);
    s.ConfigPath = configPath(site);
    // Installed means only that the plugin file exists. If there is no configuration, the result
    // carries just that and the two paths.
    auto installed = SiteFile{site}.exists(ctx, s.PluginPath);
    if (!installed) return fail(withPath("read", site, s.PluginPath, installed.error()));
    s.Installed = *installed;
    auto stored = TRY(readConfig(ctx, site));
    if (!stored) return s;
    const Config& c = *stored;
    s.Enabled = c.Enabled;
    // A configuration counts as configured only when the hash, salt and auth key are all
    // non-empty.
    s.Configured = !c.PasswordHash.empty() && !c.PasswordSalt.empty() && !c.AuthKey.empty();
    s.Title = c.Title;
    s.Message = c.Message;
    s.CookieTTL = c.CookieTTL;
    return s;
}

Result<void> install(const ContextPtr& ctx, const config::Site& site) {
    // The plugin is rewritten on every install, replacing whatever file is there.
    TRY(writePlugin(ctx, site));
    auto have = SiteFile{site}.exists(ctx, configPath(site));
    if (!have) return fail(withPath("read", site, configPath(site), have.error()));
    // An existing configuration in the current place is left untouched.
    if (*have) return {};
    auto stored = TRY(readConfig(ctx, site));
    // A configuration still beside the plugin moves to its safe place.
    return writeConfig(ctx, site, stored ? *stored : Config{});
}

Result<void> enable(const ContextPtr& ctx, const config::Site& site, const std::string& password) {
    // A password made only of whitespace is refused, but any other password is hashed untrimmed.
    if (trimSpace(password).empty()) return fail("password is required");
    // The plugin first, so the gate reads the configuration the moment it
    // is written; a default one in between would change nothing.
    TRY(writePlugin(ctx, site));
    Config c = TRY(readOrDefault(ctx, site));
    TRY(setPassword(c, password));
    c.Enabled = true;
    return writeConfig(ctx, site, std::move(c));
}

Result<void> disable(const ContextPtr& ctx, const config::Site& site) {
    // Disabling keeps the password and auth key, so enabling again later needs a new password only
    // because enable always sets one.
    Config c = TRY(readOrDefault(ctx, site));
    c.Enabled = false;
    return writeConfig(ctx, site, std::move(c));
}

Result<void> remove(const ContextPtr& ctx, const config::Site& site) {
    // Files are removed in a fixed order, and the first failure stops the rest.
    TRY(removeFile(ctx, site, pluginPath(site)));
    TRY(removeFile(ctx, site, configPath(site)));
    return removeFile(ctx, site, legacyConfigPath(site));
}

}  // namespace sitewarden::sitelock
