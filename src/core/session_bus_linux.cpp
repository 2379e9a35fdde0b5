/*
 * Finds the session bus address, either from the environment or from the runtime directory's bus
 * socket. It then opens a new, non-shared connection to that address synchronously.
 */
#include "core/session_bus.hpp"

#include <cstdlib>
#include <string>

#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden {

GDBusConnection* connectSessionBus() {
    std::string address;
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) {
        address = env;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string socket = joinPath(runtime, "bus");
        // A missing socket means there is no bus; nothing is started.
        if (!fileExists(socket)) return nullptr;
        // The path is escaped as a D-Bus address value, so the separators that address syntax
        // reserves cannot break the address.
        gchar* escaped = g_dbus_address_escape_value(socket.c_str());
        address = std::string("unix:path=") + escaped;
        g_free(escaped);
    } else {
        return nullptr;
    }
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // Errors are not collected; any failure just returns null.
    return g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
}

}  // namespace sitewarden
