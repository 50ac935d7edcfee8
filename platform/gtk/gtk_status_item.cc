#include "platform/gtk/gtk_status_item.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_log.h"
#include "platform/gtk/gtk_session_bus.h"
#include "platform/gtk/gtk_text.h"

namespace tarnwick::platform::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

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

// The sizes the count's badge is drawn in; hosts draw it over a corner of the picture and
// pick the size nearest their own.
constexpr int kBadgeSizes[] = {10, 16, 22, 32};

// The pixels of one picture in the sizes the bundle has, as the item's a(iiay): ARGB32 in
// network byte order. Hosts that do not look icons up by name draw these.
GVariant* pixmapsOf(const std::string& dir, const char* icon) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (icon) {
        for (int size : {22, 32, 48}) {
            std::string file = dir + "/" + icon + "-" + std::to_string(size) + ".png";
            g_autoptr(GdkPixbuf) loaded = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
            if (!loaded) continue;
            g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
            if (!pixbuf || gdk_pixbuf_get_n_channels(pixbuf) != 4) continue;
            const int width = gdk_pixbuf_get_width(pixbuf);
            const int height = gdk_pixbuf_get_height(pixbuf);
            const int stride = gdk_pixbuf_get_rowstride(pixbuf);
            const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
            std::vector<guchar> argb;
            argb.reserve(static_cast<size_t>(width) * height * 4);
            for (int y = 0; y < height; ++y) {
                const guchar* row = pixels + static_cast<size_t>(y) * stride;
                for (int x = 0; x < width; ++x) {
                    const guchar* p = row + x * 4;
                    argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
                }
            }
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(),
                                                        argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
        }
    }
    return g_variant_ref_sink(g_variant_builder_end(&list));
}

GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The badge with `text` ("3", "9+") in the sizes above: light digits on a red pill that
// fills the picture, as the item's a(iiay). Empty for no text.
GVariant* badgePixmaps(const std::string& text) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    for (int size : text.empty() ? std::vector<int>{} : std::vector<int>(std::begin(kBadgeSizes), std::end(kBadgeSizes))) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(surface);
        const double radius = size / 2.0;
        cairo_arc(cr, radius, radius, radius, 0, 2 * G_PI);
        cairo_set_source_rgb(cr, 0.878, 0.106, 0.141);
        cairo_fill(cr);
        cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        // As large as fits in the circle: a digit or two side by side.
        cairo_set_font_size(cr, size * 0.8);
        cairo_text_extents_t extents;
        cairo_text_extents(cr, text.c_str(), &extents);
        const double room = size * (text.size() > 1 ? 0.86 : 0.62);
        const double scale = std::min(1.0, std::min(room / std::max(1.0, extents.width),
                                                     room / std::max(1.0, extents.height)));
        cairo_set_font_size(cr, size * 0.8 * scale);
        cairo_text_extents(cr, text.c_str(), &extents);
        cairo_move_to(cr, radius - extents.width / 2 - extents.x_bearing,
                      radius - extents.height / 2 - extents.y_bearing);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_show_text(cr, text.c_str());
        cairo_destroy(cr);
        cairo_surface_flush(surface);

        // Cairo keeps premultiplied pixels in the machine's word order; the host wants
        // straight ARGB, most significant byte first.
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        std::vector<guchar> argb;
        argb.reserve(static_cast<size_t>(size) * size * 4);
        for (int y = 0; y < size; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<size_t>(y) * stride);
            for (int x = 0; x < size; ++x) {
                const std::uint32_t p = row[x];
                const guchar a = p >> 24;
                auto unmultiply = [a](std::uint32_t c) -> guchar {
                    return a == 0 ? 0 : static_cast<guchar>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
                };
                argb.insert(argb.end(), {a, unmultiply((p >> 16) & 0xFF), unmultiply((p >> 8) & 0xFF), unmultiply(p & 0xFF)});
            }
        }
        cairo_surface_destroy(surface);
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", size, size, bytes);
    }
    return g_variant_ref_sink(g_variant_builder_end(&list));
}

// dbusmenu hosts read an underscore as the mark of a mnemonic; a label shows as it is.
std::string menuLabel(const std::string& label) {
    std::string out;
    for (char c : label) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

}  // namespace

struct StatusItemGtk::State {
    GObjectPtr<GDBusConnection> bus;
    StatusItemOptions options;
    std::string iconDir;
    std::string iconName;
    std::string attentionIconName;
    GVariant* pixmaps = nullptr;
    GVariant* attentionPixmaps = nullptr;
    GVariant* badge = nullptr;

    std::string label;
    std::string badgeText;
    std::string toolTip;
    bool needsAttention = false;
    std::vector<StatusMenuEntry> menu;

    guint itemObject = 0;
    guint menuObject = 0;
    guint watch = 0;
    GObjectPtr<GCancellable> cancellable;

    // The watcher we registered with, or are registering with; empty while none is on the
    // bus. Each new owner gets a registration of its own.
    std::string watcherOwner;
    bool registered = false;
    std::uint64_t attempt = 0;

    // A token handed over by ProvideXdgActivationToken, for the Activate that follows it.
    std::string pendingToken;
    // Rises with every new menu, which hosts learn of through LayoutUpdated.
    std::uint32_t menuRevision = 1;

    std::function<void(const StatusItemActivation&)> onActivate;
    std::function<void(int, const Activation&)> onMenu;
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

