#include "platform/gtk/gtk_status_item.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_dbusmenu.h"
#include "platform/gtk/gtk_log.h"
#include "platform/gtk/gtk_session_bus.h"
#include "platform/gtk/gtk_text.h"
#include "platform/gtk/gtk_tray_pictures.h"

namespace tarnwick::platform::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Ayatana hosts reserve room for the label by this text, so a count that grows from one
// digit to two does not shift the panel.
constexpr const char* kLabelGuide = " 99";

constexpr int kCallTimeoutMs = 25000;

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <property name="XAyatanaOrderingIndex" type="u" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <method name="ProvideXdgActivationToken">
      <arg name="token" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewMenu"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
    <signal name="XAyatanaNewLabel">
      <arg name="label" type="s"/>
      <arg name="guide" type="s"/>
    </signal>
  </interface>
</node>
)XML";

GDBusNodeInfo* introspection() {
    // Parsed once and kept: the registrations point into it for the life of the process.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

// The bundle's pictures for the symbols the core names. Symbolic ones, so that every panel
// draws them in its own text colour, light or dark; the attention picture has a shape of its
// own, since a recoloured picture cannot tell attention by colour alone.
struct Symbol {
    const char* symbol;
    const char* icon;
    const char* attentionIcon;
};
constexpr Symbol kSymbols[] = {
    {"square.grid.2x2", "org.tarnwick.Tarnwick-symbolic", "org.tarnwick.Tarnwick-attention-symbolic"},
};

}  // namespace

struct StatusItemGtk::State {
    GObjectPtr<GDBusConnection> bus;
    StatusItemOptions options;
    std::string iconDir;
    std::string iconName;
    std::string attentionIconName;
    GVariant* pixmaps = nullptr;
    // The attention picture as pixels: the bundle's renderings, or, while a count shows,
    // the picture with the count drawn into it.
    GVariant* attentionPixmaps = nullptr;

    std::string label;
    std::string badgeText;
    std::string toolTip;
    bool needsAttention = false;

    DbusMenu menu;
    guint itemObject = 0;
    guint watch = 0;
    GObjectPtr<GCancellable> cancellable;

    // The watcher we registered with, or are registering with; empty while none is on the
    // bus. Each new owner gets a registration of its own.
    std::string watcherOwner;
    bool registered = false;
    std::uint64_t attempt = 0;

    // A token handed over by ProvideXdgActivationToken, for the Activate that follows it.
    std::string pendingToken;

    std::function<void(const StatusItemActivation&)> onActivate;
    std::weak_ptr<State> self;
    // Brings the item to a new session bus when the one it was served on goes away.
    std::unique_ptr<BusReconnector> reconnect;

    const char* status() const { return needsAttention ? "NeedsAttention" : "Active"; }

    void emit(const char* path, const char* interface, const char* member, GVariant* args) {
        if (!bus) {
            if (args) g_variant_unref(g_variant_ref_sink(args));
            return;
        }
        g_dbus_connection_emit_signal(bus.get(), nullptr, path, interface, member, args, nullptr);
    }

    void registerWithWatcher();
    // Serves the item on `bus` and looks for the watcher there.
    void attach();
    // Lets go of a bus that went away, with everything served and watched on it.
    void detach();

    void activate(StatusItemActivation activation) {
        if (auto handler = onActivate) handler(activation);
    }
};

namespace {

using WeakState = std::weak_ptr<StatusItemGtk::State>;

struct RegisterCall {
    WeakState state;
    std::uint64_t attempt;
};

void onRegistered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RegisterCall> call(static_cast<RegisterCall*>(data));
    g_autoptr(GError) error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    auto state = call->state.lock();
    if (!state || call->attempt != state->attempt) return;
    state->registered = reply != nullptr;
    if (!reply) {
        logLine(std::string("the tray host did not take the item: ") +
                (error ? error->message : "no reply"));
    }
}

GVariant* toolTipOf(const StatusItemGtk::State& s) {
    return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), s.options.title.c_str(),
                         s.toolTip.c_str());
}

