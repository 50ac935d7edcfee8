#pragma once
// A session bus connection that comes back. GLib closes a connection for good when its bus
// goes away; the tray item and the notifications then need a new one once a bus answers at
// the session address again, and must serve and subscribe anew on it.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/gtk/gtk_object.h"

namespace tarnwick::platform::gtk {

class BusReconnector {
public:
    // Watches `bus`. When it closes, `onClosed` runs, and then a connection to the session
    // address is tried every `retry` until one is made; `onConnected` gets it, and from then
    // on that one is watched the same way. Everything runs on the main loop.
    BusReconnector(GDBusConnection* bus, std::function<void()> onClosed,
                   std::function<void(GDBusConnection*)> onConnected,
                   std::chrono::milliseconds retry = std::chrono::seconds(2));
    ~BusReconnector();
    BusReconnector(const BusReconnector&) = delete;
    BusReconnector& operator=(const BusReconnector&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The connection a bus client serves on. A connection handed over (by a test) is used as it
// is and never replaced; otherwise the session bus is taken, and brought back through
// `reconnect` after it goes: `detach` lets go of the closed one, `attach` serves and
// subscribes on `bus` again. `attach` also runs once on the first connection. Without any
// session bus, returns false after a log line that names `client`.
bool connectToSessionBus(GDBusConnection* given, const char* client, GObjectPtr<GDBusConnection>& bus,
                         std::unique_ptr<BusReconnector>& reconnect, std::function<void()> attach,
                         std::function<void()> detach);

}  // namespace tarnwick::platform::gtk
