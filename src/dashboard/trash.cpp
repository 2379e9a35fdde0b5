// The backup trash: sets moved to ".trash" are removed after a while.
#include <sys/stat.h>

#include <filesystem>

#include "core/files.hpp"
#include "dashboard/server.hpp"

namespace sitewarden::dashboard {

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
            std::error_code ignore;
            fs::remove_all(it->path(), ignore);
        }
    }
}

}  // namespace sitewarden::dashboard
