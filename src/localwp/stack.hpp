// Local WordPress sites in Docker: a Compose stack in a folder, the site's
// files in its "html" folder and the database's in "db".
#pragma once

#include <string>

#include "runner/runner.hpp"
#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace sitewarden::localwp {

// The stack folder of a registered local Docker site: no host, a root whose
// last element is "html", and "docker-compose.yml" beside that folder.
Result<std::string> stackFolder(const config::Site& site);

// Takes the stack's containers and Compose volumes down; the folder stays.
Status Remove(const runner::Writer& out, const runner::Writer& err, const ContextPtr& ctx,
              const std::string& folder);

}  // namespace sitewarden::localwp
