/*
 * Answers a tray host's menu calls over D-Bus from a stored list of rows, and signals the host
 * when that list changes. The registration hands GDBus a raw pointer to the State, which
 * menuMethod and getMenuProperty read while serve, stop and setEntries change it. Layouts, group
 * properties and single properties are all built by entryProperties, so a row reads the same
 * whichever call a host makes. Clicks are answered first and then passed to the handler. Rows and
 * handler may be set before serve: they are stored, and signals are dropped while no object is
 * registered.
 */
#include "platform/gtk/gtk_dbusmenu.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/gtk/gtk_object.h"
#include "platform/gtk/gtk_text.h"

namespace tarnwick::platform::gtk {

namespace {

// Must equal the interface name in the XML below; otherwise the lookup in interfaceInfo finds
// nothing to register.
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// GDBus checks the arguments of incoming calls against these signatures before menuMethod runs,
// which is why the format strings there can unpack them without checking types. A signature
// changed here has to change there too.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>
)XML";

GDBusInterfaceInfo* interfaceInfo() {
    // Parsed once and kept: the registrations point into it for the life of the process.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The result belongs to the node info and is not a reference for the caller to release.
    return g_dbus_node_info_lookup_interface(info, kMenuInterface);
}

// dbusmenu hosts read an underscore as the mark of a mnemonic; a label shows as it is.
std::string menuLabel(const std::string& label) {
    std::string out;
    for (char c : label) {
        out += c;
        // "my_file" goes out as "my__file", which a host shows with one underscore again. Going
        // byte by byte is fine in UTF-8, where no longer sequence contains this byte.
        if (c == '_') out += '_';
    }
    return out;
}

}  // namespace

// Owned by the DbusMenu, and for the length of a method call by menuMethod as well, so it can
// outlive its owner while a handler runs.
struct DbusMenu::State {
    GObjectPtr<GDBusConnection> bus;
    std::string path;
    // The registration's id, 0 while nothing is registered; emit and stop go by it.
    guint object = 0;
    // Ids are expected to be unique and not 0: entry() returns the first match, and 0 stands for
    // the root.
    std::vector<StatusMenuEntry> menu;
    // Rises with every new menu, which hosts learn of through LayoutUpdated.
    std::uint32_t menuRevision = 1;
    std::function<void(int, const Activation&)> onMenu;
    // Weak, because a strong pointer to itself would keep the State from ever being freed.
    std::weak_ptr<State> self;

    // Consumes a floating `args` on both paths: sending sinks it, and without a registration it is
    // sunk and released here. Callers can therefore build the arguments in place and forget them.
    void emit(const char* member, GVariant* args) {
        if (!bus || !object) {
            if (args) g_variant_unref(g_variant_ref_sink(args));
            return;
        }
        // The null destination broadcasts the signal, so every host that listens hears of the
        // change.
        g_dbus_connection_emit_signal(bus.get(), nullptr, path.c_str(), kMenuInterface, member, args, nullptr);
    }

    // The pointer leads into `menu` and is good only until setEntries replaces the list. Null for
    // an id that is not there, which includes the root's 0.
    const StatusMenuEntry* entry(int id) const {
        for (const auto& e : menu) {
            if (e.id == id) return &e;
        }
        return nullptr;
    }
};

namespace {

// Null for an unknown name, which getMenuProperty turns into a D-Bus error.
GVariant* menuProperty(const DbusMenu::State&, const char* name) {
    std::string_view n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

bool wanted(GVariant* names, const char* name) {
    // An empty list asks for every property.
    if (!names || g_variant_n_children(names) == 0) return true;
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const char* n = nullptr;
    // "&s" borrows each string from `names`, so the early return leaves nothing to free.
    while (g_variant_iter_next(&iter, "&s", &n)) {
        if (g_str_equal(n, name)) return true;
    }
    return false;
}

// The properties of one menu entry, as a{sv}; null for an id the menu does not have.
GVariant* entryProperties(const DbusMenu::State& s, int id, GVariant* names) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // The root is no entry of the list. Its one property tells the host that it has children to
    // show.
    if (id == 0) {
        if (wanted(names, "children-display")) {
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        }
        return g_variant_builder_end(&props);
    }
    const StatusMenuEntry* e = s.entry(id);
    if (!e) {
        // A builder that is not ended has to be cleared, or what it allocated leaks.
        g_variant_builder_clear(&props);
        return nullptr;
    }
    // A separator carries a type and no label; an ordinary row carries a label and no type, since
    // hosts take a missing type as the standard one.
    if (e->kind == StatusMenuEntry::Kind::Separator) {
        if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else if (wanted(names, "label")) {
        // validUtf8 comes first because g_variant_new_string accepts only valid UTF-8; doubling
        // underscores afterwards keeps it valid.
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menuLabel(validUtf8(e->label)).c_str()));
    }
    if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
}

