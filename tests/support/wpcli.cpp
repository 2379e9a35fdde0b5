/*
 * Finds the real WP-CLI and builds the PATH and variables tests need to run it, either in this
 * process (RealWPCLIOnPath) or in sshd sessions (wpcliSessionEnv).
 */
#include "support/wpcli.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace sitewarden::test {

namespace {

std::string candidate() {
    // An empty SW_WP_CLI counts as unset.
    if (const char* named = std::getenv("SW_WP_CLI"); named && *named) return named;
    return (std::filesystem::path(SW_SOURCE_DIR).parent_path() / "shared/wp-cli/bin/wp").string();
}

}  // namespace

std::optional<std::string> realWPCLI() {
    std::string path = candidate();
    if (access(path.c_str(), X_OK) != 0) return std::nullopt;
    // /usr/bin/php must be executable too, or the program counts as absent.
    if (access("/usr/bin/php", X_OK) != 0) return std::nullopt;
    return std::filesystem::weakly_canonical(path).string();
}

std::string missingWPCLIReason() {
    return "the real WP-CLI is not here (" + candidate() + ", or set SW_WP_CLI; it also needs /usr/bin/php)";
}

bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::string(ci) != "0" && std::string(ci) != "false";
}

std::string wpcliDir() {
    auto wp = realWPCLI();
    // Empty when no WP-CLI is found; the PATHs built from it then begin with an empty entry.
    return wp ? std::filesystem::path(*wp).parent_path().string() : std::string();
}

std::string wpcliSessionPath() { return wpcliDir() + ":/usr/local/bin:/usr/bin:/bin"; }

std::vector<std::string> wpcliSessionEnv() { return {"PATH=" + wpcliSessionPath(), "WP_CLI_ALLOW_ROOT=1"}; }

RealWPCLIOnPath::RealWPCLIOnPath() {
    const char* old = std::getenv("PATH");
    // An unset PATH falls back to /usr/bin:/bin. Both ScopedEnv members restore their variables
    // when this object is destroyed.
    std::string path = wpcliDir() + ":" + (old ? old : "/usr/bin:/bin");
    path_ = std::make_unique<ScopedEnv>("PATH", path.c_str());
    root_ = std::make_unique<ScopedEnv>("WP_CLI_ALLOW_ROOT", "1");
}

}  // namespace sitewarden::test
