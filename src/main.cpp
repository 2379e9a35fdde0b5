// sitewarden: the windowed application.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/store.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "dashboard/server.hpp"
#include "window/shell.hpp"

namespace sitewarden {
namespace {

// The desktop router: a few exact paths answered by the desktop itself,
// everything else passed to the API handler.
class DesktopRouter final : public http::Handler {
public:
    using Route = std::function<void(const http::Request&, http::Response&)>;

    explicit DesktopRouter(http::Handler& next) : next_(next) {}

    // Register before the first request; the table is read-only afterwards.
    void handle(std::string path, Route route) { routes_[std::move(path)] = std::move(route); }

    void serve(const http::Request& req, http::Response& res) override {
        if (auto it = routes_.find(req.path); it != routes_.end()) return it->second(req, res);
        next_.serve(req, res);
    }

private:
    http::Handler& next_;
    std::map<std::string, Route> routes_;
};

Status run() {
    // The application data folder, not the site store's folder.
    std::string configDir = TRY(userConfigDir());
    std::string appDir = joinPath(configDir, "vantor-desktop");
    TRY(mkdirAll(appDir, 0700));

    const char* storePath = std::getenv("VANTOR_CONFIG");
    config::Store store = TRY_WRAP("open site store", config::Store::New(storePath ? storePath : ""));

    // These live until the process ends: requests still being served when
    // the window closes keep using them, so they are never destroyed.
    auto* server = new dashboard::Server(store);
    auto* router = new DesktopRouter(*server);
    // Desktop routes ("/api/background", "/api/badge") are registered here.

    window::WindowOptions options;
    options.dataDir = appDir;
    return window::runWindow(options, *router, [](window::Window&) {}, [](window::Window&) {});
}

}  // namespace
}  // namespace sitewarden

int main(int, char**) {
    int code = 0;
    if (auto st = sitewarden::run(); !st) {
        sitewarden::logLine("vantor-desktop: " + st.error().text());
        code = 1;
    }
    // Request threads may still be running; end without tearing down
    // objects they use.
    std::fflush(nullptr);
    std::_Exit(code);
}
