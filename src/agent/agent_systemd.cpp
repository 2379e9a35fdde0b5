// Linux: the agent is a systemd user timer.
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "agent/agent.hpp"
#include "agent/systemd.hpp"
#include "core/files.hpp"

namespace sitewarden::agent {

// `readlink` returns a byte count and no terminating null, so the string is built from `n`. The
// result is then passed through `resolveLinks` before `systemd::resolve` gets it.
Result<Paths> Resolve(const std::string& appDataDir) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fail("cannot find executable path");
    std::string program(buf, static_cast<size_t>(n));
    std::string configDir = TRY(userConfigDir());
    return systemd::resolve(configDir, appDataDir, resolveLinks(program));
}

Status check(const Paths& paths) { return systemd::check(paths); }
Result<void> install(const Paths& paths) { return systemd::install(paths); }
Result<void> uninstall(const Paths& paths) { return systemd::uninstall(paths); }

}  // namespace sitewarden::agent
