// Backup creation: the set folder, the archive of the files, the table
// prefix, the database export and the manifest.
#pragma once

#include <string>
#include <vector>

#include "backup/format.hpp"
#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "runner/runner.hpp"

namespace sitewarden::backup {

using runner::Runner;

// Locked inside a set folder for the whole of its creation, so that a
// folder left by a killed backup can be told from one still being made.
inline constexpr const char* kCreatingLockName = ".vantor-creating.lock";

// Gives the new set folder; the folder is removed when the archive, the
// table prefix or the export fails.
Result<std::string> Create(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                           const std::string& scope, const std::string& backupDir);
// tar of `source` (relative to the site's root) into a new 0600 file; gives
// its manifest entry, the digest taken as the bytes were written.
Result<File> archive(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& source,
               const std::string& destination, const std::vector<std::string>& patterns);
// Removes the set folders in `backupDir` whose backup died before its
// manifest was written (their mark is not locked by anyone); gives how many.
int removeAbandonedSets(const std::string& backupDir);

Result<std::string> readWPConfig(const ContextPtr& ctx, const config::Site& site);
// The literal $table_prefix of wp-config.php, else WP-CLI's answer.
Result<std::string> readTablePrefix(const Runner& r, const ContextPtr& ctx, const config::Site& site);
Result<std::string> askTablePrefix(const Runner& r, const ContextPtr& ctx, const config::Site& site);

}  // namespace sitewarden::backup
