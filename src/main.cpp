// sitewarden: the windowed application.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/store.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "dashboard/desktop_router.hpp"
#include "dashboard/server.hpp"
#include "history/log.hpp"
#include "window/shell.hpp"

namespace sitewarden {
namespace {

Status run() {
    // The application data folder, not the site store's folder.
    std::string configDir = TRY(userConfigDir());
    std::string appDir = joinPath(configDir, "vantor-desktop");
    TRY(mkdirAll(appDir, 0700));

    const char* storePath = std::getenv("VANTOR_CONFIG");
    config::Store store = TRY_WRAP("open site store", config::Store::New(storePath ? storePath : ""));

    // These live until the process ends: requests still being served when
    // the window closes keep using them, so they are never destroyed.
    auto history = std::make_shared<history::Log>(history::DefaultPath(store.Path()));
    auto* server = new dashboard::Server(store, history);
    auto* router = new dashboard::DesktopRouter(*server);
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
