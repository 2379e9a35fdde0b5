// The desktop's file manager, through xdg-open.
#include "core/command.hpp"
#include "dashboard/reveal.hpp"

namespace sitewarden::dashboard {

Status revealInFileManager(const ContextPtr& ctx, const std::string& folder) {
    // Output stays unpiped: a file manager started by xdg-open may outlive
    // it, and must neither hold our pipes nor be killed with its group.
    Command cmd{.args = {"xdg-open", folder}};
    return cmd.run(ctx).status;
}

}  // namespace sitewarden::dashboard
