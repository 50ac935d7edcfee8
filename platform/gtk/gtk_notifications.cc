#include "platform/gtk/gtk_notifications.h"

#include <algorithm>
#include <utility>

#include "platform/gtk/gtk_log.h"
#include "platform/gtk/gtk_session_bus.h"
#include "platform/gtk/gtk_text.h"

namespace tarnwick::platform::gtk {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// A server that never answers must not keep a call, and with it the entry, forever.
constexpr int kCallTimeoutMs = 25000;

}  // namespace

struct NotificationCentreGtk::State {
    // One notification of ours, from its first post until the server closes it or we
    // withdraw it.
    struct Entry {
        Notification content;     // the latest content posted under this identifier
        std::uint32_t serverId = 0;  // 0 until Notify has answered
        bool inFlight = false;       // a Notify for it is outstanding
        // Asked for while Notify was outstanding, so carried out when its answer comes.
        bool withdrawOnArrival = false;
        bool replaceOnArrival = false;
        Activation activation;  // from the server's ActivationToken, for the next response
    };

    GObjectPtr<GDBusConnection> bus;
    std::string appIcon;
    GObjectPtr<GCancellable> cancellable;
    guint watch = 0;
    std::vector<guint> subscriptions;

    // The unique name of the server we talk to; empty while none is known. Signals from
    // anyone else are not about our notifications.
    std::string owner;
    // Changes whenever what the server knows is lost, so late answers from an earlier
    // server are recognised and dropped.
    std::uint64_t generation = 0;
    std::optional<NotificationCapabilities> caps;
    bool askingCaps = false;
    // Identifiers whose Notify waits for the capabilities, which decide its actions.
    std::vector<std::string> waiting;

    std::map<std::string, Entry> entries;
    std::map<std::uint32_t, std::string> byServerId;

    std::function<void(const NotificationResponse&)> onResponse;
    std::function<void()> onServerChanged;

    std::weak_ptr<State> self;
    // Follows the session bus to a new connection when the one we spoke on goes away.
    std::unique_ptr<BusReconnector> reconnect;

    // Subscribes to the server's signals on `bus` and looks for the server there.
    void attach();
    // Lets go of a bus that went away: its server, and what it showed, went with it.
    void detach();

    void forgetEverything() {
        entries.clear();
        byServerId.clear();
        waiting.clear();
        caps.reset();
        askingCaps = false;
        ++generation;
    }

    void erase(const std::string& identifier) {
        auto it = entries.find(identifier);
        if (it == entries.end()) return;
        if (it->second.serverId) {
            auto back = byServerId.find(it->second.serverId);
            if (back != byServerId.end() && back->second == identifier) byServerId.erase(back);
        }
        entries.erase(it);
    }

    void askCapabilities();
    void send(const std::string& identifier);
    void notify(const std::string& identifier);
    void close(std::uint32_t serverId);
};

namespace {

using WeakState = std::weak_ptr<NotificationCentreGtk::State>;

struct CallContext {
    WeakState state;
    std::uint64_t generation;
    std::string identifier;
};

GVariant* actionsFor(const Notification& n, bool withActions) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (withActions) {
        if (n.defaultAction) {
            g_variant_builder_add(&actions, "s", "default");
            g_variant_builder_add(&actions, "s", "");
        }
        for (const NotificationAction& a : n.actions) {
            // "default" is the body's; a button under that name would answer for both.
            if (a.identifier == "default" || a.identifier.empty()) continue;
            g_variant_builder_add(&actions, "s", validUtf8(a.identifier).c_str());
            g_variant_builder_add(&actions, "s", validUtf8(a.title).c_str());
        }
    }
    return g_variant_builder_end(&actions);
}

GVariant* hintsFor() {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    // Lets the server group our notifications under the program's launcher entry.
    if (GApplication* app = g_application_get_default()) {
        if (const char* id = g_application_get_application_id(app)) {
            g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(id));
        }
    }
    return g_variant_builder_end(&hints);
}

void onCapabilities(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallContext> call(static_cast<CallContext*>(data));
    g_autoptr(GError) error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto state = call->state.lock();
    if (!state) {
        if (reply) g_variant_unref(reply);
        return;
    }
    if (call->generation != state->generation) {
        // The server changed meanwhile; the new one is asked again.
        if (reply) g_variant_unref(reply);
        return;
    }
    state->askingCaps = false;
    if (!reply) {
        // No server to show anything: what waited is dropped, as delivery is best effort.
        logLine(std::string("no notification server: ") + (error ? error->message : "no reply"));
        std::vector<std::string> waiting = std::exchange(state->waiting, {});
        for (const std::string& identifier : waiting) {
            auto it = state->entries.find(identifier);
            if (it != state->entries.end() && !it->second.inFlight && !it->second.serverId) {
                state->erase(identifier);
            }
        }
        return;
    }
    NotificationCapabilities caps;
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const char* capability = nullptr;
    while (g_variant_iter_next(iter, "&s", &capability)) {
        if (g_str_equal(capability, "actions")) caps.actions = true;
        if (g_str_equal(capability, "body-markup")) caps.bodyMarkup = true;
    }
    g_variant_unref(reply);
    state->caps = caps;
    std::vector<std::string> waiting = std::exchange(state->waiting, {});
    for (const std::string& identifier : waiting) {
        if (state->entries.count(identifier)) state->notify(identifier);
    }
}

