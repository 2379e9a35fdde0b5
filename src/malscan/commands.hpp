// How the scanner runs commands on a site: WP-CLI directly (never through a
// Docker stack) and its PHP programs through the site's `php`. Standard
// output and error are captured apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/site.hpp"
#include "core/command.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace sitewarden::malscan {

// What a command printed, and whether it succeeded. On failure `status`
// carries the process failure with the cleaned error text appended.
struct WPResult {
    std::string out;
    std::string err;  // standard error cleaned of ssh noise, also on success
    Status status;
};

// A site without a host: "wp ARGS --path=ROOT" here. A remote site:
// "cd ROOT && wp ARGS" through ssh.
Command scanWPCommand(const config::Site& site, const std::vector<std::string>& args);
WPResult runWP(const ContextPtr& ctx, const config::Site& site, const std::vector<std::string>& args);

// The embedded programs `names` joined, without their opening tags, for "php -r".
std::string phpProgram(std::initializer_list<std::string_view> names);
// "php -r PROGRAM -- ARGS" here or through ssh.
Command phpCommand(const config::Site& site, const std::string& program, const std::vector<std::string>& args);

// Standard output trimmed; when it does not begin with `open` and holds a
// line break followed by `open`, only what follows the last such line break.
std::string afterNotices(std::string_view out, char open);
// The trimmed text up to the first line break.
std::string firstTextLine(std::string_view text);

}  // namespace sitewarden::malscan
