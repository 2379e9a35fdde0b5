// The desktop's own routes on the desktop router: "/api/background"
// switches the background agent, "/api/badge" sets the icon's badge.
#pragma once

#include <functional>
#include <string>

#include "agent/agent.hpp"
#include "dashboard/desktop_router.hpp"

namespace sitewarden::dashboard {

// The agent's state (GET) and switching it (POST {"enabled"}).
DesktopRouter::Route backgroundRoute(agent::Paths paths);
// POST {"count"}: `setBadge` gets the count in decimal, or "" for none.
DesktopRouter::Route badgeRoute(std::function<void(const std::string& label)> setBadge);

// Both routes, the badge going to the platform's dock.
void addDesktopRoutes(DesktopRouter& router, const agent::Paths& paths);

}  // namespace sitewarden::dashboard
