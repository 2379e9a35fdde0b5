/*
 * Builds the two routes the desktop router answers itself. backgroundRoute captures the agent
 * paths, reports the agent's state on GET, and on POST installs or uninstalls it, then answers
 * with the state read again. badgeRoute decodes a count and hands a label to a callback.
 * addDesktopRoutes registers both, sending the badge to dock::SetBadge.
 */
#include "dashboard/desktop_routes.hpp"

#include <cstdint>

#include "core/json.hpp"
#include "dashboard/server.hpp"
#include "dock/dock.hpp"

namespace sitewarden::dashboard {
namespace {

// These answers carry only "error", unlike the API's error shape.
void backgroundAnswer(Response& res, int status, const Json& body) {
    writeJSON(res, body);
    // The status is set after writeJSON so it replaces whatever status that call leaves.
    res.status = status;
    res.setHeader("Cache-Control", "no-store");
}

}  // namespace

DesktopRouter::Route backgroundRoute(agent::Paths paths) {
    return [paths = std::move(paths)](const Request& req, Response& res) {
        if (req.method == "GET") return backgroundAnswer(res, 200, agent::toJson(agent::check(paths)));
        // Any method other than GET or POST gets 405 with no body.
        if (req.method != "POST") {
            res.status = 405;
            res.setHeader("Content-Type", "application/json");
            res.setHeader("Cache-Control", "no-store");
            return;
        }
        bool enabled = false;
        auto body = decodeBody(req);
        // A decoding failure and a field error are folded into one Result, so both give the same
        // 400 answer.
        Result<void> read = body ? FieldReader(*body).get("enabled", enabled).status()
                                 : Result<void>(std::unexpected(body.error()));
        if (!read) return backgroundAnswer(res, 400, Json{{"error", read.error().text()}});
        auto switched = enabled ? agent::install(paths) : agent::uninstall(paths);
        if (!switched) return backgroundAnswer(res, 500, Json{{"error", switched.error().text()}});
        backgroundAnswer(res, 200, agent::toJson(agent::check(paths)));
    };
}

DesktopRouter::Route badgeRoute(std::function<void(const std::string& label)> setBadge) {
    return [setBadge = std::move(setBadge)](const Request& req, Response& res) {
        // This route never sends a body, only a status.
        res.body.clear();
        if (req.method != "POST") {
            res.status = 405;
            return;
        }
        std::int64_t count = 0;
        auto body = decodeBody(req);
        if (!body || !FieldReader(*body).get("count", count).ok()) {
            res.status = 400;
            return;
        }
        // A zero or negative count passes "" and so clears the badge.
        setBadge(count > 0 ? std::to_string(count) : std::string());
        res.status = 204;
    };
}

void addDesktopRoutes(DesktopRouter& router, const agent::Paths& paths) {
    router.handle("/api/background", backgroundRoute(paths));
    router.handle("/api/badge", badgeRoute([](const std::string& label) { dock::SetBadge(label); }));
}

}  // namespace sitewarden::dashboard
