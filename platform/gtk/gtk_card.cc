#include "platform/gtk/gtk_card.h"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk-layer-shell/gtk-layer-shell.h>

#include <algorithm>
#include <charconv>

#include "platform/gtk/gtk_activation.h"

namespace tarnwick::platform::gtk {

Rect cardFrame(std::optional<Point> point, Size size, Rect workArea) {
    Rect frame{0, 0, size.width, size.height};
    if (point) {
        frame.x = point->x - size.width / 2;
        frame.y = point->y;
    } else {
        frame.x = workArea.x + workArea.width - size.width;
        frame.y = workArea.y;
    }
    // A card larger than the work area keeps its top left corner inside it.
    frame.x = std::max(workArea.x, std::min(frame.x, workArea.x + workArea.width - size.width));
    frame.y = std::max(workArea.y, std::min(frame.y, workArea.y + workArea.height - size.height));
    return frame;
}

CardAnchor cardAnchor(std::optional<Point> point, Size size, Rect geometry, int panel) {
    CardAnchor anchor;
    if (!point) return anchor;
    int left = point->x - geometry.x;
    int right = geometry.x + geometry.width - point->x;
    int top = point->y - geometry.y;
    int bottom = geometry.y + geometry.height - point->y;
    anchor.top = top <= bottom;
    anchor.right = right < left;
    // Decided once, from the point itself: moving the point out of the panel below must not
    // make a bottom panel's corner icon look like one on a side panel.
    const bool alongTopOrBottom = std::min(top, bottom) <= std::min(left, right);
    // A point inside the panel (the pointer on its icon): the card's edge goes to the
    // panel's inner edge, not into the panel.
    int& fromPanelEdge = alongTopOrBottom ? (anchor.top ? top : bottom) : (anchor.right ? right : left);
    if (panel > fromPanelEdge) fromPanelEdge = panel;
    const int roomX = std::max(0, geometry.width - size.width);
    const int roomY = std::max(0, geometry.height - size.height);
    // The card's edge goes where the point is (or the panel's inner edge, above): the
    // compositor does not keep layer surfaces off a panel that is no layer surface itself.
    if (alongTopOrBottom) {
        // A panel along the top or the bottom: follow the point across.
        const int fromLeft = left - size.width / 2;
        const int margin = anchor.right ? geometry.width - fromLeft - size.width : fromLeft;
        anchor.marginX = std::clamp(margin, 0, roomX);
        anchor.marginY = std::clamp(anchor.top ? top : bottom, 0, roomY);
    } else {
        // A panel at a side: follow the point down.
        const int fromTop = top - size.height / 2;
        const int margin = anchor.top ? fromTop : geometry.height - fromTop - size.height;
        anchor.marginY = std::clamp(margin, 0, roomY);
        anchor.marginX = std::clamp(anchor.right ? right : left, 0, roomX);
    }
    return anchor;
}

bool desktopIs(std::string_view currentDesktop, std::string_view name) {
    // A list such as "KDE" or "ubuntu:GNOME".
    size_t start = 0;
    while (start <= currentDesktop.size()) {
        const size_t end = std::min(currentDesktop.find(':', start), currentDesktop.size());
        if (currentDesktop.substr(start, end - start) == name) return true;
        start = end + 1;
    }
    return false;
}

HostUnit waylandHostUnit(std::string_view currentDesktop) {
    return desktopIs(currentDesktop, "KDE") ? HostUnit::Device : HostUnit::Logical;
}

Point logicalPoint(Point host, int scale, std::optional<Point> pointer, HostUnit unit) {
    scale = std::max(1, scale);
    const Point scaled{host.x / scale, host.y / scale};
    if (scale == 1) return host;
    if (!pointer) return unit == HostUnit::Device ? scaled : host;
    auto distance = [&](Point p) {
        return static_cast<long>(p.x - pointer->x) * (p.x - pointer->x) +
               static_cast<long>(p.y - pointer->y) * (p.y - pointer->y);
    };
    return distance(scaled) < distance(host) ? scaled : host;
}

std::optional<Point> cardPoint(std::optional<Point> host, int scale, std::optional<Point> pointer, HostUnit unit) {
    if (host) return logicalPoint(*host, scale, pointer, unit);
    // Just below the pointer rather than under it, which stays over the row it chose.
    if (pointer) return Point{pointer->x, pointer->y + 1};
    return std::nullopt;
}

int plasmaPanelThickness(std::string_view text) {
    int thickness = 0;
    bool inPanel = false;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with('[')) {
            // "[PlasmaViews][Panel 2][Defaults]", or a group for one screen size.
            inPanel = line.starts_with("[PlasmaViews][Panel ");
            continue;
        }
        constexpr std::string_view key = "thickness=";
        if (!inPanel || !line.starts_with(key)) continue;
        int value = 0;
        const std::string_view digits = line.substr(key.size());
        const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // A panel thicker than any screen is no reading to trust.
        if (error == std::errc() && rest == digits.data() + digits.size() && value > 0 && value < 1000) {
            thickness = std::max(thickness, value);
        }
    }
    return thickness;
}

