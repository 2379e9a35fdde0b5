// Restore of a verified set onto a site. `scope` empty means the set's own
// scope. The set is verified before anything on the site changes; a failure
// after that leaves what was already restored.
#pragma once

#include <string>
#include <string_view>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "runner/runner.hpp"

namespace sitewarden::backup {

using runner::Runner;

// Onto the site the set was made from; its wp-config.php comes from the set.
Status Restore(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& setDir,
               const std::string& scope);
// Onto another site (migration): the target keeps its own wp-config.php,
// with its $table_prefix changed to the set's.
Status RestoreTo(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& setDir,
                 const std::string& scope);
Status restore(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& setDir,
               std::string scope, bool requireSameSite, bool preserveTargetConfig);
// Extracts a tar.gz into the site's root; the root is not emptied first.
Status restoreArchive(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& archive);
Status writeWPConfig(const ContextPtr& ctx, const config::Site& site, const std::string& bytes);

// Whether a set of scope `have` can serve a restore of scope `want`.
bool manifestHasScope(std::string_view have, std::string_view want);

// The configuration with the value of its first $table_prefix assignment
// replaced by `prefix`; `changed` is false when it already was that.
struct PrefixUpdate {
    std::string config;
    bool changed = false;
};
Result<PrefixUpdate> updateWPConfigTablePrefix(std::string_view config, std::string_view prefix);
// `value` escaped for a PHP string literal opened with `quote`.
std::string escapePHPString(std::string_view value, char quote);

}  // namespace sitewarden::backup
