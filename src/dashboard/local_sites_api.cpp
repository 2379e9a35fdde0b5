// Creating a local WordPress site in Docker and registering it.
#include "config/site.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "localwp/stack.hpp"

namespace sitewarden::dashboard {

// Creates the stack from the POST body and then may register it in the config; install and
// add_site start as true.
void Server::handleLocalSites(const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    auto body = decodeBody(req);
    if (!body) return writeError(res, body.error(), 400);

    localwp::Options o;
    bool install = true, addSite = true;
    FieldReader r(*body);
    r.get("name", o.Name).get("dir", o.Dir).get("port", o.Port).get("db_port", o.DBPort).get("title", o.Title);
    r.get("admin_user", o.AdminUser).get("admin_password", o.AdminPassword).get("admin_email", o.AdminEmail);
    r.get("wp_image", o.WPImage).get("db_image", o.DBImage).get("install", install).get("add_site", addSite);
    if (!r.ok()) return writeError(res, r.status().error(), 400);

    o.Name = trimSpace(o.Name);
    // Only the name rules apply here; the root comes from the stack.
    config::Site named{.Name = o.Name, .Root = "/"};
    if (auto st = config::ValidateSite(named); !st) return writeError(res, st.error(), 400);

    std::string dir = trimSpace(o.Dir);
    // An empty dir takes the default folder for the name. Either way, the home prefix is expanded
    // and the path is made absolute.
    if (dir.empty()) {
        auto def = localwp::DefaultDir(o.Name);
        if (!def) return writeError(res, def.error(), 500);
        dir = *def;
    }
    auto abs = absPath(expandDashboardHome(dir));
    if (!abs) return writeError(res, abs.error(), 400);
    o.Dir = *abs;
    o.Install = install;
    // The admin password is not trimmed.
    for (std::string* field : {&o.WPImage, &o.DBImage, &o.Title, &o.AdminUser, &o.AdminEmail})
        *field = trimSpace(*field);

    // Both output streams of Start go into one buffer. Its text is appended to the failure
    // message, or returned as log on success.
    auto buffer = std::make_shared<runner::LogBuffer>();
    const runner::Writer log = runner::LogBuffer::writer(buffer);
    Operation op(*this);
    auto made = localwp::Start(log, log, op.context(), o);
    if (!made) return writeError(res, made.error().text() + "\n" + buffer->text(), 500);

    if (addSite) {
        config::Site site{.Name = made->Name, .Root = made->Root, .URL = made->URL};
        bool conflict = false;
        // A new name is added. An identical registration changes nothing and returns false. A
        // local site with the same root only takes the new URL. Anything else sets conflict and
        // leaves the config as it was, which gives 409 after the update.
        auto st = store_.Update([&](config::Config& cfg) -> Result<bool> {
            auto it = cfg.Sites.find(site.Name);
            if (it == cfg.Sites.end()) {
                cfg.Sites[site.Name] = site;
                return true;
            }
            config::Site& have = it->second;
            if (config::sameRegistration(have, site)) return false;
            if (!have.Remote() && have.Root == site.Root) {
                have.URL = site.URL;
                return true;
            }
            conflict = true;
            return false;
        });
        if (!st) return writeError(res, st.error(), 500);
        if (conflict) return writeError(res, "site " + quote(site.Name) + " already exists with another root", 409);
    }

    Json j = Json::object();
    j["name"] = made->Name;
    j["dir"] = made->Dir;
    j["root"] = made->Root;
    j["url"] = made->URL;
    // The answer carries the password produced by the stack.
    j["password"] = made->Password;
    j["log"] = buffer->text();
    writeJSON(res, j);
}

}  // namespace sitewarden::dashboard
