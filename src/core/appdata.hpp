// The application data folder: "vantor-desktop" in the user's configuration
// folder. It holds the window geometry and the agent's log, not the store.
#pragma once

#include <string>

#include "core/error.hpp"

namespace sitewarden {

Result<std::string> appDataDir();

}  // namespace sitewarden
