/*
 * Runs WP-CLI's search-replace over a site's database and reads back which columns changed.
 * Replace refuses unsafe requests and takes a database snapshot unless the run is a dry run. It
 * builds the arguments with replaceArgs and turns the tab-separated report into per-column counts
 * with parseReplaceReport.
 */
#include "maintain/replace.hpp"

#include <charconv>
#include <optional>

#include "core/quote.hpp"

namespace sitewarden::maintain {

namespace {

// Accepts one optional leading plus and nothing else around the digits: "+12" gives 12, while
// "12a", "" and values beyond the 64-bit range give no value.
std::optional<std::int64_t> parseInteger(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

Json toJson(const ReplaceResult& r) {
    Json j = Json::object();
    if (!r.Snapshot.empty()) j["snapshot"] = r.Snapshot;
    j["dry_run"] = r.DryRun;
    j["total"] = r.Total;
    // When no column changed, tables is written as null, not as an empty array.
    if (r.Tables.empty()) {
        j["tables"] = nullptr;
    } else {
        Json tables = Json::array();
        for (const auto& t : r.Tables) {
            Json row = Json::object();
            row["table"] = t.Table;
            row["column"] = t.Column;
            row["replacements"] = t.Replacements;
            tables.push_back(std::move(row));
        }
        j["tables"] = std::move(tables);
    }
    return j;
}

std::pair<std::vector<ReplaceTable>, std::int64_t> parseReplaceReport(std::string_view output) {
    std::vector<ReplaceTable> tables;
    std::int64_t total = 0;
    for (std::string line : split(output, '\n')) {
        // Handles CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (trimSpace(line).empty()) continue;
        std::vector<std::string> fields = split(line, '\t');
        // Lines with fewer than three tab-separated fields are not report rows.
        if (fields.size() < 3) continue;
        std::string table = trimSpace(fields[0]);
        // Skips the header row, whatever its case.
        if (toLower(table) == "table") continue;
        auto n = parseInteger(trimSpace(fields[2]));
        // Rows whose count is zero or not an integer are dropped, so Tables holds only changed
        // columns; "wp_posts\tpost_content\t3" adds one column and 3 to the total.
        if (!n || *n == 0) continue;
        tables.push_back(ReplaceTable{.Table = table, .Column = trimSpace(fields[1]), .Replacements = *n});
        total += *n;
    }
    return {std::move(tables), total};
}

std::vector<std::string> replaceArgs(const ReplaceRequest& req) {
    std::vector<std::string> args = {"search-replace"};
    // Example: searching for "-old" to replace with "new" sends --old=-old and --new=new instead
    // of two bare arguments.
    if (startsWith(req.Search, "-") || startsWith(req.Replace, "-")) {
        // WP-CLI would read such a text as an option; as the value of
        // --old and --new it stays text (a WP-CLI without them refuses both).
        args.push_back("--old=" + req.Search);
        args.push_back("--new=" + req.Replace);
    } else {
        args.push_back(req.Search);
        args.push_back(req.Replace);
    }
    // Always sent; --dry-run and --all-tables are added only when the request asks for them.
    args.insert(args.end(), {"--precise", "--report-changed-only"});
    if (req.DryRun) args.push_back("--dry-run");
    if (req.AllTables) args.push_back("--all-tables");
    return args;
}

Result<ReplaceResult> Replace(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                              const ReplaceRequest& req) {
    if (trimSpace(req.Search).empty()) return fail("fill in what to search for");
    if (req.Replace == req.Search) return fail("search and replace are the same, so there is nothing to do");
    // An empty replacement is refused only when the search looks like an address, containing "://"
    // or a dot; other texts may be replaced with nothing.
    if (trimSpace(req.Replace).empty() &&
        (req.Search.find("://") != std::string::npos || req.Search.find('.') != std::string::npos))
        return fail("replacing an address with nothing would break every link on the site; use a full replacement");

    ReplaceResult result;
    result.DryRun = req.DryRun;
    // A dry run changes nothing, so it takes no snapshot.
    if (!req.DryRun) result.Snapshot = TRY(Snapshot(r, ctx, site, "database", "search and replace"));

    r.line((req.DryRun ? "Previewing replace of " : "Replacing ") + quote(req.Search) + " with " +
           quote(req.Replace) + "…");
    auto out = r.RunWP(ctx, replaceArgs(req), site);
    if (!out) {
        Error e = std::move(out).error();
        // When WP-CLI lacks --old, the error gets a message naming the cause, with the original
        // error kept inside it.
        if (e.text().find("unknown --old parameter") != std::string::npos)
            e = Error::wrap("this site's WP-CLI is too old to take a text that begins with \"-\"", std::move(e));
        return failWrap("search-replace", std::move(e));
    }
    auto [tables, total] = parseReplaceReport(*out);
    result.Tables = std::move(tables);
    result.Total = total;
    r.line((req.DryRun ? "Would make " : "Made ") + std::to_string(total) + " replacements across " +
           std::to_string(result.Tables.size()) + " columns.");
    return result;
}

}  // namespace sitewarden::maintain
