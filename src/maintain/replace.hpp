// Search and replace through a site's database with WP-CLI, which also
// rewrites serialised PHP values; a dry run only counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "maintain/runner.hpp"

namespace sitewarden::maintain {

// One column with at least one replacement.
struct ReplaceTable {
    std::string Table;
    std::string Column;
    std::int64_t Replacements = 0;
};

struct ReplaceRequest {
    std::string Search;
    std::string Replace;
    bool DryRun = false;
    bool AllTables = false;  // otherwise WP-CLI keeps to the site's own tables
};

struct ReplaceResult {
    std::string Snapshot;
    bool DryRun = false;
    std::int64_t Total = 0;
    std::vector<ReplaceTable> Tables;  // in WP-CLI's order
};
Json toJson(const ReplaceResult& r);

// Refuses an empty search, a search equal to its replacement and an
// address replaced by nothing; a real run takes a database snapshot first.
Result<ReplaceResult> Replace(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                              const ReplaceRequest& req);

// The columns of WP-CLI's tab-separated report and their total.
std::pair<std::vector<ReplaceTable>, std::int64_t> parseReplaceReport(std::string_view output);

// The WP-CLI arguments of one run.
std::vector<std::string> replaceArgs(const ReplaceRequest& req);

}  // namespace sitewarden::maintain
