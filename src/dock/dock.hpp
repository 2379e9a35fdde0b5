// The badge on the application's icon: the count of failures the user has
// not looked at yet. The platform's part is in dock_<platform>.
#pragma once

#include <functional>
#include <string>

namespace sitewarden::dock {

// Sets the badge to `label`; an empty label removes it. The text is copied
// and the change made asynchronously; the call returns at once. Any thread.
void SetBadge(const std::string& label);

// `listener` gets every label given to SetBadge, on the caller's thread, so
// the window can show it too; an empty function stops that.
void followBadge(std::function<void(const std::string& label)> listener);

// The platform's part of SetBadge.
void showOnIcon(const std::string& label);

}  // namespace sitewarden::dock