int cardHeight(int content, int largest, int workAreaHeight) {
    const int height = content > 0 ? std::min(content, largest) : largest;
    return std::max(1, workAreaHeight > 0 ? std::min(height, workAreaHeight) : height);
}

namespace {

// The theme's window colour, never see-through: the card is an opaque rectangle whatever
// the compositor does with windows that have an alpha channel, and the page draws over it.
GdkRGBA windowColour(GtkWidget* widget) {
    GdkRGBA colour{1, 1, 1, 1};
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    if (!gtk_style_context_lookup_color(style, "theme_bg_color", &colour)) colour = {1, 1, 1, 1};
    colour.alpha = 1;
    return colour;
}

// Where the pointer is, in logical pixels of the whole screen; X11 only, since a Wayland
// client learns the pointer only over its own surfaces.
std::optional<Point> pointerPosition(GdkDisplay* display) {
    if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return Point{x, y};
}

// The script the card's pages run: it tells the card how tall their content is after each
// load and whenever the content changes size (the page re-renders as its polls answer).
// Only a number passes, and the card bounds it, so a page gains nothing by lying.
// The script the card's pages run: it tells the card how tall their content is after each
// load and whenever the content changes (the page re-renders as its polls answer). The
// content is measured by the body's children, since a page may stretch its body (or be in
// quirks mode) to the view's height. Only a number passes, and the card bounds it, so a
// page gains nothing by lying.
constexpr const char* kHeightScript = R"JS((() => {
  let last = -1;
  const px = (v) => parseFloat(v) || 0;
  const measure = () => {
    const body = document.body;
    if (!body) return 0;
    let bottom = 0;
    for (const e of body.children) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      bottom = Math.max(bottom, r.bottom + px(getComputedStyle(e).marginBottom));
    }
    // A page with nothing to show yet (a blank one, one still loading) says nothing.
    if (bottom === 0) return 0;
    const b = getComputedStyle(body);
    return Math.ceil(bottom + window.scrollY + px(b.paddingBottom) + px(b.borderBottomWidth) + px(b.marginBottom));
  };
  const tell = () => {
    const height = measure();
    if (height <= 0 || height === last) return;
    last = height;
    window.webkit.messageHandlers.tarnwickCardHeight.postMessage(height);
  };
  const sizes = new ResizeObserver(tell);
  const watch = () => {
    sizes.disconnect();
    if (document.body) for (const e of document.body.children) sizes.observe(e);
    tell();
  };
  new MutationObserver(watch).observe(document.documentElement,
      { childList: true, subtree: true, attributes: true, characterData: true });
  window.addEventListener("load", watch);
  watch();
})();)JS";

constexpr const char* kHeightHandler = "tarnwickCardHeight";

GdkMonitor* fallbackMonitor(GdkDisplay* display) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

// The scale of the monitor a point in device pixels lies on: the one whose logical geometry
// holds the point divided by its scale.
int scaleOfDevicePoint(GdkDisplay* display, Point device) {
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        const int x = device.x / scale, y = device.y / scale;
        if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) return scale;
    }
    GdkMonitor* monitor = fallbackMonitor(display);
    return monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

std::string currentDesktop() {
    const char* desktop = g_getenv("XDG_CURRENT_DESKTOP");
    return desktop ? desktop : "";
}

// Plasma's panel thickness from its settings, 0 elsewhere or where they say none.
int desktopPanelThickness() {
    if (!desktopIs(currentDesktop(), "KDE")) return 0;
    g_autofree char* path = g_build_filename(g_get_user_config_dir(), "plasmashellrc", nullptr);
    g_autofree char* text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &text, &length, nullptr)) return 0;
    return plasmaPanelThickness(std::string_view(text, length));
}

}  // namespace

struct CardGtk::Signals {
    static void activeChanged(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<CardGtk*>(data);
        GtkWindow* window = self->window();
        if (gtk_window_is_active(window)) {
            self->hadFocus_ = true;
            return;
        }
        if (!self->hadFocus_ || !gtk_widget_get_visible(GTK_WIDGET(window))) return;
        self->hadFocus_ = false;
        if (auto handler = self->onFocusLost_) handler();
    }

