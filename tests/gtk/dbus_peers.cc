/*
 * Plays the desktop's side of D-Bus for tests: a notification server and a tray watcher, each with
 * its own connection to the session bus. BusPeer brings the connection, the bus name, calls and
 * signals; each fake's start() exports an object and only then claims the well-known name, so
 * whoever sees the name finds the object behind it. Incoming calls and signals are recorded in
 * members, and then the changed hook runs, if one is set. Outgoing calls wait by spinning the main
 * loop rather than blocking, so code under test living on the same loop can still answer. Without
 * a connection, start() returns false and calls come back empty.
 */
#include "dbus_peers.h"

#include <optional>

#include "main_loop_wait.h"

namespace tarnwick::test {

namespace {

// GDBus checks incoming calls against this description and refuses unknown methods or wrong
// argument types itself. The handler can therefore unpack the parameters without checking them, as
// long as its format strings match the types given here.
constexpr const char* kNotificationsXml = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
)XML";

// Both methods take exactly one string. FakeWatcher::method relies on that, as it unpacks the
// argument before looking at the method's name.
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
)XML";

// The lookup returns a pointer owned by the node, so the interface takes its own reference before
// the node is let go. The XML must parse and must contain the name. Callers keep the result in a
// static, so each description is parsed once per process.
GDBusInterfaceInfo* interfaceOf(const char* xml, const char* name) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    GDBusInterfaceInfo* info = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(node, name));
    g_dbus_node_info_unref(node);
    return info;
}

}  // namespace

BusPeer::BusPeer() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return;
    // A connection of its own, not the shared one from g_bus_get, gives the peer its own unique
    // name, and disconnect() can close it without cutting off other users of the bus in this
    // process. The message bus flag makes GDBus register with the bus, which is what assigns the
    // unique name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

BusPeer::~BusPeer() { disconnect(); }

std::string BusPeer::uniqueName() const {
    const char* name = connection_ ? g_dbus_connection_get_unique_name(connection_) : nullptr;
    return name ? name : "";
}

// Returns true only once the name really belongs to this connection, not when it is merely queued
// for it. Asking again for a name already held gets reply 4 from the bus and counts as a failure.
bool BusPeer::own(const std::string& name) {
    if (!connection_) return false;
    // The peer this one stands in for may have just left the bus and the bus not noticed
    // yet: the request waits in the queue until the name is free, and the bus says
    // NameAcquired when it is ours.
    bool acquired = false;
    // Subscribed before the request goes out, because the signal may arrive while call() is still
    // spinning the loop. Matching on the name as first argument keeps out the NameAcquired that
    // the bus sends for the unique name.
    const guint subscription = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameAcquired",
        "/org/freedesktop/DBus", name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           gpointer data) { *static_cast<bool*>(data) = true; },
        &acquired, nullptr);
    // Flags of 0 neither push out the present owner nor decline the queue, so a busy name gives
    // reply 2 and not an error.
    Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", name.c_str(), 0u));
    guint32 result = 0;
    if (reply) g_variant_get(reply.value, "(u)", &result);
    // 1: the name is ours now; 2: in the queue behind its last owner.
    const bool ok = (result == 1 || result == 2) && spinUntil([&] { return acquired; });
    // The callback writes to a local variable, so the subscription must end before this function
    // returns, on failure too.
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
    return ok;
}

// Closing makes the bus drop the peer's names, as if the service had quit. Clearing connection_
// turns later calls and emits into no-ops and lets the destructor call this again.
void BusPeer::disconnect() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
}

// Sends the call asynchronously and spins the loop until the answer is in. The result is empty on
// failure. The error text, if asked for, is overwritten even on success, then with an empty
// string, but it is left alone when there is no connection.
Variant BusPeer::call(const std::string& destination, const std::string& path,
                      const std::string& interface, const std::string& method, GVariant* args,
                      std::string* error) {
    if (!connection_) {
        // The arguments usually arrive as a floating reference that the call would have taken
        // over. With no call to make, they are sunk and released here, so callers can build them
        // inline without checking for a connection.
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return Variant();
    }
    struct Outcome {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } outcome;
    // No reply type is demanded, so a reply of an unexpected shape still gets through to the
    // caller. After 20000 ms without an answer GDBus finishes the call with an error.
    g_dbus_connection_call(
        connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), args,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Outcome*>(data);
            GError* e = nullptr;
            o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
            if (e) {
                o->error = e->message;
                g_error_free(e);
            }
            o->done = true;
        },
        &outcome);
    spinUntil([&] { return outcome.done; });
    if (error) *error = outcome.error;
    return Variant(outcome.reply);
}

