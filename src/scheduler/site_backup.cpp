// Connects the scheduler to real backups.
#include "backup/create.hpp"
#include "backup/verify.hpp"
#include "runner/runner.hpp"
#include "runner/wpcli.hpp"
#include "scheduler/scheduler.hpp"

namespace sitewarden::scheduler {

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
    return s;
}

}  // namespace sitewarden::scheduler
