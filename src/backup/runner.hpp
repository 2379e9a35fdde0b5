// Runner: the value every site operation runs through and reports to.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/dbconfig.hpp"
#include "config/site.hpp"
#include "core/command.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace sitewarden::backup {

// A text writer. An empty function stands for an absent writer.
using Writer = std::function<void(std::string_view)>;

// The in-memory log of one operation. Thread-safe: `mu_` guards `text_`.
class LogBuffer {
public:
    void write(std::string_view s);
    std::string text() const;
    // A writer appending to this buffer; it keeps the buffer alive.
    static Writer writer(const std::shared_ptr<LogBuffer>& buffer);

private:
    mutable std::mutex mu_;
    std::string text_;
};

// What one read with fatal-error recovery gives.
struct WPRead {
    std::string output;
    // Empty when the first attempt succeeded; otherwise says the answer was
    // read with plugins and themes disabled, and why.
    std::string notice;
};

// Passed by copy to every site operation; it carries output destinations
// only. Its writers are used by one operation at a time.
struct Runner {
    Writer Out;   // step lines, progress, warnings, non-data command output
    Writer Err;   // error stream of the streaming commands while they run
    std::vector<std::string> Excludes;  // added after the site's own when archiving

    // Out and Err both append to `log`, Excludes empty: what every caller
    // that changes a site uses.
    static Runner logTo(const std::shared_ptr<LogBuffer>& log);

    // "→ message...\n" and "✓ message\n" on Out; nothing when Out is absent.
    void status(std::string_view message) const;
    void done(std::string_view message) const;

    // Runs one WP-CLI command (arguments without the program name) on the
    // site and gives its standard output untouched. A failure carries the
    // process failure and WP-CLI's cleaned error text; warnings of a
    // successful command become a status line.
    Result<std::string> wpOutput(const ContextPtr& ctx, const config::Site& site,
                                 const std::vector<std::string>& args) const;
    // wpOutput, for other modules.
    Result<std::string> WPOutput(const ContextPtr& ctx, const config::Site& site,
                                 const std::vector<std::string>& args) const;
    // For commands that only read: when the first attempt fails with a PHP
    // fatal error, asks once more with plugins and themes skipped.
    Result<WPRead> wpRead(const ContextPtr& ctx, const config::Site& site,
                          const std::vector<std::string>& args) const;
    // Puts a command's own report into the log, trimmed, with a newline.
    void writeCommandOutput(std::string_view output) const;
    // A command's standard output or error going to Out or Err while it runs.
    Output outStream() const;
    Output errStream() const;

    // Database export (database.cpp). The destination is created new (0600);
    // the password never reaches a command line.
    Status database(const ContextPtr& ctx, const config::Site& site, const std::string& destination) const;
    Status databaseWithWPCLI(const ContextPtr& ctx, const config::Site& site, const std::string& destination) const;
    Status databaseWithNativeDump(const ContextPtr& ctx, const config::Site& site,
                                  const std::string& destination) const;
    Result<DatabaseCredentials> databaseCredentials(const ContextPtr& ctx, const config::Site& site) const;
    // The command's standard output, gzip-compressed, into a new 0600 file.
    Status writeGzipCommand(const ContextPtr& ctx, Command command, const std::string& destination) const;

    // Database import (database.cpp): WP-CLI first, then the PHP import
    // program with the mysql client; the dump is decompressed here.
    Status restoreDatabase(const ContextPtr& ctx, const config::Site& site, const std::string& dump) const;
    Status restoreDatabaseWithWPCLI(const ContextPtr& ctx, const config::Site& site, const std::string& dump) const;
    Status restoreDatabaseWithNativeImport(const ContextPtr& ctx, const config::Site& site,
                                           const std::string& dump) const;
    // The dump, decompressed, as the command's standard input. A dump that is
    // not gzip data fails before the command starts.
    Status readGzipCommand(const ContextPtr& ctx, Command command, const std::string& dump,
                           const std::string& label) const;

    // Backup creation (create.cpp). Gives the new set folder; the folder is
    // removed when the archive, the table prefix or the export fails.
    Result<std::string> Create(const ContextPtr& ctx, const config::Site& site, const std::string& scope,
                               const std::string& backupDir) const;
    // tar of `source` (relative to the site's root) into a new 0600 file.
    Status archive(const ContextPtr& ctx, const config::Site& site, const std::string& source,
                   const std::string& destination, const std::vector<std::string>& patterns) const;
    Result<std::string> readWPConfig(const ContextPtr& ctx, const config::Site& site) const;
    // The literal $table_prefix of wp-config.php, else WP-CLI's answer.
    Result<std::string> readTablePrefix(const ContextPtr& ctx, const config::Site& site) const;
    Result<std::string> askTablePrefix(const ContextPtr& ctx, const config::Site& site) const;

    // Restore (restore.cpp). `scope` empty means the set's own scope. The
    // set is verified before anything on the site changes; a failure after
    // that leaves what was already restored.
    // Onto the site the set was made from; its wp-config.php comes from the set.
    Status Restore(const ContextPtr& ctx, const config::Site& site, const std::string& setDir,
                   const std::string& scope) const;
    // Onto another site (migration): the target keeps its own wp-config.php,
    // with its $table_prefix changed to the set's.
    Status RestoreTo(const ContextPtr& ctx, const config::Site& site, const std::string& setDir,
                     const std::string& scope) const;
    Status restore(const ContextPtr& ctx, const config::Site& site, const std::string& setDir, std::string scope,
                   bool requireSameSite, bool preserveTargetConfig) const;
    // Extracts a tar.gz into the site's root; the root is not emptied first.
    Status restoreArchive(const ContextPtr& ctx, const config::Site& site, const std::string& archive) const;
    Status writeWPConfig(const ContextPtr& ctx, const config::Site& site, const std::string& bytes) const;
};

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
