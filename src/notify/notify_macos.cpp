// macOS: notifications through osascript.
#include "notify/notify.hpp"
#include "notify/osascript.hpp"

namespace sitewarden::notify {

void show(const std::string& title, const std::string& message) { osascript::show(title, message); }

}  // namespace sitewarden::notify
