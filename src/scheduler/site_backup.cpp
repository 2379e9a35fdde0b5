// Connects the scheduler to real backups.
#include "backup/create.hpp"
#include "runner/runner.hpp"
#include "runner/wpcli.hpp"
#include "scheduler/scheduler.hpp"

namespace sitewarden::scheduler {

std::shared_ptr<Scheduler> makeScheduler(const config::Store& store) {
    auto s = std::make_shared<Scheduler>(store);
    s->backup = [](const ContextPtr& ctx, const config::Site& site, const std::string& scope,
                   const std::string& dir) -> Status {
        auto log = std::make_shared<runner::LogBuffer>();
        TRY(backup::Create(runner::Runner::logTo(log), ctx, site, scope, dir));
        return {};
    };
    s->missingDependencies = [](const ContextPtr&, const config::Site& site) {
        return runner::CheckDependencies(site);
    };
    return s;
}

}  // namespace sitewarden::scheduler
