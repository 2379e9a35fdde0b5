// Linux: the desktop notification service (org.freedesktop.Notifications)
// on the session bus.
#include <gio/gio.h>

#include <string>

#include "core/session_bus.hpp"
#include "notify/notify.hpp"

namespace sitewarden::notify {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Applies to each D-Bus call here, so a server that never answers holds show for about ten seconds
// per call at most.
constexpr int kTimeoutMs = 10000;

// Servers with "body-markup" read the body as markup; without escaping, a
// message holding "<" or "&" would not arrive as written.
bool readsMarkup(GDBusConnection* bus) {
    // Asks the server for its capability strings; the reply must have the type "(as)", an array of
    // strings.
    GVariant* reply = g_dbus_connection_call_sync(bus, kName, kPath, kName, "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs,
                                                  nullptr, nullptr);
    // A failed call counts as no markup, so the message goes as plain text.
    if (!reply) return false;
    bool markup = false;
    GVariantIter* caps = nullptr;
    const char* cap = nullptr;
    g_variant_get(reply, "(as)", &caps);
    // "&s" borrows each string from the reply, so none is freed here; the iterator and the reply
    // are freed after the loop.
    while (g_variant_iter_next(caps, "&s", &cap))
        if (g_strcmp0(cap, "body-markup") == 0) markup = true;
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    return markup;
}

}  // namespace

void show(const std::string& title, const std::string& message) {
    GDBusConnection* bus = connectSessionBus();
    if (!bus) return;
    // The body is escaped only for servers that read markup; others would show the escaped
    // entities as written.
    std::string body = message;
    if (readsMarkup(bus)) {
        gchar* escaped = g_markup_escape_text(message.c_str(), static_cast<gssize>(message.size()));
        body = escaped;
        g_free(escaped);
    }
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // D-Bus carries UTF-8 only; a site's text may not be.
    gchar* summary = g_utf8_make_valid(title.c_str(), static_cast<gssize>(title.size()));
    gchar* text = g_utf8_make_valid(body.c_str(), static_cast<gssize>(body.size()));
    // Arguments follow the notification spec: application name, 0 so no earlier notification is
    // replaced, no icon, summary, body, no actions, no hints, and -1 for the server's own expiry
    // time.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kName, kPath, kName, "Notify",
        g_variant_new("(susssasa{sv}i)", "Sitewarden", 0u, "", summary, text, &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_free(summary);
    g_free(text);
    g_object_unref(bus);
}

}  // namespace sitewarden::notify
