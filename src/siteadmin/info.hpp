// A site's vital signs read through WP-CLI, its updates, and the two
// address operations a migration needs.
#pragma once

#include <string>
#include <vector>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "runner/runner.hpp"

namespace sitewarden::siteadmin {

using runner::Runner;

// One entry of WP-CLI's update lists.
struct UpdateItem {
    std::string Name;
    std::string From;   // "version": installed
    std::string To;     // "update_version": available
    std::string Title;
    std::string AutoUpd;
};

struct SiteInfo {
    std::string URL;
    std::string CoreVersion;
    std::string PHPVersion;
    int PluginUpdates = 0;
    int ThemeUpdates = 0;
    std::vector<UpdateItem> Plugins;
    std::vector<UpdateItem> Themes;
    int AdminUsers = 0;
    int TotalUsers = 0;
    bool UpdateAvailable = false;
    std::string CoreUpdate;
    std::string Notice;
};

struct UpdateOptions {
    bool Plugins = false;
    bool Themes = false;
    bool Core = false;
    bool Empty() const { return !Plugins && !Themes && !Core; }
};

Json toJson(const UpdateItem& item);
Json toJson(const SiteInfo& info);
// WP-CLI's JSON list; anything that is not such a list is an empty list.
std::vector<UpdateItem> parseUpdateItems(std::string_view output);

// The "home" option.
Result<std::string> SiteURL(const Runner& r, const ContextPtr& ctx, const config::Site& site);
// Every occurrence of `from` in the database becomes `to`, home and siteurl included.
Status ReplaceURL(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& from,
                  const std::string& to);
// Never fails: what cannot be read stays empty.
SiteInfo Info(const Runner& r, const ContextPtr& ctx, const config::Site& site);
// Plugins, themes, then core; stops at the first failure.
Status Update(const Runner& r, const ContextPtr& ctx, const config::Site& site, const UpdateOptions& options);

}  // namespace sitewarden::siteadmin
