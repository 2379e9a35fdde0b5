// Database export and import. The password never reaches a command line.
#pragma once

#include <string>

#include "config/site.hpp"
#include "core/command.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "runner/dbconfig.hpp"
#include "runner/runner.hpp"

namespace sitewarden::backup {

using runner::Runner;

// Export into a new 0600 file: WP-CLI first, then the secure dump fallback.
Status database(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& destination);
Status databaseWithWPCLI(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                         const std::string& destination);
Status databaseWithNativeDump(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                              const std::string& destination);
Result<runner::DatabaseCredentials> databaseCredentials(const Runner& r, const ContextPtr& ctx,
                                                        const config::Site& site);
// The command's standard output, gzip-compressed, into a new 0600 file.
Status writeGzipCommand(const Runner& r, const ContextPtr& ctx, Command command, const std::string& destination);

// Import: WP-CLI first, then the PHP import program with the mysql client;
// the dump is decompressed here.
Status restoreDatabase(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& dump);
Status restoreDatabaseWithWPCLI(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                const std::string& dump);
Status restoreDatabaseWithNativeImport(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                       const std::string& dump);
// The dump, decompressed, as the command's standard input. A dump that is
// not gzip data fails before the command starts.
Status readGzipCommand(const Runner& r, const ContextPtr& ctx, Command command, const std::string& dump,
                       const std::string& label);

}  // namespace sitewarden::backup