void onNotified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallContext> call(static_cast<CallContext*>(data));
    g_autoptr(GError) error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    std::uint32_t id = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
    }
    auto state = call->state.lock();
    if (!state || call->generation != state->generation) return;
    auto it = state->entries.find(call->identifier);
    if (it == state->entries.end()) return;
    auto& entry = it->second;
    entry.inFlight = false;

    if (!reply || id == 0) {
        if (error) logLine(std::string("the notification was not shown: ") + error->message);
        if (entry.withdrawOnArrival) {
            if (entry.serverId) state->close(entry.serverId);
            state->erase(call->identifier);
        } else if (entry.replaceOnArrival) {
            entry.replaceOnArrival = false;
            state->notify(call->identifier);
        } else if (!entry.serverId) {
            state->erase(call->identifier);
        }
        return;
    }

    if (entry.serverId && entry.serverId != id) {
        // The server showed a new notification instead of replacing: the old one goes.
        state->byServerId.erase(entry.serverId);
        state->close(entry.serverId);
    }
    entry.serverId = id;
    state->byServerId[id] = call->identifier;
    if (entry.withdrawOnArrival) {
        state->close(id);
        state->erase(call->identifier);
    } else if (entry.replaceOnArrival) {
        entry.replaceOnArrival = false;
        state->notify(call->identifier);
    }
}

void onSignal(GDBusConnection*, const char* sender, const char*, const char*, const char* member,
              GVariant* parameters, gpointer data) {
    auto* state = static_cast<NotificationCentreGtk::State*>(data);
    // ActionInvoked and NotificationClosed are broadcast for every program's
    // notifications, and a stale server may still speak: only the current server's
    // signals about our own ids count.
    if (state->owner.empty() || !sender || state->owner != sender) return;

    if (g_str_equal(member, "NotificationClosed") &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        std::uint32_t id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        auto back = state->byServerId.find(id);
        if (back == state->byServerId.end()) return;
        std::string identifier = back->second;
        state->byServerId.erase(back);
        auto it = state->entries.find(identifier);
        if (it == state->entries.end()) return;
        if (it->second.inFlight) {
            // A replacement is on its way and brings its own id.
            it->second.serverId = 0;
        } else {
            state->entries.erase(it);
        }
        return;
    }

    if (g_str_equal(member, "ActivationToken") &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        std::uint32_t id = 0;
        const char* token = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &token);
        auto back = state->byServerId.find(id);
        if (back == state->byServerId.end()) return;
        auto it = state->entries.find(back->second);
        if (it != state->entries.end()) it->second.activation.token = token ? token : "";
        return;
    }

    if (g_str_equal(member, "ActionInvoked") &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        std::uint32_t id = 0;
        const char* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        auto back = state->byServerId.find(id);
        if (back == state->byServerId.end()) return;
        auto it = state->entries.find(back->second);
        if (it == state->entries.end()) return;
        NotificationResponse response;
        response.identifier = it->first;
        response.category = it->second.content.category;
        response.userInfo = it->second.content.userInfo;
        response.action = key ? key : "";
        response.activation = std::exchange(it->second.activation, {});
        // The handler may post or withdraw, which changes the books under us: it gets a
        // copy, and it runs last.
        if (auto handler = state->onResponse) handler(response);
        return;
    }
}

void onOwnerAppeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
    auto* state = static_cast<NotificationCentreGtk::State*>(data);
    if (state->owner == owner) return;
    // A server that took over knows nothing of the ids the old one gave. The first server
    // to come may be one our own call started; its answers still belong to it.
    if (!state->owner.empty()) state->forgetEverything();
    state->owner = owner;
    if (!state->caps && !state->askingCaps) state->askCapabilities();
    if (auto handler = state->onServerChanged) handler();
}

void onOwnerVanished(GDBusConnection*, const char*, gpointer data) {
    auto* state = static_cast<NotificationCentreGtk::State*>(data);
    if (state->owner.empty()) return;
    state->owner.clear();
    state->forgetEverything();
}

}  // namespace

void NotificationCentreGtk::State::askCapabilities() {
    if (!bus || askingCaps) return;
    askingCaps = true;
    g_dbus_connection_call(bus.get(), kName, kPath, kInterface, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           cancellable.get(), onCapabilities,
                           new CallContext{self, generation, {}});
}

