// The maintenance runner: how the tools reach WP-CLI and make a backup set,
// and the snapshot every tool takes before a change the dashboard cannot undo.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/format.hpp"
#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "runner/runner.hpp"

namespace sitewarden::maintain {

using runner::Writer;

// Built for one request and used by one operation at a time.
struct Runner {
    // The operation's log lines; may be absent.
    Writer Out;
    // Makes a backup set of `scope`; gives its folder.
    std::function<Result<std::string>(const ContextPtr&, const backup::Scope&, const config::Site&)> MakeBackup;
    // One WP-CLI command (arguments without the program name); gives its standard output.
    std::function<Result<std::string>(const ContextPtr&, const std::vector<std::string>&, const config::Site&)>
        RunWP;

    // Sets made by backup::Create in the default backup folder, their log on
    // `out`; WP-CLI through the site runner with its own streams discarded.
    static Runner standard(Writer out);

    // Writes `line` and a line feed to Out.
    void line(std::string_view text) const;
};

// A backup set of `scope` before `reason` (such as "delete plugin"); when it
// fails the caller must change nothing.
Result<std::string> Snapshot(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                             const backup::Scope& scope, std::string_view reason);

// A JSON list WP-CLI printed, with any PHP notices ahead of it dropped;
// empty output is an empty list. Errors read "read WHAT list: ...".
Result<Json> jsonList(std::string_view output, std::string_view what);

// The first line of an error text, trimmed.
std::string headline(std::string_view text);

}  // namespace sitewarden::maintain
