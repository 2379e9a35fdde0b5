// Database checks: the site address options, options and posts holding
// markup or code, active plugin paths and administrator accounts, read
// through WP-CLI without changing anything.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "malscan/report.hpp"

namespace sitewarden::malscan {

Result<std::vector<Finding>> scanDatabase(const ContextPtr& ctx, const config::Site& site);

// Rows of "wp db query SQL" by column name.
Result<std::vector<std::map<std::string, std::string>>> queryRows(const ContextPtr& ctx, const config::Site& site,
                                                                  const std::string& sql);
std::vector<std::map<std::string, std::string>> parseBatchRows(std::string_view out);
// WP-CLI ARGS --format=json, its JSON array.
Result<Json> wpJSON(const ContextPtr& ctx, const std::vector<std::string>& args, const config::Site& site);
// The site's name for `table` ("wp_" + table when the prefix is unknown).
std::string prefixed(const ContextPtr& ctx, std::string_view table, const config::Site& site);

Result<std::vector<Finding>> checkOptions(const ContextPtr& ctx, std::string_view ownHost, const config::Site& site);
Result<std::vector<Finding>> checkPosts(const ContextPtr& ctx, std::string_view ownHost, const config::Site& site);
Result<std::vector<Finding>> checkUsers(const ContextPtr& ctx, const config::Site& site);

// The verdict on one stored text: severity, kind left empty, title, detail, evidence.
std::optional<Finding> judgeMarkup(std::string_view text, std::string_view ownHost);
bool knownEmbed(std::string_view host);
std::string trimEvidence(std::string_view text);
// Why an administrator account looks manufactured; empty when it does not.
std::vector<std::string> adminReasons(std::string_view login, std::string_view email);

}  // namespace sitewarden::malscan
