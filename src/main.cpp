// sitewarden: the windowed application.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "config/store.hpp"
#include "core/appdata.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "dashboard/desktop_router.hpp"
#include "dashboard/desktop_routes.hpp"
#include "dashboard/server.hpp"
#include "history/log.hpp"
#include "notify/notify.hpp"
#include "scheduler/scheduler.hpp"
#include "window/geometry.hpp"
#include "window/shell.hpp"

namespace sitewarden {
namespace {

Status run(bool schedulePass) {
    // The application data folder, not the site store's folder.
    std::string appDir = TRY(appDataDir());
    TRY(mkdirAll(appDir, 0700));

    const char* storePath = std::getenv("VANTOR_CONFIG");
    config::Store store = TRY_WRAP("open site store", config::Store::New(storePath ? storePath : ""));

    // These live until the process ends: requests still being served when
    // the window closes keep using them, so they are never destroyed.
    auto sched = scheduler::makeScheduler(store);
    sched->notify = notify::notifyFailure;
    auto history = std::make_shared<history::Log>(history::DefaultPath(store.Path()));
    if (schedulePass) {
        // One headless pass: its outcomes are events in the history log, and
        // the exit status stays 0 whatever they are.
        dashboard::Server recorder(store, history);
        recorder.setScheduler(sched);
        auto ctx = Context::withTimeout(Context::background(), std::chrono::hours(2));
        sched->RunOnce(ctx);
        ctx->cancel();
        return {};
    }
    agent::Paths agentPaths = TRY(agent::Resolve(appDir));
    agentPaths.Env = agent::passEnvironment(store.Path());
    auto* server = new dashboard::Server(store, history);
    server->setScheduler(sched);
    auto* router = new dashboard::DesktopRouter(*server);
    dashboard::addDesktopRoutes(*router, agentPaths);

    std::string geometryPath = joinPath(appDir, window::kGeometryFile);
    const auto [saved, found] = window::Load(geometryPath);
    window::WindowOptions options;
    options.dataDir = appDir;
    window::applySaved(options, saved, found);
    // The scheduler's loop lives while the window is open.
    auto loop = Context::withCancel(Context::background());
    auto ran = window::runWindow(
        options, *router,
        [sched, loop, saved, found](window::Window& w) {
            window::restorePosition(w, saved, found);
            std::thread([sched, loop] { sched->Run(loop); }).detach();
        },
        [loop, server, geometryPath, saved, found](window::Window& w) {
            window::saveOnClose(w, geometryPath, saved, found);
            loop->cancel();
            server->cancelOperations();
        });
    // Cancelled operations kill their programs and remove what they left
    // half done; give them the moment that takes.
    server->waitForOperations(std::chrono::seconds(10));
    return ran;
}

}  // namespace
}  // namespace sitewarden

int main(int argc, char** argv) {
    int code = 0;
    bool schedulePass = argc > 1 && std::string(argv[1]) == "--schedule-pass";
    if (auto st = sitewarden::run(schedulePass); !st) {
        sitewarden::logLine("vantor-desktop: " + st.error().text());
        code = 1;
    }
    // Request threads may still be running; end without tearing down
    // objects they use.
    std::fflush(nullptr);
    std::_Exit(code);
}
