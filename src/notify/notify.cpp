/*
 * Turns a failed scheduler event into a notification titled with its site and carrying its
 * message.
 */
#include "notify/notify.hpp"

namespace sitewarden::notify {

std::string failureTitle(const std::string& site) {
    return site.empty() ? "Sitewarden" : "Sitewarden \u2014 " + site;
}

void notifyFailure(const scheduler::Event& event) { show(failureTitle(event.site), event.message); }

}  // namespace sitewarden::notify