GVariant* itemProperty(const StatusItemGtk::State& s, const char* name) {
    std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("tarnwick");
    if (n == "Title") return g_variant_new_string(s.options.title.c_str());
    if (n == "Status") return g_variant_new_string(s.status());
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconThemePath") return g_variant_new_string(s.iconDir.c_str());
    // While a count shows, the pictures are the count's pixels and no name: every host
    // looks a name up before it draws pixels, and xfce4-panel draws the plain picture even
    // while the item asks for attention.
    if (n == "IconName") return g_variant_new_string(s.badgeText.empty() ? s.iconName.c_str() : "");
    if (n == "IconPixmap") return s.badgeText.empty() ? s.pixmaps : s.attentionPixmaps;
    if (n == "OverlayIconName") return g_variant_new_string("");
    // No overlay: a host that scales it to the whole icon (xfce4-panel) covers the
    // picture with it. The count is in the attention picture instead.
    if (n == "OverlayIconPixmap") return emptyPixmaps();
    if (n == "AttentionIconName") return g_variant_new_string(s.badgeText.empty() ? s.attentionIconName.c_str() : "");
    if (n == "AttentionIconPixmap") return s.attentionPixmaps;
    if (n == "AttentionMovieName") return g_variant_new_string("");
    if (n == "ToolTip") return toolTipOf(s);
    // The host sends Activate on a left click and opens the menu on a right one.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kStatusMenuPath);
    if (n == "XAyatanaLabel") return g_variant_new_string(s.label.c_str());
    if (n == "XAyatanaLabelGuide") return g_variant_new_string(s.label.empty() ? "" : kLabelGuide);
    if (n == "XAyatanaOrderingIndex") return g_variant_new_uint32(0);
    return nullptr;
}

void itemMethod(GDBusConnection*, const char*, const char*, const char*, const char* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* s = static_cast<StatusItemGtk::State*>(data);
    auto strong = s->self.lock();
    if (g_str_equal(method, "Activate")) {
        gint32 x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        StatusItemActivation activation;
        activation.point = Point{x, y};
        activation.activation.token = std::exchange(s->pendingToken, {});
        s->activate(activation);
        return;
    }
    if (g_str_equal(method, "ProvideXdgActivationToken")) {
        const char* token = nullptr;
        g_variant_get(parameters, "(&s)", &token);
        s->pendingToken = token ? token : "";
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // A right click opens the menu the host reads itself; middle clicks and scrolling mean
    // nothing here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* getItemProperty(GDBusConnection*, const char*, const char*, const char*,
                          const char* name, GError** error, gpointer data) {
    GVariant* value = itemProperty(*static_cast<StatusItemGtk::State*>(data), name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    // Pixmaps are kept and handed out with a reference of the caller's own.
    return value ? (g_variant_is_floating(value) ? value : g_variant_ref(value)) : nullptr;
}

constexpr GDBusInterfaceVTable kItemVTable = {itemMethod, getItemProperty, nullptr, {}};

void onWatcherAppeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
    auto* s = static_cast<StatusItemGtk::State*>(data);
    if (s->watcherOwner == owner) return;
    // A new watcher (a desktop shell that restarted) knows nothing of us.
    s->watcherOwner = owner;
    s->registered = false;
    s->registerWithWatcher();
}

void onWatcherVanished(GDBusConnection*, const char*, gpointer data) {
    auto* s = static_cast<StatusItemGtk::State*>(data);
    s->watcherOwner.clear();
    s->registered = false;
    ++s->attempt;
}

}  // namespace

void StatusItemGtk::State::registerWithWatcher() {
    if (!bus || !itemObject || watcherOwner.empty()) return;
    ++attempt;
    // Sent to the owner we saw, so a registration never lands on a watcher that came after
    // it unannounced. The item is named by its object path on our own connection, not by a
    // bus name of its own: GNOME's AppIndicator extension watches a registered name and, as
    // the name is first seen, forgets the item's Id and Menu and reads them again; when
    // that lands inside its set-up of the item, the set-up fails and the item is never
    // drawn. Every watcher takes a path (the sender is the item's connection).
    g_dbus_connection_call(bus.get(), watcherOwner.c_str(), kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", kStatusItemPath),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable.get(),
                           onRegistered, new RegisterCall{self, attempt});
}

