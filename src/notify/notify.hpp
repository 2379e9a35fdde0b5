// System notifications of failed scheduled backups, from the window and
// from the headless pass alike. `show` is the platform's (notify_<platform>).
#pragma once

#include <string>

#include "scheduler/scheduler.hpp"

namespace sitewarden::notify {

// Shows a notification and waits until the system has it; a failure is
// ignored.
void show(const std::string& title, const std::string& message);

// "Sitewarden — <site>", or "Sitewarden" without a site.
std::string failureTitle(const std::string& site);

// The scheduler's notify callback: one notification per failed event.
void notifyFailure(const scheduler::Event& event);

}  // namespace sitewarden::notify
