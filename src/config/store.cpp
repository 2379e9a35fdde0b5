/*
 * Locates, reads and writes the single JSON config document. Update serializes read-modify-write
 * cycles by taking a lock file in the store's folder before Load and holding it until after Save.
 */
#include "config/store.hpp"

#include "core/files.hpp"
#include "core/lock.hpp"

namespace sitewarden::config {

Result<std::string> DefaultPath() {
    std::string dir = TRY(userConfigDir());
    return joinPath(joinPath(dir, "vantor"), "config.json");
}

Result<Store> Store::New(const std::string& path) {
    if (path.empty()) return Store(TRY(DefaultPath()));
    return Store(path);
}

std::string Store::Dir() const { return dirName(path_); }

Result<Config> Store::Load() const {
    auto text = readFile(path_);
    if (!text) {
        // A store that was never saved loads as a default Config.
        if (text.error().notFound()) return Config{};
        return failWrap("read config", text.error());
    }
    auto doc = decodeAll(*text);
    if (!doc) return failWrap("parse config", doc.error());
    auto cfg = configFromJson(*doc);
    if (!cfg) return failWrap("parse config", cfg.error());
    return cfg;
}

Status Store::Save(const Config& c) const {
    TRY(mkdirAll(Dir(), 0700));
    // Two-space indent and a trailing newline.
    std::string text = dumpJson(toJson(c), 2) + "\n";
    return writeFileAtomic(path_, text, 0600);
}

Status Store::Update(const std::function<Result<bool>(Config&)>& change) const {
    TRY(mkdirAll(Dir(), 0700));
    FileLock lock = TRY(FileLock::acquire(joinPath(Dir(), "config.lock")));
    Config cfg = TRY(Load());
    // A change that returns false leaves the file untouched, and an error from it returns before
    // saving; the lock is released when `lock` leaves scope.
    bool save = TRY(change(cfg));
    if (save) TRY(Save(cfg));
    return {};
}

}  // namespace sitewarden::config
