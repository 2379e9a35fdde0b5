// Plugins and themes: listing them and applying one action to several.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "maintain/runner.hpp"

namespace sitewarden::maintain {

// One plugin or theme as WP-CLI reports it.
struct Extension {
    std::string Name;  // slug (folder name)
    std::string Title;
    std::string Status;
    std::string Version;
    std::string Update;
    std::string UpdateVersion;
    std::string Kind;  // "plugin" or "theme", set by us
    std::string AutoUpdate;
};
Json toJson(const Extension& e);

struct ExtensionRequest {
    std::string Kind;
    std::vector<std::string> Names;
    std::string Action;  // "activate", "deactivate", "delete" or "update"
    bool Snapshot = false;
};

struct ExtensionResult {
    std::string Snapshot;                        // set folder, empty without one
    std::vector<std::string> Done;               // in request order
    std::map<std::string, std::string> Failed;   // name to the first line of its error
};
Json toJson(const ExtensionResult& r);

// Plugins in WP-CLI's order, then themes.
Result<std::vector<Extension>> ListExtensions(const Runner& r, const ContextPtr& ctx, const config::Site& site);
// Validates the whole request before anything changes; one name failing
// does not stop the others and is not an error.
Result<ExtensionResult> ApplyExtensions(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                        const ExtensionRequest& req);

Result<std::string> activeTheme(const Runner& r, const ContextPtr& ctx, const config::Site& site);
// 1 to 128 ASCII letters, digits, '.', '_' and '-', not starting with '-' or '.'.
bool safeSlug(std::string_view text);
Result<std::vector<Extension>> parseExtensions(std::string_view output, std::string_view kind);

// "Activated" and so on; the action itself when it is none of the four.
std::string pastTense(std::string_view action);

}  // namespace sitewarden::maintain
