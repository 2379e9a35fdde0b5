// The systemd agent of Linux: a service unit that runs the pass and a timer
// that starts it, in the user's systemd folder, switched with
// `systemctl --user`. agent_systemd.cpp makes it the agent on Linux.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "core/error.hpp"

namespace sitewarden::agent::systemd {

inline constexpr const char* kServiceName = "com.sitewarden.schedule.service";
inline constexpr const char* kTimerName = "com.sitewarden.schedule.timer";
// Started through env when systemd would refuse the program's own path.
inline constexpr const char* kEnv = "/usr/bin/env";

// The part of Resolve that needs no running executable: the units go to
// "systemd/user" in the user's configuration folder.
Paths resolve(const std::string& configDir, const std::string& appDataDir, const std::string& program);

std::string timerPath(const Paths& paths);

// The units' text; fails for a path systemd cannot be given.
Result<std::string> renderService(const Paths& paths);
std::string renderTimer();

// The ExecStart= value that runs `program` with the pass argument.
Result<std::string> execStart(const std::string& program);
// The program an ExecStart= line of `unit` starts (through env or not);
// empty when there is none.
std::string programIn(std::string_view unit);
// One argument word of a command line, quoted and escaped for systemd.
std::string quoteArgument(std::string_view text);
// Splits a command line value into words as systemd unquotes them
// (specifiers already resolved).
std::vector<std::string> splitWords(std::string_view value);

// The systemctl calls, in full.
std::vector<std::string> systemctl(std::vector<std::string> args);

Status check(const Paths& paths);
Result<void> install(const Paths& paths);
Result<void> uninstall(const Paths& paths);

}  // namespace sitewarden::agent::systemd
