// "/api/state" and the helpers that find backup sets on disk.
#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "offsite/settings.hpp"

namespace sitewarden::dashboard {

void Server::handleState(const Request& req, Response& res) {
    if (req.method != "GET") return methodNotAllowed(res);
    auto cfg = store_.Load();
    if (!cfg) return writeError(res, cfg.error(), 500);
    auto dir = backup::DefaultOutputDir();
    if (!dir) return writeError(res, dir.error(), 500);
    auto sets = manifests_.list(*dir);
    if (!sets) return writeError(res, sets.error(), 500);

    Json sites = Json::array();
    // Sites are listed in the order config::Names gives.
    for (const auto& name : config::Names(*cfg)) sites.push_back(config::toJson(cfg->Sites.at(name)));

    // The sets are serialised once and spliced in; key order matches the answer's.
    std::string body = "{\"sites\":" + dumpJson(sites) + ",\"backups\":[";
    // The reserve counts each set's JSON plus one separator byte, with 256 spare bytes for the
    // offsite parts and the tail.
    size_t size = body.size();
    for (const auto& s : *sets) size += s->json.size() + 1;
    body.reserve(size + 256);
    // Each set's off-site copy as last found, spliced into its cached object.
    auto settings = offsite::loadSettings(store_.Dir());
    auto records = offsite::loadRecords(store_.Dir());
    // If the settings cannot be loaded the destination is empty. If the records cannot be loaded,
    // each set gets a record holding only that destination.
    const std::string destination = settings ? settings->destination : "";
    for (size_t i = 0; i < sets->size(); ++i) {
        if (i) body += ',';
        const std::string& json = (*sets)[i]->json;
        // Each cached object is copied without its last character, its closing brace. The offsite
        // field is then appended and the brace put back.
        body.append(json, 0, json.size() - 1);
        offsite::Record r = records ? offsite::recordFor(*records, (*sets)[i]->info.name, destination)
                                    : offsite::Record{.destination = destination};
        body += ",\"offsite\":" + dumpJson(offsite::toJson(r)) + "}";
    }
    body += "],\"backup_dir\":" + dumpJson(Json(*dir));
    if (auto home = homeDir(); home && !home->empty()) body += ",\"home_dir\":" + dumpJson(Json(*home));
    body += "}\n";
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.body = std::move(body);
}

Result<std::string> Server::safeBackupDir(const std::string& raw) const {
    std::string name = trimSpace(raw);
    // The name must be a single path component: empty, ".", ".." and any name holding a slash are
    // refused.
    if (name.empty() || name == "." || name == "/" || name == ".." || name.find('/') != std::string::npos)
        return fail("invalid backup");
    std::string dir = TRY(backup::DefaultOutputDir());
    std::string path = joinPath(dir, name);
    // The path is returned only when a manifest can be read there, so a folder that is not a
    // backup set is refused.
    TRY(backup::ReadManifest(path));
    return path;
}

Result<std::set<std::string>> backupFileNames(const std::string& setDir) {
    backup::Manifest m = TRY(backup::ReadManifest(setDir));
    // The manifest's own name is always included along with every file it lists; the set drops
    // duplicates.
    std::set<std::string> names{backup::kManifestName};
    for (const auto& f : m.files) names.insert(f.name);
    return names;
}

std::string expandDashboardHome(const std::string& path) {
    // Only "~" and paths starting "~/" are expanded, and only when the home directory is known and
    // non-empty. For example, "~/.ssh/id" becomes the home joined with ".ssh/id", while "~other"
    // comes back unchanged.
    if (path != "~" && !startsWith(path, "~/")) return path;
    auto home = homeDir();
    if (!home || home->empty()) return path;
    if (path == "~") return *home;
    return joinPath(*home, path.substr(2));
}

}  // namespace sitewarden::dashboard
