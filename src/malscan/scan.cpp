/*
 * Runs one site's whole security scan under a single deadline. The file tree scan comes first,
 * then the core and plugin checksum checks, the database check and the comparison with the last
 * backup, each adding its findings to one list. Only the tree scan's failure ends the scan; a
 * later check that fails leaves a line in Skipped instead. The merged list is then deduplicated,
 * sorted and summarised, and the rounded elapsed time is stored as text.
 */
#include "malscan/scan.hpp"

#include "malscan/baseline.hpp"
#include "malscan/checksums.hpp"
#include "malscan/database.hpp"
#include "malscan/tree.hpp"

namespace sitewarden::malscan {

namespace {

void append(std::vector<Finding>& to, std::vector<Finding> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

Result<Report> scan(const runner::Runner& r, const ContextPtr& parent, const config::Site& site, int recentDays,
                    std::int64_t maxBytes) {
    // The Release guard cancels the deadline's context on every return path, including the early
    // return that TRY makes when the tree scan fails.
    ContextPtr ctx = Context::withTimeout(parent, kScanDeadline);
    struct Release {
        ContextPtr ctx;
        ~Release() { ctx->cancel(); }
    } release{ctx};

    const auto started = std::chrono::steady_clock::now();
    Report report;
    report.StartedAt = Time::now();
    report.Site = site.Name;

    r.status("Scanning the site's files");
    TreeResult tree = TRY(runTreeScan(ctx, recentDays, maxBytes, site));
    // Only the tree scan's findings pass through the own-redirect filter; findings from the later
    // checks are appended unfiltered.
    std::vector<Finding> findings = filterOwnRedirects(std::move(tree.Findings), site.URL);
    report.FilesRead = tree.FilesRead;
    report.PHPFiles = tree.PHPFiles;
    r.done("Read " + std::to_string(tree.FilesRead) + " files");

    r.status("Checking core files against their checksums");
    if (auto core = verifyCore(ctx, site)) {
        report.CoreVerified = true;
        append(findings, std::move(*core));
    } else {
        report.Skipped.push_back("Core file check: " + core.error().text());
    }
    r.status("Checking plugin files against their checksums");
    if (auto plugins = verifyPlugins(ctx, site)) {
        report.PluginsVerified = true;
        append(findings, std::move(*plugins));
    } else {
        report.Skipped.push_back("Plugin file check: " + plugins.error().text());
    }
    r.status("Checking the database");
    if (auto db = scanDatabase(ctx, site)) {
        report.DatabaseChecked = true;
        append(findings, std::move(*db));
    } else {
        report.Skipped.push_back("Database check: " + db.error().text());
    }
    r.status("Comparing with the last backup");
    // A successful comparison with an empty label means there is no backup to compare with.
    // Baseline then stays empty, so toJson leaves it out.
    if (auto base = scanBaseline(ctx, site); !base) {
        report.Skipped.push_back("Comparison with last backup: " + base.error().text());
    } else if (base->Label.empty()) {
        report.Skipped.push_back(
            "Comparison with last backup: this site has no file backup yet, so there is nothing to compare against");
    } else {
        report.Baseline = base->Label;
        append(findings, std::move(base->Findings));
    }

    // Deduplication runs before sorting, so the finding that survives for a kind and path is
    // decided by arrival order and severity, not by sort position.
    report.Findings = deduplicate(std::move(findings));
    sortFindings(report.Findings);
    summarise(report);
    auto elapsed = std::chrono::steady_clock::now() - started;
    // Rounded to the nearest tenth of a second.
    auto tenths = (std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() + 50) / 100;
    // Example: 1,249 ms gives (1,249+50)/100 = 12 tenths, shown as "1.2s"; 1,250 ms gives 13
    // tenths, shown as "1.3s".
    report.Duration = durationText(std::chrono::milliseconds(tenths * 100));
    r.done(report.Verdict);
    return report;
}

}  // namespace sitewarden::malscan
