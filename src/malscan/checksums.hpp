// Checksum verification of core and plugins: WP-CLI compares the files with
// the published checksums on the site's machine; its output becomes findings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "malscan/report.hpp"

namespace sitewarden::malscan {

Result<std::vector<Finding>> verifyCore(const ContextPtr& ctx, const config::Site& site);
Result<std::vector<Finding>> verifyPlugins(const ContextPtr& ctx, const config::Site& site);

// What WP-CLI printed (`failure` set when it exited with an error) turned
// into findings, or the sentence saying why there is no answer.
Result<std::vector<Finding>> coreOutcome(std::string_view output, const std::optional<Error>& failure);
std::vector<Finding> parseCoreLines(std::string_view text);
// `errText` is WP-CLI's standard error, where it reports plugins it skipped.
Result<std::vector<Finding>> checksumOutcome(std::string_view output, std::string_view errText,
                                             const std::optional<Error>& failure, std::string_view kind);
std::vector<Finding> parseChecksumFindings(const Json& array, std::string_view kind);
// Plugins WP-CLI skipped because no published checksums exist for them.
std::vector<Finding> unverifiablePlugins(std::string_view errText);

// The JSON array between the first "[" and the last "]" of the trimmed text.
std::optional<Json> extractJSONArray(std::string_view output);
// A WP-CLI failure as one sentence.
Error describeWPError(const Error& err);

}  // namespace sitewarden::malscan