    // The user asked the card to go; the core closes it, and so knows it went.
    static void dismiss(CardGtk* self) {
        if (auto handler = self->onDismiss_) {
            handler();
        } else {
            self->close();
        }
    }

    static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
        dismiss(static_cast<CardGtk*>(data));
        return TRUE;
    }

    static gboolean keyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
        if (event->keyval != GDK_KEY_Escape) return FALSE;
        dismiss(static_cast<CardGtk*>(data));
        return TRUE;
    }

    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<CardGtk*>(data);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (auto handler = self->onNewWindow_) handler(uri ? uri : "");
        // The card never opens a window of its own.
        return nullptr;
    }

    static void processEnded(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* self = static_cast<CardGtk*>(data);
        if (auto handler = self->onWebProcessEnded_) handler();
    }

    static void contentHeight(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<CardGtk*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_number(value)) return;
        const double height = jsc_value_to_double(value);
        if (!(height >= 1 && height <= 100000)) return;
        self->contentHeight_ = static_cast<int>(height);
        self->fitHeight();
        if (self->shown()) self->place();
    }

    // Light or dark, the card follows the theme.
    static void styleUpdated(GtkWidget* window, gpointer data) {
        auto* self = static_cast<CardGtk*>(data);
        const GdkRGBA colour = windowColour(window);
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(self->web_.get()), &colour);
    }
};

CardGtk::CardGtk(const CardOptions& options, WebViewGtk& content)
    : web_(GObjectPtr<GtkWidget>::retain(content.widget())), size_(options.size) {
    window_ = GObjectPtr<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* win = window();
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        form_ = gtk_layer_is_supported() ? CardForm::LayerSurface : CardForm::CompositorPlaced;
    }
    // Its own title: a window manager that lists it should not call it a second
    // "Tarnwick".
    gtk_window_set_title(win, "Tarnwick Agents");
    // Resizable only so that the card can follow its content's height: a window that is not
    // takes the web view's natural height, which stays at the largest it ever had. Its
    // size is set here alone, and no form of it has handles the user could drag.
    gtk_window_set_resizable(win, TRUE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    switch (form_) {
        case CardForm::Placed:
            gtk_window_set_decorated(win, FALSE);
            gtk_window_set_keep_above(win, TRUE);
            gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
            break;
        case CardForm::LayerSurface:
            gtk_layer_init_for_window(win);
            gtk_layer_set_namespace(win, "tarnwick-card");
            gtk_layer_set_layer(win, GTK_LAYER_SHELL_LAYER_TOP);
            // The keyboard as the compositor gives it and takes it back, so a click
            // elsewhere closes the card. Before version 4 of the protocol (KWin 5.27) the
            // card has the keyboard while it shows, and Escape or the icon closes it.
            gtk_layer_set_keyboard_mode(win, gtk_layer_get_protocol_version() >= 4
                                                 ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                                 : GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
            break;
        case CardForm::CompositorPlaced:
            // The compositor places it where it likes, so the user must be able to move it:
            // a title bar of GTK's own, with a close button.
            gtk_window_set_decorated(win, TRUE);
            gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
            break;
    }

    GtkWidget* web = web_.get();
    if (GtkWidget* parent = gtk_widget_get_parent(web)) gtk_container_remove(GTK_CONTAINER(parent), web);
    height_ = size_.height;
    gtk_widget_set_size_request(web, size_.width, height_);
    gtk_container_add(GTK_CONTAINER(win), web);
    gtk_widget_show(web);
    gtk_window_set_default_size(win, size_.width, height_);

    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(web));
    g_signal_connect(ucm, (std::string("script-message-received::") + kHeightHandler).c_str(),
                     G_CALLBACK(Signals::contentHeight), this);
    webkit_user_content_manager_register_script_message_handler(ucm, kHeightHandler);
    WebKitUserScript* script = webkit_user_script_new(kHeightScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    g_signal_connect(win, "notify::is-active", G_CALLBACK(Signals::activeChanged), this);
    g_signal_connect(win, "delete-event", G_CALLBACK(Signals::deleteEvent), this);
    g_signal_connect(win, "key-press-event", G_CALLBACK(Signals::keyPress), this);
    g_signal_connect(win, "style-updated", G_CALLBACK(Signals::styleUpdated), this);
    Signals::styleUpdated(GTK_WIDGET(win), this);
    g_signal_connect(web, "create", G_CALLBACK(Signals::create), this);
    g_signal_connect(web, "web-process-terminated", G_CALLBACK(Signals::processEnded), this);
}

CardGtk::~CardGtk() {
    GtkWidget* web = web_.get();
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(web));
    g_signal_handlers_disconnect_by_data(ucm, this);
    webkit_user_content_manager_unregister_script_message_handler(ucm, kHeightHandler);
    g_signal_handlers_disconnect_by_data(web, this);
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    if (gtk_widget_get_parent(web) == window_.get()) gtk_container_remove(GTK_CONTAINER(window_.get()), web);
    gtk_widget_destroy(window_.get());
}