    const StatusMenuEntry* entry(int id) const {
        for (const auto& e : menu) {
            if (e.id == id) return &e;
        }
        return nullptr;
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
    if (n == "IconName") return g_variant_new_string(s.iconName.c_str());
    if (n == "IconPixmap") return s.pixmaps;
    if (n == "OverlayIconName") return g_variant_new_string("");
    if (n == "OverlayIconPixmap") return s.badge;
    if (n == "AttentionIconName") return g_variant_new_string(s.attentionIconName.c_str());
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

GVariant* menuProperty(const StatusItemGtk::State&, const char* name) {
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
    while (g_variant_iter_next(&iter, "&s", &n)) {
        if (g_str_equal(n, name)) return true;
    }
    return false;
}

// The properties of one menu entry, as a{sv}; null for an id the menu does not have.
GVariant* entryProperties(const StatusItemGtk::State& s, int id, GVariant* names) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        if (wanted(names, "children-display")) {
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        }
        return g_variant_builder_end(&props);
    }
    const StatusMenuEntry* e = s.entry(id);
    if (!e) {
        g_variant_builder_clear(&props);
        return nullptr;
    }
    if (e->kind == StatusMenuEntry::Kind::Separator) {
        if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else if (wanted(names, "label")) {
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menuLabel(validUtf8(e->label)).c_str()));
    }
    if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
}

GVariant* layoutOf(const StatusItemGtk::State& s, int id, int depth, GVariant* names) {
    GVariant* props = entryProperties(s, id, names);
    if (!props) return nullptr;
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // The menu is flat: only the root has children.
    if (id == 0 && depth != 0) {
        for (const auto& e : s.menu) {
            g_variant_builder_add(&children, "v", layoutOf(s, e.id, depth > 0 ? depth - 1 : -1, names));
        }
    }
    return g_variant_new("(i@a{sv}@av)", id, props, g_variant_builder_end(&children));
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

void menuMethod(GDBusConnection*, const char*, const char*, const char*, const char* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* s = static_cast<StatusItemGtk::State*>(data);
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
        GVariant* one = g_variant_new_strv(&name, 1);
        g_variant_ref_sink(one);
        GVariant* props = entryProperties(*s, id, one);
        g_variant_unref(one);
        GVariant* value = nullptr;
        if (props) {
            value = g_variant_lookup_value(props, name, nullptr);
            g_variant_unref(g_variant_ref_sink(props));
        }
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
        if (g_str_equal(method, "Event")) {
            if (!errors.empty()) {
                g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                           "no such menu entry");
                return;
            }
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
            if (e.name != "clicked" || !entry || entry->kind != StatusMenuEntry::Kind::Action) continue;
            chosen.emplace_back(e.id, e.timestamp);
        }
        for (const auto& [id, timestamp] : chosen) {
            Activation activation;
            activation.timestamp = timestamp;
            if (auto handler = s->onMenu) handler(id, activation);
        }
        return;
    }
    if (g_str_equal(method, "AboutToShow")) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        return;
    }
    if (g_str_equal(method, "AboutToShowGroup")) {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "no such method");
}

GVariant* getItemProperty(GDBusConnection*, const char*, const char*, const char*,
                          const char* name, GError** error, gpointer data) {
    GVariant* value = itemProperty(*static_cast<StatusItemGtk::State*>(data), name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    // Pixmaps are kept and handed out with a reference of the caller's own.
    return value ? (g_variant_is_floating(value) ? value : g_variant_ref(value)) : nullptr;
}

GVariant* getMenuProperty(GDBusConnection*, const char*, const char*, const char*,
                          const char* name, GError** error, gpointer data) {
    GVariant* value = menuProperty(*static_cast<StatusItemGtk::State*>(data), name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

constexpr GDBusInterfaceVTable kItemVTable = {itemMethod, getItemProperty, nullptr, {}};
constexpr GDBusInterfaceVTable kMenuVTable = {menuMethod, getMenuProperty, nullptr, {}};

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
    s.badge = badgePixmaps("");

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
    menuObject = g_dbus_connection_register_object(
        bus.get(), kStatusMenuPath, g_dbus_node_info_lookup_interface(info, kMenuInterface),
        &kMenuVTable, this, nullptr, nullptr);
    watch = g_bus_watch_name_on_connection(bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           onWatcherAppeared, onWatcherVanished, this, nullptr);
}

void StatusItemGtk::State::detach() {
    if (watch) g_bus_unwatch_name(std::exchange(watch, 0));
    if (menuObject) g_dbus_connection_unregister_object(bus.get(), std::exchange(menuObject, 0));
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
    if (s.badge) g_variant_unref(s.badge);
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
    GVariant* old = std::exchange(s.badge, badgePixmaps(valid));
    g_variant_unref(old);
    s.emit(kStatusItemPath, kItemInterface, "NewOverlayIcon", nullptr);
}

void StatusItemGtk::setMenu(std::vector<StatusMenuEntry> entries) {
    State& s = *state_;
    // Rows that stay but read differently are told as property changes: some hosts (GNOME's
    // AppIndicator extension) read only the structure again on a new layout and keep the
    // labels of rows they already have.
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a(ia{sv})"));
    bool anyChanged = false;
    for (const auto& entry : entries) {
        const StatusMenuEntry* before = s.entry(entry.id);
        if (!before || before->kind != entry.kind || before->label == entry.label) continue;
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menuLabel(validUtf8(entry.label)).c_str()));
        g_variant_builder_add(&changed, "(i@a{sv})", entry.id, g_variant_builder_end(&props));
        anyChanged = true;
    }
    s.menu = std::move(entries);
    ++s.menuRevision;
    if (anyChanged) {
        s.emit(kStatusMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
               g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&changed),
                             g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
    } else {
        g_variant_builder_clear(&changed);
    }
    s.emit(kStatusMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", s.menuRevision, 0));
}

void StatusItemGtk::setMenuHandler(std::function<void(int, const Activation&)> handler) {
    state_->onMenu = std::move(handler);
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
