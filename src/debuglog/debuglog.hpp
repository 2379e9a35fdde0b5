// The debug log: WordPress's debug constants in "wp-config.php" switched on
// and off, and the end of "wp-content/debug.log" shown and emptied. Files are
// read and written directly, on this computer or over ssh; no WP-CLI.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace sitewarden::debuglog {

struct Status {
    bool WPDebug = false;
    bool WPDebugLog = false;
    bool DebugDisplay = false;
    std::string ConfigPath;
    std::string LogPath;
    bool LogExists = false;
    std::int64_t LogSize = 0;
    std::string Tail;
};

Json toJson(const Status& s);

std::string configPath(const config::Site& site);
std::string logPath(const config::Site& site);

// The constants, their log and, when `lines` > 0, its last lines.
Result<Status> status(const ContextPtr& ctx, const config::Site& site, int lines);
// WP_DEBUG and WP_DEBUG_LOG true, WP_DEBUG_DISPLAY false.
Result<void> enable(const ContextPtr& ctx, const config::Site& site);
// All three false.
Result<void> disable(const ContextPtr& ctx, const config::Site& site);
// The last `lines` (1 to 2000; 200 below 1) lines; empty when there is no log.
Result<std::string> tail(const ContextPtr& ctx, const config::Site& site, int lines);
// An empty log with mode 0600, made when there was none.
Result<void> clear(const ContextPtr& ctx, const config::Site& site);

// The constants of a configuration text as `status` reads them.
Status readConstants(std::string_view config);
// The text with `name` defined as `value` (written as given): the first
// define of that name replaced, else a new line above the end-of-settings
// marker or the settings require, else at the end.
std::string setDefine(std::string_view content, std::string_view name, std::string_view value);
// The last `lines` lines of a text, keeping a final line break.
std::string lastLines(std::string_view text, int lines);

}  // namespace sitewarden::debuglog
