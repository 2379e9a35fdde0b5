// WP-CLI on a site of any kind: fatal-error detection and the checks that
// tell, before an operation starts, which programs it needs are missing.
// The commands themselves run through Runner::wpOutput and Runner::wpRead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/format.hpp"
#include "config/site.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "runner/runner.hpp"

namespace sitewarden::runner {

// One WP-CLI command (arguments without the program name) placed by site
// kind: "cd ROOT && wp ARGS" over ssh, the stack's wpcli service, or wp
// with "--path=ROOT" last. A remote command goes through the shared
// connection `control` when set.
Command wpCommand(const config::Site& site, const std::vector<std::string>& args,
                  std::string_view control = {});

// Whether an error text looks like PHP (or WordPress) reporting a fatal error.
bool looksLikeFatal(std::string_view text);
// The most useful line of a PHP fatal error report; names the plugin when the
// failing file is inside one.
std::string fatalLine(std::string_view text);

// What a finished WP-CLI command gives: its output, with its warnings as a
// status line, or its failure with WP-CLI's cleaned error text.
Result<std::string> wpResult(const Runner& r, Outcome res);

// The arguments of a read asked again around a fatal error: plugins and
// themes skipped.
std::vector<std::string> withoutExtensions(std::vector<std::string> args);
// What a read gives after its first attempt failed with `fatal`: the retry's
// output with the notice, or the first failure when the retry failed too.
Result<WPRead> recovered(Error fatal, Result<std::string> retried);

// The notice wpRead gives when it had to skip plugins and themes; ends with
// a space before the fatal line.
inline constexpr const char* kFatalNotice =
    "WordPress is throwing a fatal error, so this was read with plugins and themes disabled. ";

// Missing programs of this computer, each entry one program or a group of
// alternatives; empty when everything is present. Nothing runs on a server.
std::vector<std::string> CheckDependencies(const config::Site& site);
std::vector<std::string> CheckRestoreDependencies(std::string_view scope, const config::Site& site);
std::vector<std::string> CheckWPCLIDependencies(const config::Site& site);

}  // namespace sitewarden::runner
