// Connects the scheduler to real backups.
#include "backup/runner.hpp"
#include "backup/wpcli.hpp"
#include "scheduler/scheduler.hpp"

namespace sitewarden::scheduler {

std::shared_ptr<Scheduler> makeScheduler(const config::Store& store) {
    auto s = std::make_shared<Scheduler>(store);
    s->backup = [](const ContextPtr& ctx, const config::Site& site, const std::string& scope,
                   const std::string& dir) -> Status {
        auto log = std::make_shared<backup::LogBuffer>();
        TRY(backup::Runner::logTo(log).Create(ctx, site, scope, dir));
        return {};
    };
    s->missingDependencies = [](const ContextPtr&, const config::Site& site) {
        return backup::CheckDependencies(site);
    };
    return s;
}

}  // namespace sitewarden::scheduler
