// The user's D-Bus session bus, for the desktop's signals (launcher count,
// notifications). GIO-based, so only the Linux files use it.
#pragma once

#include <gio/gio.h>

namespace sitewarden {

// A private connection to the session bus, or null when there is none.
// Never starts a bus: only an address in DBUS_SESSION_BUS_ADDRESS or the
// socket in $XDG_RUNTIME_DIR counts. The caller unrefs it. Private, so the
// bus going away can never end this process.
GDBusConnection* connectSessionBus();

}  // namespace sitewarden
