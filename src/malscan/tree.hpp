// The file tree scan: the PHP program walks the site on its own machine and
// reports findings; redirects to the site's own address are dropped after.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "malscan/report.hpp"

namespace sitewarden::malscan {

struct TreeResult {
    std::vector<Finding> Findings;
    int FilesRead = 0;
    int PHPFiles = 0;
};

// recentDays below 1 is 7, maxBytes below 1 is 2 MiB.
Result<TreeResult> runTreeScan(const ContextPtr& ctx, int recentDays, std::int64_t maxBytes,
                               const config::Site& site);
// Decodes the program's standard output.
Result<TreeResult> parseTreeOutput(std::string_view out);

// "https://www.Example.com:8080/x" gives "example.com"; may be empty.
std::string ownHost(std::string_view url);
// Whether a redirect rule sends visitors to `host` (or to the request's own host).
bool redirectTargetsHost(std::string_view evidence, std::string_view host);
std::vector<Finding> filterOwnRedirects(std::vector<Finding> findings, std::string_view siteURL);

}  // namespace sitewarden::malscan