void BusPeer::emit(const std::string& path, const std::string& interface, const std::string& signal,
                   GVariant* args) {
    if (!connection_) return;
    g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), interface.c_str(),
                                  signal.c_str(), args, nullptr);
    // Flushing sends the signal out before returning, so a test may disconnect or drop the peer
    // straight afterwards.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

// ---- The notification server -------------------------------------------------------------

FakeNotificationServer::FakeNotificationServer(std::vector<std::string> caps)
    : capabilities(std::move(caps)) {}

// Runs before the BusPeer destructor closes the connection, so the object can still be
// unregistered. After an explicit disconnect() connection_ is null and that step is skipped. Calls
// still held get no reply.
FakeNotificationServer::~FakeNotificationServer() {
    for (Held& h : held_) g_object_unref(h.invocation);
    if (object_ && connection_) g_dbus_connection_unregister_object(connection_, object_);
}

bool FakeNotificationServer::start() {
    if (!connection_) return false;
    static GDBusInterfaceInfo* info = interfaceOf(kNotificationsXml, "org.freedesktop.Notifications");
    static const GDBusInterfaceVTable vtable = {method, nullptr, nullptr, {}};
    // The object is registered with this as its data, so the server must stay at the same address
    // while it is registered.
    object_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                info, &vtable, this, nullptr, nullptr);
    return object_ && own("org.freedesktop.Notifications");
}

// Handles the calls to the notification object. Each branch records the call before running
// changed, so the hook already sees the new entry, and the hook runs before the reply is sent.
void FakeNotificationServer::method(GDBusConnection*, const char*, const char*, const char*,
                                    const char* name, GVariant* parameters,
                                    GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    std::string_view m = name;
    if (m == "GetCapabilities") {
        ++self->capabilityQueries;
        if (self->changed) self->changed();
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        for (const std::string& c : self->capabilities) g_variant_builder_add(&caps, "s", c.c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
        return;
    }
    if (m == "Notify") {
        NotifyCall call;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        // The &s strings point into parameters and are copied into call just below. The actions
        // iterator and the hints are handed over as owned and must be released, even though the
        // hints are not recorded.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &call.replacesId, &icon, &summary,
                      &body, &actions, &hints, &timeout);
        call.appIcon = icon;
        call.summary = summary;
        call.body = body;
        const char* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) call.actions.push_back(action);
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        // A replacement keeps its id and leaves the counter alone: a call with replacesId 5 is
        // answered with 5, while one with 0 takes the next free number.
        call.id = call.replacesId ? call.replacesId : self->nextId_++;
        self->notifies.push_back(call);
        if (self->changed) self->changed();
        // The call is already in notifies at this point, so a test can see it and act while the
        // sender still waits for its id. The extra reference keeps the invocation alive until
        // releaseHeld.
        if (self->holdReplies) {
            self->held_.push_back({G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)), call.id});
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
        return;
    }
    if (m == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        self->closes.push_back(id);
        if (self->changed) self->changed();
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Sent after the reply, and for any id, even one that was never handed out. Reason 3 means
        // closed by a CloseNotification call.
        self->emitClosed(id, 3);
        return;
    }
    if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "stand-in", "tarnwick", "1", "1.2"));
        return;
    }
    // GDBus refuses methods missing from the XML by itself, so this is reached only by one
    // described there without a branch above.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", name);
}

// Answers the held calls, oldest first, with the ids fixed when they arrived. Sending a reply uses
// up one reference to the invocation, and the unref gives back the one taken when it was held. New
// calls are still held while holdReplies stays set.
void FakeNotificationServer::releaseHeld() {
    for (Held& h : held_) {
        g_dbus_method_invocation_return_value(h.invocation, g_variant_new("(u)", h.id));
        g_object_unref(h.invocation);
    }
    held_.clear();
    if (connection_) g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void FakeNotificationServer::emitAction(std::uint32_t id, const std::string& action) {
    emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
         g_variant_new("(us)", id, action.c_str()));
}

