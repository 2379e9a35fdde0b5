// The security scan: reads one site, changes nothing, and reports.
#pragma once

#include <cstdint>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "malscan/report.hpp"
#include "runner/runner.hpp"

namespace sitewarden::malscan {

// The whole scan's deadline.
inline constexpr std::chrono::seconds kScanDeadline{240};

// Runs every check in turn. Only a failed file tree scan fails the scan;
// the other checks record why they could not run under Skipped.
// recentDays and maxBytes below 1 take their defaults (7 days, 2 MiB).
Result<Report> scan(const runner::Runner& r, const ContextPtr& ctx, const config::Site& site, int recentDays = 0,
                    std::int64_t maxBytes = 0);

}  // namespace sitewarden::malscan
