// Finder, through open.
#include "core/command.hpp"
#include "dashboard/reveal.hpp"

namespace sitewarden::dashboard {

// The folder goes to open as its own argument; only the run's status is returned.
Status revealInFileManager(const ContextPtr& ctx, const std::string& folder) {
    Command cmd{.args = {"open", folder}};
    return cmd.run(ctx).status;
}

}  // namespace sitewarden::dashboard
