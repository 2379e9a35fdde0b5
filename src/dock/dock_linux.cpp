// Linux: the count goes to docks and task managers as the launcher entry
// of "sitewarden.desktop" (the com.canonical.Unity.LauncherEntry signal).
#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "core/session_bus.hpp"
#include "dock/dock.hpp"

namespace sitewarden::dock {
namespace {

constexpr const char* kAppUri = "application://sitewarden.desktop";
constexpr const char* kObjectPath = "/com/canonical/unity/launcherentry/sitewarden";

// The count a label stands for; none for an empty or other text.
std::optional<std::int64_t> countOf(const std::string& label) {
    if (label.empty() || label.size() > 18 || label.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(label);
}

bool emit(GDBusConnection* bus, const std::string& label) {
    auto count = countOf(label);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    GError* err = nullptr;
    bool ok = g_dbus_connection_emit_signal(bus, nullptr, kObjectPath, "com.canonical.Unity.LauncherEntry", "Update",
                                            g_variant_new("(sa{sv})", kAppUri, &props), &err) &&
              g_dbus_connection_flush_sync(bus, nullptr, &err);
    if (err) g_error_free(err);
    return ok;
}

// Signals go out from one thread of their own, newest label last, so
// SetBadge never waits for the bus.
class Sender {
public:
    static Sender& get() {
        static Sender* sender = [] {
            auto* s = new Sender;  // lives as long as the process
            std::thread([s] { s->run(); }).detach();
            return s;
        }();
        return *sender;
    }

    void post(const std::string& label) {
        {
            std::lock_guard lock(mu_);
            pending_ = label;
        }
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::string label;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return pending_.has_value(); });
                label = std::move(*pending_);
                pending_.reset();
            }
            // A bus that went away since the last signal gets one new connection.
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (!bus_) bus_ = connectSessionBus();
                if (!bus_) break;  // no session bus: nobody to tell
                if (emit(bus_, label)) break;
                g_object_unref(bus_);
                bus_ = nullptr;
            }
        }
    }

    std::mutex mu_;  // guards pending_
    std::condition_variable cv_;
    std::optional<std::string> pending_;
    GDBusConnection* bus_ = nullptr;  // the sender thread's own
};

}  // namespace

void showOnIcon(const std::string& label) { Sender::get().post(label); }

}  // namespace sitewarden::dock