// To send a token along with a click, emit it before emitAction for the same id, since the
// receiver should have it when the action arrives.
void FakeNotificationServer::emitActivationToken(std::uint32_t id, const std::string& token) {
    emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActivationToken",
         g_variant_new("(us)", id, token.c_str()));
}

void FakeNotificationServer::emitClosed(std::uint32_t id, std::uint32_t reason) {
    emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "NotificationClosed",
         g_variant_new("(uu)", id, reason));
}

// ---- The watcher --------------------------------------------------------------------------

FakeWatcher::FakeWatcher() = default;

// Both subscriptions carry a plain this pointer, so they have to end before the object goes. An id
// of 0 means start() never got that far.
FakeWatcher::~FakeWatcher() {
    if (connection_ && subscription_) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    if (connection_ && menuSubscription_) g_dbus_connection_signal_unsubscribe(connection_, menuSubscription_);
    if (connection_ && object_) g_dbus_connection_unregister_object(connection_, object_);
}

bool FakeWatcher::start() {
    if (!connection_) return false;
    static GDBusInterfaceInfo* info = interfaceOf(kWatcherXml, "org.kde.StatusNotifierWatcher");
    static const GDBusInterfaceVTable vtable = {
        method,
        [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
           gpointer data) -> GVariant* {
            auto* self = static_cast<FakeWatcher*>(data);
            std::string_view n = name;
            // Says a host is there although none has to register, so an item that asks first finds
            // a tray to appear in.
            if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (n == "ProtocolVersion") return g_variant_new_int32(0);
            // What is left is RegisteredStatusNotifierItems, the third and last readable property
            // in the XML. It lists the strings just as the items sent them, not the bus names
            // worked out from them.
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            for (const Registration& r : self->registrations) {
                g_variant_builder_add(&items, "s", r.service.c_str());
            }
            return g_variant_builder_end(&items);
        },
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info,
                                                &vtable, this, nullptr, nullptr);
    // No sender and no path are given, because neither is known before an item registers. Signals
    // from every item on the bus are counted, and subscribing before the name is claimed means
    // that the first ones are not missed.
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, "org.kde.StatusNotifierItem", nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
    menuSubscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, "com.canonical.dbusmenu", nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
    return object_ && own("org.kde.StatusNotifierWatcher");
}

void FakeWatcher::method(GDBusConnection* connection, const char* sender, const char*, const char*,
                         const char* name, GVariant* parameters, GDBusMethodInvocation* invocation,
                         gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (g_str_equal(name, "RegisterStatusNotifierItem")) {
        Registration r{service, sender ? sender : "", "", ""};
        // Ayatana items send their object path, KDE's their bus name.
        if (service[0] == '/') {
            r.busName = r.sender;
            r.path = service;
        } else {
            r.busName = service;
            r.path = "/StatusNotifierItem";
        }
        self->registrations.push_back(r);
        if (self->changed) self->changed();
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", service), nullptr);
        return;
    }
    // Only RegisterStatusNotifierHost gets here. It is accepted but not recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Receives the signals of both the items and their menus. The counts go by signal name alone, so
// signals with the same name from different senders or interfaces share one count.
void FakeWatcher::onSignal(GDBusConnection*, const char*, const char*, const char*,
                           const char* signal, GVariant* parameters, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    ++self->signalCounts[signal];
    // The subscription takes signals from any sender, so the type is checked before unpacking, as
    // g_variant_get needs a matching format.
    if (g_str_equal(signal, "LayoutUpdated") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ui)"))) {
        g_variant_get(parameters, "(ui)", &self->lastLayoutRevision, nullptr);
    }
    if (g_str_equal(signal, "ItemsPropertiesUpdated") &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a(ia{sv})a(ias))"))) {
        GVariantIter* rows = nullptr;
        g_variant_get(parameters, "(a(ia{sv})a(ias))", &rows, nullptr);
        gint32 id = 0;
        GVariant* props = nullptr;
        // Unlike g_variant_iter_loop, g_variant_iter_next does not free the values of the round
        // before, so each props is released by hand.
        while (g_variant_iter_next(rows, "(i@a{sv})", &id, &props)) {
            const char* label = nullptr;
            // Updates without a label leave the last known one in place. The second array of the
            // signal, the removed properties, is not read.
            if (g_variant_lookup(props, "label", "&s", &label)) self->updatedLabels[id] = label;
            g_variant_unref(props);
        }
        g_variant_iter_free(rows);
    }
    if (self->changed) self->changed();
}

