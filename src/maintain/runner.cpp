#include "maintain/runner.hpp"

#include "backup/create.hpp"
#include "core/quote.hpp"

namespace sitewarden::maintain {

Runner Runner::standard(Writer out) {
    Runner r;
    r.Out = out;
    r.MakeBackup = [out](const ContextPtr& ctx, const backup::Scope& scope,
                         const config::Site& site) -> Result<std::string> {
        std::string dir = TRY(backup::DefaultOutputDir());
        return backup::Create(runner::Runner{.Out = out, .Err = out, .Excludes = {}}, ctx, site, scope, dir);
    };
    r.RunWP = [](const ContextPtr& ctx, const std::vector<std::string>& args,
                 const config::Site& site) -> Result<std::string> {
        return runner::Runner{}.WPOutput(ctx, site, args);
    };
    return r;
}

void Runner::line(std::string_view text) const {
    if (Out) Out(std::string(text) + "\n");
}

Result<std::string> Snapshot(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                             const backup::Scope& scope, std::string_view reason) {
    r.line("Snapshot before " + std::string(reason) + " (" + scope + ")…");
    auto folder = r.MakeBackup(ctx, scope, site);
    if (!folder)
        return failWrap("the snapshot before " + std::string(reason) + " failed, so nothing was changed",
                        std::move(folder).error());
    r.line("Snapshot saved: " + *folder);
    return *folder;
}

std::string headline(std::string_view text) {
    std::string trimmed = trimSpace(text);
    return trimSpace(trimmed.substr(0, trimmed.find('\n')));
}

}  // namespace sitewarden::maintain
