// The backup trash: sets moved to ".trash" are removed after a while.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>

#include "core/files.hpp"
#include "dashboard/server.hpp"

namespace sitewarden::dashboard {

namespace {
// Entries of the trash that a purge has taken and is removing.
const std::string kPurgePrefix = ".purging-";
}  // namespace

void purgeTrash(const std::string& backupDir, std::chrono::seconds maxAge) {
    namespace fs = std::filesystem;
    std::string trash = joinPath(backupDir, ".trash");
    std::error_code ec;
    fs::directory_iterator it(trash, ec);
    if (ec) return;
    auto now = std::chrono::system_clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        auto mtime = std::chrono::system_clock::time_point(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        if (now - mtime >= maxAge) {
            // Claimed by a rename first, so a take-back racing with us finds
            // either the whole set or nothing, never a half-removed one.
            fs::path victim = it->path();
            std::string name = victim.filename().string();
            if (!name.starts_with(kPurgePrefix)) {
                fs::path claimed = victim.parent_path() / (kPurgePrefix + std::to_string(::getpid()) + "-" + name);
                if (::rename(victim.c_str(), claimed.c_str()) != 0) continue;
                victim = claimed;
            }
            std::error_code ignore;
            fs::remove_all(victim, ignore);
        }
    }
}

}  // namespace sitewarden::dashboard
