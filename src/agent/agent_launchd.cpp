// macOS: the agent is a launchd agent in the user's LaunchAgents folder.
#include <mach-o/dyld.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "agent/agent.hpp"
#include "agent/launchd.hpp"
#include "core/files.hpp"

namespace sitewarden::agent {
namespace {

// The folder the process started in, taken before anything can change it.
const std::string startFolder = [] {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}();

}  // namespace

Result<Paths> Resolve(const std::string& appDataDir) {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1);
    if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) return fail("cannot find executable path");
    std::string program(buf.data());
    if (program.empty()) return fail("cannot find executable path");
    if (program.front() != '/') program = joinPath(startFolder, program);
    std::string home = TRY(homeDir());
    return launchd::resolve(home, static_cast<unsigned>(::getuid()), appDataDir, resolveLinks(program));
}

Status check(const Paths& paths) { return launchd::check(paths); }
Result<void> install(const Paths& paths) { return launchd::install(paths); }
Result<void> uninstall(const Paths& paths) { return launchd::uninstall(paths); }

}  // namespace sitewarden::agent
