/*
 * Notices when a D-Bus connection closes and keeps trying until a new one is made. The closed
 * connection is dropped, the client is told, and a repeating timer starts asynchronous attempts;
 * the first to succeed stops the timer, is watched in turn and goes to the client.
 * connectToSessionBus wires this to a client's bus pointer and its attach and detach. Signal and
 * timer callbacks hold the state as a raw pointer, so the destructor has to remove both.
 */
#include "platform/gtk/gtk_session_bus.h"

#include <string>
#include <utility>

#include "platform/gtk/gtk_log.h"
#include "platform/gtk/gtk_object.h"

namespace tarnwick::platform::gtk {

struct BusReconnector::State {
    GObjectPtr<GDBusConnection> watched;
    gulong closedHandler = 0;
    guint timer = 0;
    bool connecting = false;
    std::chrono::milliseconds retry;
    GObjectPtr<GCancellable> cancellable;
    std::function<void()> onClosed;
    std::function<void(GDBusConnection*)> onConnected;
    // Weak, since a strong pointer to itself would keep the state alive for ever.
    std::weak_ptr<State> self;

    void watch(GDBusConnection* bus);
    void unwatch();
    void tryConnecting();
};

namespace {

using WeakState = std::weak_ptr<BusReconnector::State>;

// Where the session bus is to be found again: the address the session gave us, or the
// per-user socket. GLib would fall back to starting a bus of its own through dbus-launch,
// which is no way to find the session's bus again and must not happen on every retry.
std::string sessionAddress() {
    const char* given = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (given && *given) return given;
    const char* runtime = g_get_user_runtime_dir();
    if (!runtime) return "";
    g_autofree char* socket = g_build_filename(runtime, "bus", nullptr);
    // No socket yet: the empty address makes tryConnecting skip this tick, and the timer asks
    // again.
    if (!g_file_test(socket, G_FILE_TEST_EXISTS)) return "";
    g_autofree char* escaped = g_dbus_address_escape_value(socket);
    // A space in the path would become %20; /run/user/1000/bus stays as it is.
    return std::string("unix:path=") + escaped;
}

void onNewConnection(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WeakState> weak(static_cast<WeakState*>(data));
    g_autoptr(GError) error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    auto state = weak->lock();
    if (!state) {
        // The reconnector went away during the attempt, so a connection made all the same is
        // released here.
        if (bus) g_object_unref(bus);
        return;
    }
    state->connecting = false;
    // No bus yet: the timer tries again.
    if (!bus) return;
    // Zeroed as well as removed, because the next close starts a timer only when this is 0.
    if (state->timer) g_source_remove(std::exchange(state->timer, 0));
    logLine("the session bus is back: serving the tray item and the notifications on it");
    state->watch(bus);
    g_object_unref(bus);
    if (auto handler = state->onConnected) handler(state->watched.get());
}

}  // namespace

void BusReconnector::State::watch(GDBusConnection* bus) {
    watched = GObjectPtr<GDBusConnection>::retain(bus);
    closedHandler = g_signal_connect(
        bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
            auto* state = static_cast<State*>(data);
            // Keeps the state alive while the client's handler runs.
            auto strong = state->self.lock();
            state->unwatch();
            if (auto handler = state->onClosed) handler();
            if (!state->timer) {
                // The first attempt comes one full interval after the close, and ticks repeat
                // until onNewConnection removes the source.
                state->timer = g_timeout_add(
                    static_cast<guint>(state->retry.count()),
                    [](gpointer d) -> gboolean {
                        static_cast<State*>(d)->tryConnecting();
                        return G_SOURCE_CONTINUE;
                    },
                    state);
            }
        }),
        this);
}

void BusReconnector::State::unwatch() {
    // Disconnected while our reference still holds the connection, which others may keep alive
    // longer than this state.
    if (watched && closedHandler) g_signal_handler_disconnect(watched.get(), closedHandler);
    closedHandler = 0;
    watched.reset();
}

void BusReconnector::State::tryConnecting() {
    if (connecting) return;
    const std::string address = sessionAddress();
    if (address.empty()) return;
    connecting = true;
    // The flags make GLib authenticate and then say Hello, without which a message bus gives no
    // unique name. The callback owns the heap-held weak pointer and frees it, even after a cancel.
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(), onNewConnection, new WeakState(self));
}

BusReconnector::BusReconnector(GDBusConnection* bus, std::function<void()> onClosed,
                               std::function<void(GDBusConnection*)> onConnected,
                               std::chrono::milliseconds retry)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.self = state_;
    s.retry = retry;
    s.cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    s.onClosed = std::move(onClosed);
    s.onConnected = std::move(onConnected);
    if (bus) s.watch(bus);
}

BusReconnector::~BusReconnector() {
    State& s = *state_;
    g_cancellable_cancel(s.cancellable.get());
    if (s.timer) g_source_remove(std::exchange(s.timer, 0));
    s.unwatch();
}

bool connectToSessionBus(GDBusConnection* given, const char* client, GObjectPtr<GDBusConnection>& bus,
                         std::unique_ptr<BusReconnector>& reconnect, std::function<void()> attach,
                         std::function<void()> detach) {
    if (given) {
        bus = GObjectPtr<GDBusConnection>::retain(given);
        attach();
        return true;
    }
    g_autoptr(GError) error = nullptr;
    bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        logLine(std::string("no session bus for ") + client + ": " + error->message);
        // `reconnect` stays unset, so a bus that appears later is not picked up.
        return false;
    }
    attach();
    // `bus` is captured by reference: it must outlive `reconnect`, and is replaced before attach
    // reads it.
    reconnect = std::make_unique<BusReconnector>(
        bus.get(), std::move(detach), [&bus, attach](GDBusConnection* next) {
            bus = GObjectPtr<GDBusConnection>::retain(next);
            attach();
        });
    return true;
}

}  // namespace tarnwick::platform::gtk
