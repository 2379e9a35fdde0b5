/*
 * Restores a verified backup set onto a site, either onto the site it came from or onto another
 * one while keeping the target's wp-config.php. restore() reads the manifest, decides the scope,
 * and verifies checksums before changing anything. It then saves the target config if needed,
 * extracts the archive, writes the saved config back, imports the database, and finally rewrites
 * $table_prefix in the saved config to the set's value. The steps run in that order, and the first
 * failing step stops the rest.
 */
#include "backup/archive_rules.hpp"
#include "backup/format.hpp"
#include "runner/progress.hpp"
#include "backup/create.hpp"
#include "backup/database.hpp"
#include "backup/restore.hpp"
#include "runner/runner.hpp"
#include "runner/sitefiles.hpp"
#include "runner/transport.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden::backup {

using namespace runner;

// Only an exact match or "full" serving "database" passes; a "content-db" set cannot serve
// "content" or "database" alone.
bool manifestHasScope(std::string_view have, std::string_view want) {
    // A "full" archive holds the whole folder, not "wp-content", so it can
    // only stand in for its own scope and for its dump.
    return have == want || (have == "full" && want == "database");
}

// Backslashes are always doubled; the quote character is escaped only when it is ' or ". For
// example, a'b with quote ' gives a\'b.
std::string escapePHPString(std::string_view value, char quote) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == quote && (quote == '"' || quote == '\'')) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

Result<PrefixUpdate> updateWPConfigTablePrefix(std::string_view config, std::string_view prefix) {
    std::string want = trimSpace(prefix);
    if (want.empty()) return fail("table_prefix is empty");
    auto match = findTablePrefix(config);
    if (!match) return fail("target wp-config.php does not define $table_prefix");
    // The match is compared with the trimmed prefix; an unchanged result returns the text as it
    // came in.
    if (match->value == want) return PrefixUpdate{std::string(config), false};

    // The new value uses the quote the match opened with, or a single quote when the match had
    // none.
    const char quote = match->open.empty() ? '\'' : match->open[0];
    std::string out;
    out.reserve(config.size() + want.size());
    // The text is rebuilt around the matched span, from offset to offset plus length, keeping the
    // parts before and after the value.
    out.append(config.substr(0, match->offset));
    out += match->before;
    out += match->open;
    out += escapePHPString(want, quote);
    out += match->close;
    out += match->after;
    out.append(config.substr(match->offset + match->length));
    return PrefixUpdate{std::move(out), true};
}

Status Restore(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& setDir,
                       const std::string& scope) {
    // Same site required; the set's wp-config.php is not preserved.
    return restore(r, ctx, site, setDir, scope, true, false);
}

Status RestoreTo(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& setDir,
                         const std::string& scope) {
    // Any site accepted; the target's wp-config.php is preserved.
    return restore(r, ctx, site, setDir, scope, false, true);
}

Status restore(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& setDir, std::string scope,
                       bool requireSameSite, bool preserveTargetConfig) {
    Manifest m = TRY(ReadManifest(setDir));
    if (requireSameSite && m.site != site.Name)
        return fail("backup was created for site " + quote(m.site) + ", not " + quote(site.Name));
    // An empty scope means the set's own. Either way the scope is normalised before the scope
    // check.
    if (scope.empty()) scope = m.scope;
    scope = TRY(ParseScope(scope));
    if (!manifestHasScope(m.scope, scope))
        return fail("backup scope " + quote(m.scope) + " cannot restore requested scope " + quote(scope));

    // Nothing on the site changes before every archive used is verified.
    r.status("Verifying backup manifest and checksums");
    TRY(verifyManifestFiles(setDir, scope, m));
    r.done("Backup files verified");

    // Only a "full" archive contains wp-config.php, so only then is the target's copy at risk of
    // being overwritten.
    const bool preserveConfig = preserveTargetConfig && scope == "full";
    const bool syncPrefix = preserveTargetConfig && scopeIncludesDatabase(scope) && !trimSpace(m.tablePrefix).empty();
    std::string preserved;
    if (preserveConfig || syncPrefix) {
        r.status("Preserving target wp-config.php before file restore");
        // Read before extraction; the same text is later the base for the prefix rewrite, so the
        // rewrite starts from the target's own config.
        preserved = TRY(readWPConfig(ctx, site));
        r.done("Target wp-config.php preserved");
    }

    if (scopeIncludesFiles(scope)) {
        const std::string name = archiveNameForScope(scope);
        r.status("Restoring files from " + name);
        TRY(restoreArchive(r, ctx, site, joinPath(setDir, name)));
        r.done("Files restored");
        if (preserveConfig) {
            r.status("Restoring target wp-config.php before database import");
            // Written back right after extraction, so the set's wp-config.php from the archive
            // does not stay in place.
            TRY(writeWPConfig(ctx, site, preserved));
            r.done("Target wp-config.php restored");
        }
    }

    if (scopeIncludesDatabase(scope)) {
        r.status("Restoring database");
        TRY(restoreDatabase(r, ctx, site, joinPath(setDir, kDatabaseName)));
        r.done("Database restored");
        // Applied after the import so the config names the prefix of the tables just imported.
        // This is skipped when the manifest recorded no prefix.
        if (syncPrefix) {
            r.status("Syncing target table_prefix to " + quote(m.tablePrefix));
            PrefixUpdate update = TRY(updateWPConfigTablePrefix(preserved, m.tablePrefix));
            if (update.changed) {
                TRY(writeWPConfig(ctx, site, update.config));
                r.done("Target table_prefix updated");
            } else {
                r.done("Target table_prefix already matches");
            }
        }
    }
    return {};
}

Status restoreArchive(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& archive) {
    FileReader file = TRY(FileReader::open(archive));
    Command cmd;
    if (site.Remote()) {
        cmd = remoteCommand(site, "tar -C " + shellQuote(site.Root) + " -xzf -");
    } else {
        // Locally the root is created first, since tar -C fails on a missing folder; the remote
        // form assumes it exists.
        TRY(mkdirAll(site.Root, 0755));
        cmd.args = {"tar", "-C", site.Root, "-xzf", "-"};
    }
    auto progress =
        std::make_shared<ProgressReader>([file]() mutable { return file.read(); }, r.Out, "archief-restore");
    // The archive is streamed unchanged; tar decompresses it itself with -z.
    cmd.stdinFrom = Input::from([progress] { return progress->read(); });
    cmd.stdoutTo = r.outStream();
    cmd.stderrTo = r.errStream();
    Outcome res = cmd.run(ctx);
    if (!res.ok()) return failWrap("restore files", std::move(res.status).error());
    return {};
}

Status writeWPConfig(const ContextPtr& ctx, const config::Site& site, const std::string& bytes) {
    // Replaced whole, keeping the owner and mode a web server may depend on.
    auto st = SiteFile{site, SSHList::Strict}.replace(ctx, sitePath(site, {"wp-config.php"}), bytes, 0600,
                                                      TempName::SameExtension);
    if (!st) return failWrap("restore target wp-config.php", st.error());
    return {};
}

}  // namespace sitewarden::backup
