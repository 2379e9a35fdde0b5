// Connects the scheduler to real backups.
#include "backup/create.hpp"
#include "backup/verify.hpp"
#include "offsite/copies.hpp"
#include "runner/runner.hpp"
#include "runner/wpcli.hpp"
#include "scheduler/scheduler.hpp"

namespace sitewarden::scheduler {

// The backup and after-backup steps each write their runner output into a new in-memory log buffer
// that is dropped when the call returns. Verification fails with the first problem of the set, and
// dependency checks ignore the context.
std::shared_ptr<Scheduler> makeScheduler(const config::Store& store) {
    auto s = std::make_shared<Scheduler>(store);
    s->backup = [](const ContextPtr& ctx, const config::Site& site, const std::string& scope,
                   const std::string& dir) -> Result<std::string> {
        auto log = std::make_shared<runner::LogBuffer>();
        return backup::Create(runner::Runner::logTo(log), ctx, site, scope, dir);
    };
    s->verify = [](const std::string& setDir) -> Status {
        backup::Manifest m = TRY(backup::ReadManifest(setDir));
        backup::Verification v = backup::verifySet(setDir, m);
        if (!v.ok) return fail(backup::firstProblem(v));
        return {};
    };
    s->missingDependencies = [](const ContextPtr&, const config::Site& site) {
        return runner::CheckDependencies(site);
    };
    // The store's folder is copied into the after-backup step, so that step does not depend on
    // `store` outliving this call.
    const std::string storeDir = store.Dir();
    s->afterBackup = [storeDir](const ContextPtr& ctx, const config::Site& site,
                                const std::string& setDir) -> std::vector<Event> {
        std::vector<Event> events;
        auto log = std::make_shared<runner::LogBuffer>();
        // Each off-site outcome becomes one "offsite" event. It is stamped with the system clock,
        // even when the scheduler has its own clock.
        for (auto& o : offsite::copyNewSet(runner::Runner::logTo(log), ctx, storeDir, setDir, site.schedule.Keep))
            events.push_back({.at = Time::now(), .site = site.Name, .kind = "offsite", .message = std::move(o.message), .ok = o.ok});
        return events;
    };
    return s;
}

}  // namespace sitewarden::scheduler
