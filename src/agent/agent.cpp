/*
 * Shared helpers for the per-platform agent code. Paths are resolved with links followed, and the
 * environment for the pass is built from absolute paths. A Status becomes the JSON the web client
 * reads. `appendUtf8` serves the unit formats' escape decoding, and `prepareInstall`,
 * `installedStatus` and `requireProgram` are the checks and state that each platform's install and
 * check share.
 */
#include "agent/agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "backup/format.hpp"
#include "core/files.hpp"

namespace sitewarden::agent {

// Every key is always written except "error", which appears only when the text is non-empty.
Json toJson(const Status& s) {
    Json j;
    j["installed"] = s.Installed;
    j["loaded"] = s.Loaded;
    j["program"] = s.Program;
    j["stale"] = s.Stale;
    if (!s.Error.empty()) j["error"] = s.Error;
    j["supported"] = s.Supported;
    return j;
}

// Any `realpath` failure, such as a missing file or a dangling link, gives back the input
// unchanged instead of an error.
std::string resolveLinks(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return buf;
    return path;
}

std::string programBeside(const std::string& program, std::string_view name) {
    return resolveLinks(joinPath(dirName(program), name));
}

// Each variable is added only when its absolute path is found, so the result holds zero, one or
// two pairs, always config before backups.
Environment passEnvironment(const std::string& storePath) {
    Environment env;
    if (auto abs = absPath(storePath)) env.emplace_back("VANTOR_CONFIG", *abs);
    if (auto dir = backup::DefaultOutputDir())
        if (auto abs = absPath(*dir)) env.emplace_back("VANTOR_BACKUPS", *abs);
    return env;
}

// Picks 1 to 4 bytes by range. Example: 0xE9 is below 0x800, so it gives 0xC0|(0xE9>>6) = 0xC3,
// then 0x80|(0xE9&0x3F) = 0xA9.
void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Child of the background context with a 30-second deadline, made fresh on each call.
ContextPtr managerContext() { return Context::withTimeout(Context::background(), std::chrono::seconds(30)); }

Result<void> prepareInstall(const Paths& paths, const std::string& folderName) {
    // The program is checked first, so nothing is created on disk for a program that cannot run.
    TRY(requireProgram(paths.Program));
    if (auto made = mkdirAll(dirName(paths.Unit), 0755); !made) return failWrap("create " + folderName, made.error());
    if (auto made = mkdirAll(dirName(paths.Log), 0700); !made) return failWrap("create log folder", made.error());
    return {};
}

Status installedStatus(const Paths& paths, const std::string& program) {
    Status s;
    s.Installed = true;
    s.Program = program;
    // An empty program, as when the unit text names none, never counts as stale.
    s.Stale = !program.empty() && program != paths.Program;
    return s;
}

Result<void> requireProgram(const std::string& program) {
    struct stat st {};
    // `stat` follows links, so a dangling link fails here with the errno text.
    if (::stat(program.c_str(), &st) != 0) return fail(pathError("stat", program, errno));
    // Directories and other non-regular entries fail just like files without execute permission.
    if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
        return fail("cannot start " + program + ": not an executable file");
    return {};
}

}  // namespace sitewarden::agent
