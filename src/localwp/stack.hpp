// Local WordPress sites in Docker: a Compose stack in a folder, the site's
// files in its "html" folder and the database's in "db".
#pragma once

#include <string>
#include <vector>

#include "config/site.hpp"
#include "core/command.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "runner/runner.hpp"

namespace sitewarden::localwp {

struct Options {
    std::string Name;
    std::string Dir;
    int Port = 0;
    int DBPort = 0;
    std::string WPImage;
    std::string DBImage;
    std::string Title;
    std::string AdminUser;
    std::string AdminPassword;
    std::string AdminEmail;
    bool Install = false;
};

struct StackResult {
    std::string Name;
    std::string Dir;
    std::string Root;
    std::string URL;
    std::string Password;
};

inline constexpr int kFirstPort = 8881;
inline constexpr int kLastPort = 8999;

// ~/vantor/local and ~/vantor/local/<name>.
Result<std::string> DefaultBaseDir();
Result<std::string> DefaultDir(const std::string& name);
// The first port from 8881 to 8999 that a listener on 127.0.0.1 can take.
Result<int> DefaultPort();
bool portFree(int port);
// 24 URL-safe base64 characters of 18 random bytes, then "A1!".
Result<std::string> randomPassword();

// The options with every empty field given its default; fails only when no
// password can be generated.
Result<Options> withDefaults(Options o);
// A double-quoted YAML scalar.
std::string yamlQuote(std::string_view text);
// The Compose file of a stack (after withDefaults).
std::string composeFile(const Options& o);
Status WriteComposeFile(const std::string& path, const Options& options);

// Creates or re-creates the stack in options.Dir, starts it and, with
// Install, installs WordPress once the containers answer.
Result<StackResult> Start(const runner::Writer& out, const runner::Writer& err, const ContextPtr& ctx,
                          Options options);

// The stack folder of a registered local Docker site: no host, a root whose
// last element is "html", and "docker-compose.yml" beside that folder.
Result<std::string> stackFolder(const config::Site& site);

// Takes the stack's containers and Compose volumes down; the folder stays.
Status Remove(const runner::Writer& out, const runner::Writer& err, const ContextPtr& ctx,
              const std::string& folder);

// `docker compose ARGS` when the plugin answers, else `docker-compose ARGS`,
// in `folder` with the Docker environment. Both are looked up on the PATH
// the command runs with.
Result<Command> composeCommand(const ContextPtr& ctx, const std::string& folder,
                               const std::vector<std::string>& args);
// Runs Compose with the caller's streams; `input` feeds standard input when
// not empty. A failure names the command line.
Status compose(const runner::Writer& out, const runner::Writer& err, const ContextPtr& ctx,
               const std::string& folder, const std::vector<std::string>& args, const std::string& input = "");
// Fails with the daemon's own words when `docker` is there but its daemon
// does not answer.
Status checkDockerDaemon(const ContextPtr& ctx);
// The program and its arguments joined by single spaces.
std::string commandString(const Command& cmd);

}  // namespace sitewarden::localwp