// Builds the (id, properties, children) triple as a floating variant, or returns null for an id
// the menu does not have.
GVariant* layoutOf(const DbusMenu::State& s, int id, int depth, GVariant* names) {
    GVariant* props = entryProperties(s, id, names);
    if (!props) return nullptr;
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // The menu is flat: only the root has children.
    if (id == 0 && depth != 0) {
        for (const auto& e : s.menu) {
            // Depth 0 gives the root alone, 1 gives it with its rows, and a negative depth means
            // no limit and is passed on as -1. The ids come from the list itself, so
            // entryProperties finds each of them and no null is added.
            g_variant_builder_add(&children, "v", layoutOf(s, e.id, depth > 0 ? depth - 1 : -1, names));
        }
    }
    return g_variant_new("(i@a{sv}@av)", id, props, g_variant_builder_end(&children));
}

// Tells the calls apart by name. Each path answers the invocation exactly once, which also gives
// up the reference to it.
void menuMethod(GDBusConnection*, const char*, const char*, const char*, const char* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* s = static_cast<DbusMenu::State*>(data);
    // Holds the State until this function returns: the handler called further down may destroy the
    // DbusMenu that owns it.
    auto strong = s->self.lock();
    if (g_str_equal(method, "GetLayout")) {
        gint32 parent = 0, depth = -1;
        g_autoptr(GVariant) names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        GVariant* layout = layoutOf(*s, parent, depth, names);
        if (!layout) {
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                       "no such menu entry");
            return;
        }
        // The revision goes out with the layout it belongs to, so a host can compare it with the
        // one LayoutUpdated announced.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", s->menuRevision, layout));
        return;
    }
    if (g_str_equal(method, "GetGroupProperties")) {
        g_autoptr(GVariant) ids = nullptr;
        g_autoptr(GVariant) names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        GVariantBuilder result;
        g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
        GVariantIter iter;
        g_variant_iter_init(&iter, ids);
        gint32 id = 0;
        // Ids the menu does not hold are left out and do not fail the call. An empty list of ids
        // gives an empty result, unlike an empty list of names, which means all of them.
        while (g_variant_iter_next(&iter, "i", &id)) {
            if (GVariant* props = entryProperties(*s, id, names)) {
                g_variant_builder_add(&result, "(i@a{sv})", id, props);
            }
        }
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
        return;
    }
    if (g_str_equal(method, "GetProperty")) {
        gint32 id = 0;
        const char* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        // A list of one name lets entryProperties build just the property asked for. It is sunk
        // because entryProperties only reads it and it has to be released here.
        GVariant* one = g_variant_new_strv(&name, 1);
        g_variant_ref_sink(one);
        GVariant* props = entryProperties(*s, id, one);
        g_variant_unref(one);
        GVariant* value = nullptr;
        if (props) {
            // The lookup returns a reference of its own, so the dictionary can go before the value
            // is sent.
            value = g_variant_lookup_value(props, name, nullptr);
            g_variant_unref(g_variant_ref_sink(props));
        }
        // Reached for an unknown id as well as for a property the entry lacks, such as the label
        // of a separator.
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                       "no such property");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
        return;
    }
    if (g_str_equal(method, "Event") || g_str_equal(method, "EventGroup")) {
        // The events as (id, event, timestamp); EventGroup carries several at once.
        struct Event {
            gint32 id;
            std::string name;
            guint32 timestamp;
        };
        std::vector<Event> events;
        std::vector<gint32> errors;
        if (g_str_equal(method, "Event")) {
            gint32 id = 0;
            const char* name = nullptr;
            g_autoptr(GVariant) payload = nullptr;
            guint32 timestamp = 0;
            g_variant_get(parameters, "(i&s@vu)", &id, &name, &payload, &timestamp);
            events.push_back({id, name ? name : "", timestamp});
        } else {
            g_autoptr(GVariantIter) iter = nullptr;
            g_variant_get(parameters, "(a(isvu))", &iter);
            gint32 id = 0;
            const char* name = nullptr;
            GVariant* payload = nullptr;
            guint32 timestamp = 0;
            // Unlike g_variant_iter_loop, this call does not free the values of the round before,
            // so the payload is released by hand. The name is only borrowed from the message and
            // is copied into the Event.
            while (g_variant_iter_next(iter, "(i&svu)", &id, &name, &payload, &timestamp)) {
                events.push_back({id, name ? name : "", timestamp});
                g_variant_unref(payload);
            }
        }
        // Every id the layout holds is answered, the root and separators included; only
        // ids it does not hold (any more) are errors.
        for (const Event& e : events) {
            if (e.id != 0 && !s->entry(e.id)) errors.push_back(e.id);
        }
        // A single Event with an unknown id fails and ends here. A group succeeds, lists its
        // unknown ids and still acts on the others: clicks on 2 and 99, where only 2 exists,
        // return [99] and run the handler for 2.
        if (g_str_equal(method, "Event")) {
            if (!errors.empty()) {
                g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                           "no such menu entry");
                return;
            }
            // Answered before the handler runs, so the host does not wait for whatever the handler
            // does.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("ai"));
            for (gint32 id : errors) g_variant_builder_add(&list, "i", id);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@ai)", g_variant_builder_end(&list)));
        }
        // The handler may hand over a new menu: what was chosen is read first.
        std::vector<std::pair<int, std::uint32_t>> chosen;
        for (const Event& e : events) {
            const StatusMenuEntry* entry = s->entry(e.id);
            // Other events, and clicks on the root, a separator or an unknown id, have had their
            // answer by now and lead to nothing more.
            if (e.name != "clicked" || !entry || entry->kind != StatusMenuEntry::Kind::Action) continue;
            chosen.emplace_back(e.id, e.timestamp);
        }
        for (const auto& [id, timestamp] : chosen) {
            Activation activation;
            activation.timestamp = timestamp;
            // Called through a copy, since the handler may call setHandler and so replace the
            // function that is running. Reading it anew for each click lets a later one reach the
            // new handler.
            if (auto handler = s->onMenu) handler(id, activation);
        }
        return;
    }
    if (g_str_equal(method, "AboutToShow")) {
        // No update is ever needed before showing, because setEntries signals each change when it
        // happens.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        return;
    }
    if (g_str_equal(method, "AboutToShowGroup")) {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        return;
    }
    // GDBus itself turns away methods the XML does not name, so this answers only for one that is
    // declared there without a branch above.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "no such method");
}

