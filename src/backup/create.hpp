// Backup creation: the set folder, the archive of the files, the table
// prefix, the database export and the manifest.
#pragma once

#include <string>
#include <vector>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "runner/runner.hpp"

namespace sitewarden::backup {

using runner::Runner;

// Gives the new set folder; the folder is removed when the archive, the
// table prefix or the export fails.
Result<std::string> Create(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                           const std::string& scope, const std::string& backupDir);
// tar of `source` (relative to the site's root) into a new 0600 file.
Status archive(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& source,
               const std::string& destination, const std::vector<std::string>& patterns);
Result<std::string> readWPConfig(const ContextPtr& ctx, const config::Site& site);
// The literal $table_prefix of wp-config.php, else WP-CLI's answer.
Result<std::string> readTablePrefix(const Runner& r, const ContextPtr& ctx, const config::Site& site);
Result<std::string> askTablePrefix(const Runner& r, const ContextPtr& ctx, const config::Site& site);

}  // namespace sitewarden::backup
