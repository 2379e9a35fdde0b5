#include "dock/dock.hpp"

#include <mutex>

namespace sitewarden::dock {
namespace {

std::mutex listenerMu;  // guards listener; held while it runs, so removing it waits
std::function<void(const std::string&)> listener;

}  // namespace

void SetBadge(const std::string& label) {
    {
        std::lock_guard lock(listenerMu);
        if (listener) listener(label);
    }
    showOnIcon(label);
}

void followBadge(std::function<void(const std::string& label)> l) {
    std::lock_guard lock(listenerMu);
    listener = std::move(l);
}

}  // namespace sitewarden::dock
