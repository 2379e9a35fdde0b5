// The background agent: a per-user service of the operating system that
// starts the program with "--schedule-pass" every 15 minutes, so schedules
// run while the window is closed. One implementation per platform
// (agent_launchd.cpp, agent_systemd.cpp); the helpers here are shared.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace sitewarden::agent {

inline constexpr const char* kLabel = "com.sitewarden.schedule";
inline constexpr const char* kPassArgument = "--schedule-pass";
inline constexpr int kIntervalSeconds = 900;

// Variables the pass is started with, in order.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Where the agent lives, computed once at start-up.
struct Paths {
    std::string Unit;     // the property list (launchd) or the service unit (systemd)
    std::string Log;      // "agent.log" in the application data folder
    std::string Program;  // the executable the agent starts, links resolved
    std::string Domain;   // launchd's "gui/UID"; empty for systemd
    // The service manager starts the pass with its own environment; these
    // make it work on the same store and backup folder as this program.
    Environment Env;
};

// The agent's state as the web client sees it.
struct Status {
    bool Installed = false;
    bool Loaded = false;
    std::string Program;  // named by the installed agent; empty when none
    bool Stale = false;   // the installed agent names another executable
    std::string Error;    // left out of the JSON when empty
    bool Supported = true;
};
Json toJson(const Status& s);

// The platform's part.
Result<Paths> Resolve(const std::string& appDataDir);
Status check(const Paths& paths);
Result<void> install(const Paths& paths);
Result<void> uninstall(const Paths& paths);

// Shared helpers.

// `path` with symbolic links resolved; unchanged when that fails.
std::string resolveLinks(const std::string& path);
// `name` in the folder of `program`, links resolved: the application beside
// another of its executables.
std::string programBeside(const std::string& program, std::string_view name);
// VANTOR_CONFIG and VANTOR_BACKUPS as absolute paths, as this program uses
// them; the backup folder is left out when it cannot be determined.
Environment passEnvironment(const std::string& storePath);
// For launchctl and systemctl calls: they answer at once, and a hung one
// must not hold a request for ever.
ContextPtr managerContext();
// The first steps of every install: the program can run, the units' folder
// (0755, "create <folderName>: ...") and the log's folder (0700) exist.
Result<void> prepareInstall(const Paths& paths, const std::string& folderName);
// The state an installed unit text gives: the program it names, and stale
// when that is another than this one.
Status installedStatus(const Paths& paths, const std::string& program);

// Appends code point `cp` in UTF-8 (both unit formats have escapes for them).
void appendUtf8(std::string& out, unsigned long cp);
// Fails unless `program` is an executable file: an agent naming anything
// else would be switched on and never run.
Result<void> requireProgram(const std::string& program);

}  // namespace sitewarden::agent
