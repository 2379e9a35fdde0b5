// The site lock: a must-use plugin that puts a site's public pages behind
// one shared password, and the configuration it reads on every request.
// Both are plain files on the site, written locally or over ssh.
//
// The configuration holds the password hash, its salt and the cookie key,
// so it is kept where no web server shows it: "wp-content" under the root,
// as a PHP file whose first line ends the request when a visitor asks for
// it, followed by the JSON. One left beside the plugin by an older version
// is still read, and removed once the configuration is written again.
#pragma once

#include <string>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace sitewarden::sitelock {

struct Config {
    bool Enabled = false;
    std::string PasswordHash;
    std::string PasswordSalt;
    std::string CookieName = "vantor_site_lock";
    int CookieTTL = 86400;
    std::string Title = "Site locked";
    std::string Message = "Enter the password to continue.";
    std::string AuthKey;
};

struct Status {
    bool Installed = false;
    bool Enabled = false;
    bool Configured = false;
    std::string PluginPath;
    std::string ConfigPath;
    std::string Title;
    std::string Message;
    int CookieTTL = 0;
};

Json toJson(const Config& c);
Json toJson(const Status& s);

// The file texts: the guard line, then the indented JSON with every "<"
// escaped, so no PHP tag can appear after the guard.
std::string encodeConfig(const Config& c);
// Reads both the guarded form and plain JSON.
Result<Config> decodeConfig(std::string_view text);

// Defaults filled in; an empty auth key gets a new random one.
Result<Config> normalise(Config c);
// A new salt, and the hash of the salt text followed by `password`.
Result<void> setPassword(Config& c, std::string_view password);
// The cookie value the plugin accepts until `expiry` (Unix seconds).
std::string cookieValue(const Config& c, long long expiry);

std::string pluginPath(const config::Site& site);
std::string configPath(const config::Site& site);
// Where an older version kept the configuration, beside the plugin.
std::string legacyConfigPath(const config::Site& site);
// The plugin's text, written unchanged.
std::string_view pluginText();

Result<Status> status(const ContextPtr& ctx, const config::Site& site);
// Writes the plugin; writes a default configuration when there is none.
Result<void> install(const ContextPtr& ctx, const config::Site& site);
// Installs, sets the password and switches the gate on.
Result<void> enable(const ContextPtr& ctx, const config::Site& site, const std::string& password);
// Switches the gate off; the plugin file is not needed.
Result<void> disable(const ContextPtr& ctx, const config::Site& site);
// Deletes the plugin and the configuration; missing files are no error.
Result<void> remove(const ContextPtr& ctx, const config::Site& site);

}  // namespace sitewarden::sitelock
