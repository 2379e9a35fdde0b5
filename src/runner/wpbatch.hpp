// Several WP-CLI reads of one site at the same time, each with the
// fatal-error recovery of Runner::wpRead and its own result.
#pragma once

#include <string>
#include <vector>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "runner/runner.hpp"

namespace sitewarden::runner {

// The results in the order of `reads`. A remote site gets all of them in one
// ssh session (one login and one shell start however many reads; a retry
// around a fatal error is a second session), so they cost about what one
// read does. Other sites run them as separate commands side by side. The
// runner's writers may be called from several threads.
std::vector<Result<WPRead>> wpReadAll(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                      const std::vector<std::vector<std::string>>& reads);

// The shell line that runs `reads` side by side in the site's folder and
// then prints, for each in order, "STATUS OUTBYTES ERRBYTES\n", its
// standard output and its standard error.
std::string batchLine(const config::Site& site, const std::vector<std::vector<std::string>>& reads);
// The results framed by batchLine; a failure when the framing is broken.
Result<std::vector<Outcome>> parseBatch(std::string_view framed, size_t count);

}  // namespace sitewarden::runner
