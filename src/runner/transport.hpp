// Where a site's commands run: on this computer, on the site's server through
// ssh, or inside the site's Docker Compose stack. A prepared Command is not
// started; the operation attaches its streams and runs it with its Context,
// which kills the child's whole process group when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/site.hpp"
#include "core/command.hpp"
#include "core/error.hpp"

namespace sitewarden::runner {

// The arguments for `ssh` running one remote shell command line: batch mode,
// strict host-key checking, the identity (only it) when set, the control
// socket of a shared connection when `control` is set, the port when not 0,
// the target, the command.
std::vector<std::string> sshArgs(std::string_view command, const config::Site& site,
                                 std::string_view control = {});
// The same without the "-o" options.
std::vector<std::string> plainSSHArgs(std::string_view command, const config::Site& site);
// The strict arguments of a connection master listening on `control` that
// runs no command.
std::vector<std::string> sshMasterArgs(const config::Site& site, std::string_view control);

// The command line actually sent to the server. Without a terminal sshd
// does not signal a session's processes when the connection drops, so a
// cancelled operation would keep working on the server. The line is run
// beside a watchdog that ends the session's process group once the sshd
// process serving it is gone.
std::string hangupGuarded(std::string_view line);

// `ssh` with the strict (or plain) argument list for a guarded `line`,
// through the shared connection `control` when set.
Command remoteCommand(const config::Site& site, std::string_view line, std::string_view control = {});
Command plainRemoteCommand(const config::Site& site, std::string_view line);

// The folder of the site's Docker stack, or empty when it is not a Docker site.
std::string dockerComposeDir(const config::Site& site);
// `docker compose ARGS...` in the stack folder with the Docker environment.
Command dockerCompose(const std::string& folder, const std::vector<std::string>& args);
// This process's environment with DOCKER_CONFIG (when unset) pointing to the
// anonymous configuration and Docker's usual folders added to PATH.
std::vector<std::string> dockerEnv();
// Prepares "vantor-docker-config" in $TMPDIR (or /tmp): no credentials, the
// user's current context, links to the user's contexts and CLI plugins.
Result<std::string> anonymousDockerConfig();

// `wp` or `php` on a site that is not remote: inside the stack's wpcli
// service for a Docker site (the site's root rewritten to /var/www/html),
// directly otherwise.
Command localCommand(const std::string& program, const std::vector<std::string>& args,
                     const config::Site& site);

// The full path of the first of `names` found in PATH, or
// "a or b is not installed" (notFound()).
Result<std::string> lookPathAny(const std::vector<std::string>& names);

// A failed command's error with its cleaned error text: "failure: text", or
// the failure alone when nothing is left after cleaning. The failure stays
// the cause, so its facts (exit status, cancellation) remain reachable.
Error commandError(Error failure, std::string_view stderrText);

// 1023 B, 1.0 KiB, 1.5 MiB, ...
std::string humanBytes(std::int64_t count);

}  // namespace sitewarden::runner
