// The launchd agent of macOS: a property list in ~/Library/LaunchAgents,
// switched with launchctl. Portable, so it is built and tested everywhere;
// agent_launchd.cpp makes it the agent on macOS.
#pragma once

#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "core/error.hpp"

namespace sitewarden::agent::launchd {

// The part of Resolve that needs no running executable.
Paths resolve(const std::string& home, unsigned uid, const std::string& appDataDir, const std::string& program);

// "gui/UID/com.sitewarden.schedule"
std::string serviceTarget(const Paths& paths);

// The property list; fails for a text XML cannot carry (control
// characters, invalid UTF-8).
Result<std::string> renderPlist(const Paths& paths);
// The executable named by the first string after ProgramArguments; empty
// when there is none.
std::string programIn(std::string_view plist);

// XML text escaping, and its reverse for character and entity references.
std::string xmlEscape(std::string_view text);
std::string xmlUnescape(std::string_view text);

// The launchctl calls, in full.
std::vector<std::string> printCommand(const Paths& paths);
std::vector<std::string> bootoutCommand(const Paths& paths);
std::vector<std::string> bootstrapCommand(const Paths& paths);

Status check(const Paths& paths);
Result<void> install(const Paths& paths);
Result<void> uninstall(const Paths& paths);

}  // namespace sitewarden::agent::launchd
