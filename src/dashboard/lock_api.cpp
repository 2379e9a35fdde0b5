// "/api/sites/{name}/lock": the password gate in front of a site's pages.
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "sitelock/sitelock.hpp"

namespace sitewarden::dashboard {

// The site is loaded before the method check, so an unknown site gives 400 for any method. GET
// reports the lock status; POST applies one of four actions.
void Server::handleSiteLock(const std::string& name, const Request& req, Response& res) {
    auto site = loadSite(name);
    if (!site) return writeError(res, site.error(), 400);
    Operation op(*this);
    if (req.method == "GET") {
        auto st = sitelock::status(op.context(), *site);
        if (!st) return writeError(res, st.error(), 500);
        return writeJSON(res, sitelock::toJson(*st));
    }
    if (req.method != "POST") return methodNotAllowed(res);

    auto body = decodeBody(req);
    if (!body) return writeError(res, body.error(), 400);
    std::string action, password;
    FieldReader r(*body);
    r.get("action", action).get("password", password);
    if (!r.ok()) return writeError(res, r.status().error(), 400);

    // The action is trimmed and lowercased, so " Enable " works. Only enable passes the password
    // on.
    const std::string normalised = toLower(trimSpace(action));
    Result<void> done;
    std::string message;
    if (normalised == "install") {
        done = sitelock::install(op.context(), *site);
        message = "Installed frontend protection";
    } else if (normalised == "enable") {
        done = sitelock::enable(op.context(), *site, password);
        message = "Locked the frontend";
    } else if (normalised == "disable") {
        done = sitelock::disable(op.context(), *site);
        message = "Unlocked the frontend";
    } else if (normalised == "remove") {
        done = sitelock::remove(op.context(), *site);
        message = "Removed frontend protection";
    } else {
        return writeError(res, "unknown site lock action " + quote(action), 400);
    }
    // Both success and failure are recorded before answering. A failure message keeps only the
    // first line of the error.
    if (!done) message = "Could not change protection (" + normalised + "): " + firstLine(done.error().text());
    record(history::Event{.At = Time::now(), .Site = site->Name, .Kind = "lock", .Message = message,
                          .OK = done.has_value(), .Source = "user"});
    if (!done) return writeError(res, done.error(), 500);

    // The status is read again after the change, so the answer shows the state the action left.
    auto st = sitelock::status(op.context(), *site);
    if (!st) return writeError(res, st.error(), 500);
    writeJSON(res, sitelock::toJson(*st));
}

}  // namespace sitewarden::dashboard
