// Showing a folder in the platform's file manager.
#pragma once

#include <string>

#include "core/context.hpp"
#include "core/error.hpp"

namespace sitewarden::dashboard {

// Opens `folder` in the file manager. The program that asks the file manager
// may return before its window is up; a failure or a context that ends first
// is an error.
Status revealInFileManager(const ContextPtr& ctx, const std::string& folder);

}  // namespace sitewarden::dashboard
