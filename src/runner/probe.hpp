// Testing a proposed site before it is saved, and finding WordPress
// installations on a server or on this computer. Both only read, and both
// are bounded in time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace sitewarden::runner {

struct Check {
    std::string Name;
    bool OK = false;
    std::string Detail;  // empty when it passed
    bool Fatal = false;
};
Json toJson(const Check& c);

struct Install {
    std::string Root;
    std::string Suggested;
};

// Never fails: every problem is a failed check. Only Root, Host, User, Port
// and Identity of the site matter.
std::vector<Check> Probe(const ContextPtr& ctx, config::Site site);
// The error is that of the search command.
Result<std::vector<Install>> Discover(const ContextPtr& ctx, config::Site site);

// The plain-language hint for what a failed ssh printed.
std::string sshHint(std::string_view output, const config::Site& site);
std::vector<Install> parseInstalls(std::string_view output);
std::string suggestName(std::string_view root);
std::string sanitiseName(std::string_view text);

// The command lines run on the server, exactly.
inline constexpr const char* kToolSurvey =
    "command -v tar >/dev/null || echo notar; command -v wp >/dev/null && echo wp; command -v php >/dev/null && "
    "echo php; { command -v mysqldump >/dev/null || command -v mariadb-dump >/dev/null; } && echo dump; exit 0";
inline constexpr const char* kSearchCommand =
    "for r in \"$HOME\" /var/www /srv/www /usr/share/nginx/html; do [ -d \"$r\" ] && find \"$r\" -maxdepth 5 \\( "
    "-name node_modules -o -name .git -o -name vendor \\) -prune -o -type f -name wp-config.php -print "
    "2>/dev/null; done | head -60; exit 0";

}  // namespace sitewarden::runner