StatusItemGtk::StatusItemGtk(const StatusItemOptions& options, std::string iconDir,
                             GDBusConnection* bus)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.self = state_;
    s.options = options;
    s.options.title = validUtf8(options.title);
    s.iconDir = std::move(iconDir);
    s.cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    const Symbol* symbol = nullptr;
    for (const Symbol& candidate : kSymbols) {
        if (options.icon == candidate.symbol) symbol = &candidate;
    }
    // A symbol the bundle has no picture for leaves the item without one, and the host
    // shows its own placeholder.
    if (symbol) {
        s.iconName = symbol->icon;
        s.attentionIconName = symbol->attentionIcon;
    }
    s.pixmaps = pixmapsOf(s.iconDir, symbol ? symbol->icon : nullptr);
    s.attentionPixmaps = pixmapsOf(s.iconDir, symbol ? symbol->attentionIcon : nullptr);

    connectToSessionBus(bus, "the tray item", s.bus, s.reconnect, [&s] { s.attach(); }, [&s] { s.detach(); });
}

void StatusItemGtk::State::attach() {
    GDBusNodeInfo* info = introspection();
    g_autoptr(GError) error = nullptr;
    itemObject = g_dbus_connection_register_object(
        bus.get(), kStatusItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface),
        &kItemVTable, this, nullptr, &error);
    if (!itemObject) {
        logLine(std::string("could not serve the tray item: ") + error->message);
        return;
    }
    // Both objects are served before the watcher is looked for, so a host that reads the
    // item as soon as it hears of it finds everything there.
    menu.serve(bus.get(), kStatusMenuPath);
    watch = g_bus_watch_name_on_connection(bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           onWatcherAppeared, onWatcherVanished, this, nullptr);
}

void StatusItemGtk::State::detach() {
    if (watch) g_bus_unwatch_name(std::exchange(watch, 0));
    menu.stop();
    if (itemObject) g_dbus_connection_unregister_object(bus.get(), std::exchange(itemObject, 0));
    registered = false;
    watcherOwner.clear();
    ++attempt;
    bus.reset();
}

StatusItemGtk::~StatusItemGtk() {
    State& s = *state_;
    s.reconnect.reset();
    g_cancellable_cancel(s.cancellable.get());
    s.detach();
    if (s.pixmaps) g_variant_unref(s.pixmaps);
    if (s.attentionPixmaps) g_variant_unref(s.attentionPixmaps);
}

void StatusItemGtk::setLabel(const std::string& label) {
    State& s = *state_;
    const std::string valid = validUtf8(label);
    if (s.label == valid) return;
    s.label = valid;
    s.emit(kStatusItemPath, kItemInterface, "XAyatanaNewLabel",
           g_variant_new("(ss)", valid.c_str(), valid.empty() ? "" : kLabelGuide));
}

void StatusItemGtk::setBadge(const std::string& text) {
    State& s = *state_;
    const std::string valid = validUtf8(text);
    if (s.badgeText == valid) return;
    s.badgeText = valid;
    GVariant* drawn = valid.empty() ? pixmapsOf(s.iconDir, s.attentionIconName.empty() ? nullptr : s.attentionIconName.c_str())
                                    : countPixmaps(s.iconDir, s.attentionIconName.empty() ? nullptr : s.attentionIconName.c_str(), valid);
    g_variant_unref(std::exchange(s.attentionPixmaps, drawn));
    s.emit(kStatusItemPath, kItemInterface, "NewIcon", nullptr);
    s.emit(kStatusItemPath, kItemInterface, "NewAttentionIcon", nullptr);
}

void StatusItemGtk::setMenu(std::vector<StatusMenuEntry> entries) { state_->menu.setEntries(std::move(entries)); }

void StatusItemGtk::setMenuHandler(std::function<void(int, const Activation&)> handler) {
    state_->menu.setHandler(std::move(handler));
}

void StatusItemGtk::setToolTip(const std::string& text) {
    State& s = *state_;
    const std::string valid = validUtf8(text);
    if (s.toolTip == valid) return;
    s.toolTip = valid;
    s.emit(kStatusItemPath, kItemInterface, "NewToolTip", nullptr);
}

void StatusItemGtk::setNeedsAttention(bool needsAttention) {
    State& s = *state_;
    if (s.needsAttention == needsAttention) return;
    s.needsAttention = needsAttention;
    s.emit(kStatusItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", s.status()));
}

void StatusItemGtk::setActivateHandler(std::function<void(const StatusItemActivation&)> handler) {
    state_->onActivate = std::move(handler);
}

bool StatusItemGtk::hosted() const { return state_->registered; }

std::string StatusItemGtk::busName() const {
    const State& s = *state_;
    const char* name = s.bus ? g_dbus_connection_get_unique_name(s.bus.get()) : nullptr;
    return name ? name : "";
}

}  // namespace tarnwick::platform::gtk
