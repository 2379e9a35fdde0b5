// "/api/state" and the helpers that find backup sets on disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/server.hpp"

namespace sitewarden::dashboard {

Json toJson(const BackupInfo& b) {
    const backup::Manifest& m = b.manifest;
    Json j = Json::object();
    j["name"] = b.name;
    j["path"] = b.path;
    j["site"] = m.site;
    j["scope"] = m.scope;
    j["source"] = m.source;
    if (!m.tablePrefix.empty()) j["table_prefix"] = m.tablePrefix;
    j["created_at"] = m.createdAt.rfc3339();
    Json files = Json::array();
    for (const auto& f : m.files) files.push_back(backup::toJson(f));
    j["files"] = std::move(files);
    return j;
}

Result<std::pair<std::vector<BackupInfo>, std::string>> listBackups() {
    std::string dir = TRY(backup::DefaultOutputDir());
    std::vector<BackupInfo> list;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT) return std::make_pair(std::move(list), dir);
        return fail(pathError("open", dir, errno));
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool folder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            folder = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (folder) names.push_back(std::move(name));
        errno = 0;
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return fail(pathError("readdirent", dir, readErr));
    std::sort(names.begin(), names.end());
    for (auto& name : names) {
        std::string path = joinPath(dir, name);
        auto m = backup::ReadManifest(path);
        if (!m) continue;  // not a set (or ".trash"): skipped without a message
        list.push_back(BackupInfo{name, path, std::move(*m)});
    }
    std::stable_sort(list.begin(), list.end(), [](const BackupInfo& a, const BackupInfo& b) {
        return a.manifest.createdAt > b.manifest.createdAt;
    });
    return std::make_pair(std::move(list), dir);
}

void Server::handleState(const Request& req, Response& res) {
    if (req.method != "GET") return methodNotAllowed(res);
    auto cfg = store_.Load();
    if (!cfg) return writeError(res, cfg.error(), 500);
    auto backups = listBackups();
    if (!backups) return writeError(res, backups.error(), 500);

    Json sites = Json::array();
    for (const auto& name : config::Names(*cfg)) sites.push_back(config::toJson(cfg->Sites.at(name)));
    Json sets = Json::array();
    for (const auto& b : backups->first) sets.push_back(toJson(b));

    Json j = Json::object();
    j["sites"] = std::move(sites);
    j["backups"] = std::move(sets);
    j["backup_dir"] = backups->second;
    if (auto home = homeDir(); home && !home->empty()) j["home_dir"] = *home;
    writeJSON(res, j);
}

Result<std::string> Server::safeBackupDir(const std::string& raw) const {
    std::string name = trimSpace(raw);
    if (name.empty() || name == "." || name == "/" || name == ".." || name.find('/') != std::string::npos)
        return fail("invalid backup");
    std::string dir = TRY(backup::DefaultOutputDir());
    std::string path = joinPath(dir, name);
    TRY(backup::ReadManifest(path));
    return path;
}

Result<std::set<std::string>> backupFileNames(const std::string& setDir) {
    backup::Manifest m = TRY(backup::ReadManifest(setDir));
    std::set<std::string> names{backup::kManifestName};
    for (const auto& f : m.files) names.insert(f.name);
    return names;
}

std::string expandDashboardHome(const std::string& path) {
    if (path != "~" && !startsWith(path, "~/")) return path;
    auto home = homeDir();
    if (!home || home->empty()) return path;
    if (path == "~") return *home;
    return joinPath(*home, path.substr(2));
}

}  // namespace sitewarden::dashboard
