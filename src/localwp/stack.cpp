#include "localwp/stack.hpp"

#include "runner/transport.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden::localwp {

Result<std::string> stackFolder(const config::Site& site) {
    const std::string root = trimSpace(site.Root);
    if (site.Remote() || root.empty()) return fail("site does not look like a vantor local Docker site");
    const std::string clean = cleanPath(root);
    const std::string folder = dirName(clean);
    if (baseName(clean) != "html" || !fileExists(joinPath(folder, "docker-compose.yml")))
        return fail("site does not look like a vantor local Docker site");
    return folder;
}

Status Remove(const runner::Writer& out, const runner::Writer& err, const ContextPtr& ctx,
              const std::string& folder) {
    if (out) out("→ Removing local WordPress stack and volumes...\n");
    Command cmd = runner::dockerCompose(folder, {"down", "-v", "--remove-orphans"});
    cmd.stdoutTo = out ? Output::to([&](std::string_view s) { out(s); }) : Output::discard();
    std::string errors;
    cmd.stderrTo = Output::to([&](std::string_view s) {
        errors.append(s);
        if (err) err(s);
    });
    Outcome res = cmd.run(ctx);
    if (!res.ok()) return failWrap("docker compose down", runner::commandError(std::move(res.status).error(), errors));
    return {};
}

}  // namespace sitewarden::localwp
