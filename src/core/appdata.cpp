/*
 * Builds the application data folder path inside the user's configuration folder, without creating
 * it.
 */
#include "core/appdata.hpp"

#include "core/files.hpp"

namespace sitewarden {

Result<std::string> appDataDir() { return joinPath(TRY(userConfigDir()), "vantor-desktop"); }

}  // namespace sitewarden