void NotificationCentreGtk::State::send(const std::string& identifier) {
    if (caps) {
        notify(identifier);
        return;
    }
    if (std::find(waiting.begin(), waiting.end(), identifier) == waiting.end()) {
        waiting.push_back(identifier);
    }
    askCapabilities();
}

void NotificationCentreGtk::State::notify(const std::string& identifier) {
    auto it = entries.find(identifier);
    if (it == entries.end() || !bus) return;
    Entry& entry = it->second;
    const bool withActions = caps && caps->actions;
    const bool markup = caps && caps->bodyMarkup;
    const Notification& n = entry.content;
    const std::string body = notificationBody(n, markup);
    const std::string title = validUtf8(n.title);
    entry.inFlight = true;
    GVariant* args = g_variant_new("(susss@as@a{sv}i)", "Tarnwick", entry.serverId,
                                   validUtf8(appIcon).c_str(), title.c_str(), body.c_str(),
                                   actionsFor(n, withActions), hintsFor(), -1);
    g_dbus_connection_call(bus.get(), kName, kPath, kInterface, "Notify", args,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           cancellable.get(), onNotified,
                           new CallContext{self, generation, identifier});
}

void NotificationCentreGtk::State::close(std::uint32_t serverId) {
    if (!bus || !serverId) return;
    g_dbus_connection_call(bus.get(), kName, kPath, kInterface, "CloseNotification",
                           g_variant_new("(u)", serverId), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kCallTimeoutMs, cancellable.get(), nullptr, nullptr);
}

std::string notificationBody(const Notification& notification, bool bodyMarkup) {
    std::string text = notification.subtitle;
    if (!text.empty() && !notification.body.empty()) text += "\n";
    text += notification.body;
    text = validUtf8(text);
    if (!bodyMarkup) return text;
    g_autofree char* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    return escaped ? escaped : "";
}

NotificationCentreGtk::NotificationCentreGtk(GDBusConnection* bus, std::string appIcon)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.self = state_;
    s.appIcon = std::move(appIcon);
    s.cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    connectToSessionBus(bus, "notifications", s.bus, s.reconnect, [&s] { s.attach(); }, [&s] { s.detach(); });
}

void NotificationCentreGtk::State::attach() {
    for (const char* member : {"ActionInvoked", "NotificationClosed", "ActivationToken"}) {
        subscriptions.push_back(g_dbus_connection_signal_subscribe(
            bus.get(), kName, kInterface, member, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            onSignal, this, nullptr));
    }
    watch = g_bus_watch_name_on_connection(bus.get(), kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           onOwnerAppeared, onOwnerVanished, this, nullptr);
}

void NotificationCentreGtk::State::detach() {
    if (watch) g_bus_unwatch_name(std::exchange(watch, 0));
    for (guint id : std::exchange(subscriptions, {})) g_dbus_connection_signal_unsubscribe(bus.get(), id);
    owner.clear();
    forgetEverything();
    bus.reset();
}

NotificationCentreGtk::~NotificationCentreGtk() {
    State& s = *state_;
    s.reconnect.reset();
    g_cancellable_cancel(s.cancellable.get());
    if (s.watch) g_bus_unwatch_name(std::exchange(s.watch, 0));
    for (guint id : s.subscriptions) g_dbus_connection_signal_unsubscribe(s.bus.get(), id);
}

std::optional<NotificationCapabilities> NotificationCentreGtk::capabilities() const {
    return state_->caps;
}

void NotificationCentreGtk::post(const Notification& notification) {
    State& s = *state_;
    if (!s.bus || notification.identifier.empty()) return;
    auto& entry = s.entries[notification.identifier];
    entry.content = notification;
    entry.withdrawOnArrival = false;
    if (entry.inFlight) {
        entry.replaceOnArrival = true;
        return;
    }
    s.send(notification.identifier);
}

void NotificationCentreGtk::withdraw(const std::vector<std::string>& identifiers) {
    State& s = *state_;
    for (const std::string& identifier : identifiers) {
        auto it = s.entries.find(identifier);
        if (it == s.entries.end()) continue;
        State::Entry& entry = it->second;
        if (entry.inFlight) {
            entry.withdrawOnArrival = true;
            entry.replaceOnArrival = false;
            continue;
        }
        s.waiting.erase(std::remove(s.waiting.begin(), s.waiting.end(), identifier),
                        s.waiting.end());
        s.close(entry.serverId);
        s.erase(identifier);
    }
}

void NotificationCentreGtk::setResponseHandler(
    std::function<void(const NotificationResponse&)> handler) {
    state_->onResponse = std::move(handler);
}

void NotificationCentreGtk::setServerChangedHandler(std::function<void()> handler) {
    state_->onServerChanged = std::move(handler);
}

std::optional<std::uint32_t> NotificationCentreGtk::serverId(const std::string& identifier) const {
    auto it = state_->entries.find(identifier);
    if (it == state_->entries.end() || !it->second.serverId) return std::nullopt;
    return it->second.serverId;
}

}  // namespace tarnwick::platform::gtk