GVariant* getMenuProperty(GDBusConnection*, const char*, const char*, const char*,
                          const char* name, GError** error, gpointer data) {
    GVariant* value = menuProperty(*static_cast<DbusMenu::State*>(data), name);
    // GDBus requires the error to be set whenever a property getter returns null.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

// There is no setter, as the XML declares each property read-only.
constexpr GDBusInterfaceVTable kMenuVTable = {menuMethod, getMenuProperty, nullptr, {}};

}  // namespace

// `self` can be set only once the shared pointer exists, so not by the State's own constructor.
DbusMenu::DbusMenu() : state_(std::make_shared<State>()) { state_->self = state_; }

// The registration holds a raw pointer to the State, so it has to go before the State does.
DbusMenu::~DbusMenu() { stop(); }

bool DbusMenu::serve(GDBusConnection* bus, const char* path) {
    // An earlier registration goes first: overwriting its id would leave it on the old bus with no
    // means to remove it.
    stop();
    State& s = *state_;
    s.bus = GObjectPtr<GDBusConnection>::retain(bus);
    s.path = path;
    // `&s` stays valid because state_ is never replaced during the DbusMenu's life. The result is
    // 0 when the path already has an object with this interface.
    s.object = g_dbus_connection_register_object(bus, path, interfaceInfo(), &kMenuVTable, &s, nullptr, nullptr);
    return s.object != 0;
}

// May be called repeatedly or without serve. Rows, revision and handler stay, so a later serve
// offers the same menu.
void DbusMenu::stop() {
    State& s = *state_;
    if (s.object && s.bus) g_dbus_connection_unregister_object(s.bus.get(), s.object);
    s.object = 0;
    s.bus.reset();
}

void DbusMenu::setEntries(std::vector<StatusMenuEntry> entries) {
    State& s = *state_;
    // Rows that stay but read differently are told as property changes: some hosts (GNOME's
    // AppIndicator extension) read only the structure again on a new layout and keep the
    // labels of rows they already have.
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a(ia{sv})"));
    bool anyChanged = false;
    for (const auto& entry : entries) {
        const StatusMenuEntry* before = s.entry(entry.id);
        // Only a changed label of a row that keeps its id and kind is collected. If row 3 turns
        // from "Open" to "Close" and row 4 is new, the property signal names 3 alone; row 4 comes
        // with the layout.
        if (!before || before->kind != entry.kind || before->label == entry.label) continue;
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menuLabel(validUtf8(entry.label)).c_str()));
        g_variant_builder_add(&changed, "(i@a{sv})", entry.id, g_variant_builder_end(&props));
        anyChanged = true;
    }
    // Replaced after the comparison, which needs the old rows, and before the signals, so that a
    // host reading back at once gets the new ones.
    s.menu = std::move(entries);
    ++s.menuRevision;
    if (anyChanged) {
        s.emit("ItemsPropertiesUpdated",
               g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&changed),
                             g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
    } else {
        g_variant_builder_clear(&changed);
    }
    // Parent 0 tells the host that the whole menu, from the root down, is to be read again.
    s.emit("LayoutUpdated", g_variant_new("(ui)", s.menuRevision, 0));
}

// Replaces the handler before; an empty function is allowed and makes clicks do nothing.
void DbusMenu::setHandler(std::function<void(int, const Activation&)> handler) {
    state_->onMenu = std::move(handler);
}

}  // namespace tarnwick::platform::gtk
