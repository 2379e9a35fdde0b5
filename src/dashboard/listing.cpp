/*
 * Lists the backup sets in a folder: every subfolder holding a regular manifest file is a
 * candidate, and its parsed manifest and serialised JSON are reused from the cache while the
 * manifest's stat key matches. ManifestCache::list scans the folder without the lock, takes
 * matching slots under the mutex, reads new or changed manifests outside it, and then replaces the
 * whole slot map. The mutex is held only for the lookup and the final swap, so two lists running
 * at once may both read a manifest, and the later swap wins. listBackups builds a fresh cache on
 * each call, so it reads every manifest each time.
 */
#include "dashboard/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/files.hpp"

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

Result<std::vector<std::shared_ptr<const ListedSet>>> ManifestCache::list(const std::string& dir) {
    std::vector<std::shared_ptr<const ListedSet>> sets;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        // A missing folder is an empty list rather than an error.
        if (errno == ENOENT) return sets;
        return fail(pathError("open", dir, errno));
    }
    struct Found {
        std::string name;
        Key key;
    };
    std::vector<Found> found;
    int dfd = ::dirfd(d);
    // errno is reset before each readdir so a null return can be told apart: the end of the folder
    // leaves errno at 0, and a read error sets it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            errno = 0;
            continue;
        }
        bool folder = e->d_type == DT_DIR;
        // When the type is unknown, fstatat without following symlinks decides. A DT_LNK entry
        // never counts as a folder, so a symlink to a folder is not a set.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            folder = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (folder) {
            struct stat st;
            std::string rel = name + "/" + backup::kManifestName;
            // A folder without a readable manifest is not a set; no need to look further.
            if (::fstatat(dfd, rel.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
                // Both times are packed as nanoseconds: 1700000000 s and 5 ns give
                // 1700000000000000005. Any change in device, inode, size or either time makes the
                // slot stale.
                Key key{st.st_dev, st.st_ino, st.st_size,
                        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                        static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
                found.push_back({std::move(name), key});
            }
        }
        errno = 0;
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return fail(pathError("readdirent", dir, readErr));
    // Sorting by name fixes the order that the stable sort by time keeps among equal times.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });

    std::unordered_map<std::string, Slot> next;
    next.reserve(found.size());
    {
        std::lock_guard lock(mu_);
        for (auto& f : found) {
            std::string path = joinPath(dir, f.name);
            auto it = slots_.find(path);
            // Slots with a null set are reused too, so an unchanged unreadable manifest is not
            // read again.
            if (it != slots_.end() && it->second.key == f.key) next.emplace(path, std::move(it->second));
        }
    }
    for (auto& f : found) {
        std::string path = joinPath(dir, f.name);
        auto it = next.find(path);
        if (it == next.end()) {
            Slot slot{f.key, nullptr};
            // A manifest that fails to read leaves the slot with a null set, which is cached but
            // not listed.
            if (auto m = backup::ReadManifest(path)) {
                auto set = std::make_shared<ListedSet>();
                set->info = BackupInfo{f.name, path, std::move(*m)};
                set->json = dumpJson(toJson(set->info));
                slot.set = std::move(set);
            }
            it = next.emplace(path, std::move(slot)).first;
        }
        if (it->second.set) sets.push_back(it->second.set);
    }
    {
        // Only sets still on disk stay cached, so the cache never outgrows the folder.
        std::lock_guard lock(mu_);
        slots_ = std::move(next);
    }
    // Newest first; stable_sort keeps name order among equal creation times.
    std::stable_sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) {
        return a->info.manifest.createdAt > b->info.manifest.createdAt;
    });
    return sets;
}

Result<std::pair<std::vector<BackupInfo>, std::string>> listBackups() {
    std::string dir = TRY(backup::DefaultOutputDir());
    ManifestCache fresh;
    auto sets = TRY(fresh.list(dir));
    std::vector<BackupInfo> out;
    out.reserve(sets.size());
    for (const auto& s : sets) out.push_back(s->info);
    return std::make_pair(std::move(out), dir);
}

}  // namespace sitewarden::dashboard