// The latest registration wins, so after an item registers again the helpers below talk to the new
// one.
std::string FakeWatcher::itemBusName() const {
    return registrations.empty() ? std::string() : registrations.back().busName;
}

std::string FakeWatcher::itemPath() const {
    return registrations.empty() ? std::string("/StatusNotifierItem") : registrations.back().path;
}

// Get wraps its answer in a variant inside a tuple, and the inner value is what callers receive. A
// failed call comes back as an empty Variant.
Variant FakeWatcher::itemProperty(const std::string& name) {
    Variant reply = call(itemBusName(), itemPath(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (!reply) return reply;
    GVariant* value = nullptr;
    g_variant_get(reply.value, "(v)", &value);
    return Variant(value);
}

// True means that the item answered without an error, not that a window came up.
bool FakeWatcher::activate(int x, int y) {
    return static_cast<bool>(call(itemBusName(), itemPath(), "org.kde.StatusNotifierItem",
                                  "Activate", g_variant_new("(ii)", x, y)));
}

// Belongs before activate(), so that the item already holds the token when it raises its window.
bool FakeWatcher::provideToken(const std::string& token) {
    return static_cast<bool>(call(itemBusName(), itemPath(), "org.kde.StatusNotifierItem",
                                  "ProvideXdgActivationToken", g_variant_new("(s)", token.c_str())));
}

// The item's Menu property says where its menu lives, so the path is read afresh on every call. It
// points into menu, which must therefore live until the call is done. Parent 0 with depth -1 asks
// for the whole tree, and the empty name list for all properties.
Variant FakeWatcher::menuLayout() {
    Variant menu = itemProperty("Menu");
    if (!menu) return menu;
    const char* path = g_variant_get_string(menu.value, nullptr);
    const char* none[] = {nullptr};
    return call(itemBusName(), path, "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii^as)", 0, -1, none));
}

// Returns just the top level of the menu; the children of a submenu are skipped. If the layout
// cannot be read, the list is empty and revision is left as it was.
std::vector<FakeWatcher::MenuRow> FakeWatcher::menuRows(std::uint32_t* revision) {
    std::vector<MenuRow> rows;
    Variant layout = menuLayout();
    if (!layout) return rows;
    guint32 number = 0;
    GVariant* root = nullptr;
    g_variant_get(layout.value, "(u@(ia{sv}av))", &number, &root);
    if (revision) *revision = number;
    Variant rootHeld(root);
    // A layout node is (id, properties, children), so index 2 holds the rows. Each row is boxed in
    // a variant of its own and is unwrapped before reading.
    Variant children(g_variant_get_child_value(root, 2));
    for (gsize i = 0; i < g_variant_n_children(children.value); ++i) {
        Variant boxed(g_variant_get_child_value(children.value, i));
        Variant child(g_variant_get_variant(boxed.value));
        MenuRow row;
        GVariant* props = nullptr;
        g_variant_get(child.value, "(i@a{sv}@av)", &row.id, &props, nullptr);
        Variant propsHeld(props);
        const char* text = nullptr;
        // A menu may leave out properties that have their default value, so a missing label or
        // type is no error and the field stays empty.
        if (g_variant_lookup(props, "label", "&s", &text)) row.label = text;
        if (g_variant_lookup(props, "type", "&s", &text)) row.type = text;
        rows.push_back(row);
    }
    return rows;
}

bool FakeWatcher::menuClicked(int id, std::uint32_t timestamp) { return menuEvent(id, "clicked", timestamp); }

// Returns false both when the menu path cannot be read and when the menu answers with an error.
// Only the second case writes to error. The event carries an empty string as data, since the
// signature demands a variant there.
bool FakeWatcher::menuEvent(int id, const std::string& event, std::uint32_t timestamp, std::string* error) {
    Variant menu = itemProperty("Menu");
    if (!menu) return false;
    const char* path = g_variant_get_string(menu.value, nullptr);
    return static_cast<bool>(call(itemBusName(), path, "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, event.c_str(), g_variant_new_string(""),
                                                timestamp),
                                  error));
}

}  // namespace tarnwick::test