void CardGtk::show(std::optional<Point> below, const Activation& activation) {
    GtkWindow* win = window();
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
    // Without the click's position (a menu row), the pointer is by the icon still; it is
    // also what tells which unit the host's point came in.
    std::optional<Point> pointer = pointerPosition(display);
    // Where the pointer cannot be read, the desktop says which unit its host sends.
    const HostUnit unit = pointer ? HostUnit::Logical : waylandHostUnit(currentDesktop());
    int scale = 1;
    if (pointer) {
        if (GdkMonitor* at = gdk_display_get_monitor_at_point(display, pointer->x, pointer->y)) {
            scale = gdk_monitor_get_scale_factor(at);
        }
    } else if (below && unit == HostUnit::Device) {
        scale = scaleOfDevicePoint(display, *below);
    }
    const std::optional<Point> point = cardPoint(below, scale, pointer, unit);
    if (form_ == CardForm::LayerSurface) panel_ = desktopPanelThickness();
    GdkMonitor* monitor = nullptr;
    if (point) monitor = gdk_display_get_monitor_at_point(display, point->x, point->y);
    if (!monitor) monitor = fallbackMonitor(display);
    placedAt_ = point;
    placedOn_ = GObjectPtr<GdkMonitor>::retain(monitor);
    fitHeight();
    place();
    presentWithActivation(win, activation);
    gtk_widget_grab_focus(web_.get());
}

void CardGtk::fitHeight() {
    GdkRectangle area{0, 0, 0, 0};
    if (placedOn_) gdk_monitor_get_workarea(placedOn_.get(), &area);
    const int height = cardHeight(contentHeight_, size_.height, area.height);
    if (height == height_) return;
    height_ = height;
    gtk_widget_set_size_request(web_.get(), size_.width, height_);
    gtk_window_set_default_size(window(), size_.width, height_);
    gtk_window_resize(window(), size_.width, height_);
}

void CardGtk::place() {
    GtkWindow* win = window();
    GdkMonitor* monitor = placedOn_.get();
    if (!monitor) return;
    const Size size{size_.width, height_};
    if (form_ == CardForm::Placed) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        // A bottom panel's card is held against the work area's bottom, so its bottom edge
        // stays where it is as its height changes.
        Rect frame = cardFrame(placedAt_, size, {area.x, area.y, area.width, area.height});
        gtk_window_move(win, frame.x, frame.y);
    } else if (form_ == CardForm::LayerSurface) {
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);
        const CardAnchor anchor =
            cardAnchor(placedAt_, size, {geometry.x, geometry.y, geometry.width, geometry.height}, panel_);
        gtk_layer_set_monitor(win, monitor);
        gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_TOP, anchor.top);
        gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_BOTTOM, !anchor.top);
        gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_RIGHT, anchor.right);
        gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_LEFT, !anchor.right);
        gtk_layer_set_margin(win, anchor.right ? GTK_LAYER_SHELL_EDGE_RIGHT : GTK_LAYER_SHELL_EDGE_LEFT, anchor.marginX);
        gtk_layer_set_margin(win, anchor.right ? GTK_LAYER_SHELL_EDGE_LEFT : GTK_LAYER_SHELL_EDGE_RIGHT, 0);
        gtk_layer_set_margin(win, anchor.top ? GTK_LAYER_SHELL_EDGE_TOP : GTK_LAYER_SHELL_EDGE_BOTTOM, anchor.marginY);
        gtk_layer_set_margin(win, anchor.top ? GTK_LAYER_SHELL_EDGE_BOTTOM : GTK_LAYER_SHELL_EDGE_TOP, 0);
    }
}

void CardGtk::close() {
    hadFocus_ = false;
    gtk_widget_hide(window_.get());
}

bool CardGtk::shown() const { return gtk_widget_get_visible(window_.get()); }

void CardGtk::setFocusLostHandler(std::function<void()> handler) { onFocusLost_ = std::move(handler); }

void CardGtk::setDismissHandler(std::function<void()> handler) { onDismiss_ = std::move(handler); }

void CardGtk::setNewWindowHandler(std::function<void(const std::string& url)> handler) {
    onNewWindow_ = std::move(handler);
}

void CardGtk::setWebProcessEndedHandler(std::function<void()> handler) {
    onWebProcessEnded_ = std::move(handler);
}

}  // namespace tarnwick::platform::gtk
