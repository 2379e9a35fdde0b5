// Database cleanup: counting and removing revisions, trash, auto-drafts,
// spam and expired transients, and optimising the tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "maintain/runner.hpp"

namespace sitewarden::maintain {

// One kind of clutter with its current count.
struct CleanupItem {
    std::string Key;
    std::string Label;
    std::string Detail;
    std::int64_t Count = 0;
    bool Safe = false;  // removing it loses nothing anyone needs
};
Json toJson(const CleanupItem& item);

struct CleanupResult {
    std::string Snapshot;
    std::map<std::string, std::int64_t> Removed;  // requested key to the number removed
    std::map<std::string, std::string> Failed;    // key to the first line of its error
    bool Optimized = false;
};
Json toJson(const CleanupResult& r);

// The words of a WP-CLI listing, one identifier each.
Result<std::vector<std::string>> idsOf(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                       const std::vector<std::string>& listArgs);

// Every kind that could be counted, in the fixed order.
Result<std::vector<CleanupItem>> PreviewCleanup(const Runner& r, const ContextPtr& ctx, const config::Site& site);
// Counts, takes a database snapshot, then removes the requested kinds; a
// kind that fails is listed in Failed and the others still run.
Result<CleanupResult> Cleanup(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                              const std::vector<std::string>& keys, bool optimize);

// At most this many identifiers go to one delete call.
inline constexpr size_t kCleanupBatch = 200;

}  // namespace sitewarden::maintain
