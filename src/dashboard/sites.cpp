// Registering and removing sites.
#include <filesystem>

#include "runner/runner.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "localwp/stack.hpp"

namespace sitewarden::dashboard {

void Server::handleSites(const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    auto body = decodeBody(req);
    if (!body) return writeError(res, body.error(), 400);

    config::Site site;
    FieldReader r(*body);
    r.get("name", site.Name).get("root", site.Root).get("url", site.URL).get("host", site.Host);
    r.get("user", site.User).get("port", site.Port).get("identity", site.Identity).get("excludes", site.Excludes);
    if (!r.ok()) return writeError(res, r.status().error(), 400);

    // Only the six string fields are trimmed; port and excludes are kept as given.
    for (std::string* field : {&site.Name, &site.Root, &site.URL, &site.Host, &site.User, &site.Identity})
        *field = trimSpace(*field);
    // A site with no host gets its root turned into an absolute path; a root on a remote host is
    // kept as given.
    if (site.Host.empty() && !site.Root.empty()) {
        auto abs = absPath(site.Root);
        if (!abs) return writeError(res, abs.error(), 400);
        site.Root = *abs;
    }
    site = config::NormaliseSite(std::move(site));
    if (auto st = config::ValidateSite(site); !st) return writeError(res, st.error(), 400);

    enum class Outcome { added, same, conflict } outcome = Outcome::added;
    // The lambda returns true only after inserting. An existing name leaves the config as it is
    // and records whether the stored site matches the new one.
    auto st = store_.Update([&](config::Config& cfg) -> Result<bool> {
        auto it = cfg.Sites.find(site.Name);
        if (it != cfg.Sites.end()) {
            outcome = config::sameRegistration(it->second, site) ? Outcome::same : Outcome::conflict;
            return false;
        }
        cfg.Sites[site.Name] = site;
        return true;
    });
    if (!st) return writeError(res, st.error(), 500);
    // A repeat of the same registration succeeds with status already_exists. A different site
    // under the same name answers 409, and a new site answers with its JSON.
    switch (outcome) {
        case Outcome::same: {
            Json j = Json::object();
            j["site"] = config::toJson(site);
            j["status"] = "already_exists";
            return writeJSON(res, j);
        }
        case Outcome::conflict:
            return writeError(res, "site " + quote(site.Name) + " already exists", 409);
        case Outcome::added:
            return writeJSON(res, config::toJson(site));
    }
}

void Server::deleteSite(const std::string& name, const Request& req, Response& res) {
    // The site is looked up first, so an unknown name answers not found before anything is torn
    // down.
    auto cfg = store_.Load();
    if (!cfg) return writeError(res, cfg.error(), 500);
    if (!cfg->Sites.count(name)) return notFound(res);

    auto buffer = std::make_shared<runner::LogBuffer>();
    // A local Docker stack goes down before the store changes, so a failed
    // tear-down leaves the site registered.
    if (req.query("local") == "true") {
        auto folder = localwp::stackFolder(cfg->Sites[name]);
        if (!folder) return writeError(res, folder.error(), 400);
        const runner::Writer log = runner::LogBuffer::writer(buffer);
        Operation op(*this);
        if (auto st = localwp::Remove(log, log, op.context(), *folder); !st)
            return writeError(res, st.error().text() + "\n" + buffer->text(), 500);
        // Files are removed only when local is also true, and only after the stack has come down.
        if (req.query("files") == "true") {
            std::error_code ec;
            std::filesystem::remove_all(*folder, ec);
            if (ec) return writeError(res, pathError("remove", *folder, ec.value()), 500);
            log("Local files removed: " + *folder + "\n");
        }
    }
    // The log text is taken before the store update, so it holds the tear-down output whatever the
    // update's outcome.
    const std::string log = buffer->text();

    bool removed = false;
    auto st = store_.Update([&](config::Config& c) -> Result<bool> {
        // The lambda reports whether an entry was really erased, which separates a plain success
        // from a concurrent removal.
        removed = c.Sites.erase(name) > 0;
        return removed;
    });
    if (!st) return writeError(res, st.error(), 500);
    if (!removed) return notFound(res);  // removed by someone else meanwhile
    Json j = Json::object();
    j["status"] = "removed";
    j["log"] = log;
    writeJSON(res, j);
}

}  // namespace sitewarden::dashboard
