#include "platform/gtk/gtk_card.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>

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

namespace {

struct Placement {
    GdkMonitor* monitor = nullptr;
    std::optional<Point> logical;
};

// The monitor a host's point (device pixels) lies on, and the point in that monitor's
// logical pixels. Without a point, or when it lies on no monitor, the primary monitor.
Placement placementFor(GdkDisplay* display, std::optional<Point> device) {
    Placement placement;
    if (device) {
        const int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
            GdkRectangle geometry;
            gdk_monitor_get_geometry(monitor, &geometry);
            const Point p{device->x / scale, device->y / scale};
            if (p.x >= geometry.x && p.x < geometry.x + geometry.width && p.y >= geometry.y &&
                p.y < geometry.y + geometry.height) {
                placement.monitor = monitor;
                placement.logical = p;
                return placement;
            }
        }
    }
    placement.monitor = gdk_display_get_primary_monitor(display);
    if (!placement.monitor && gdk_display_get_n_monitors(display) > 0) {
        placement.monitor = gdk_display_get_monitor(display, 0);
    }
    if (device && placement.monitor) {
        const int scale = std::max(1, gdk_monitor_get_scale_factor(placement.monitor));
        placement.logical = Point{device->x / scale, device->y / scale};
    }
    return placement;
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

    static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<CardGtk*>(data)->close();
        return TRUE;
    }

    static gboolean keyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
        if (event->keyval != GDK_KEY_Escape) return FALSE;
        static_cast<CardGtk*>(data)->close();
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
};

CardGtk::CardGtk(const CardOptions& options, WebViewGtk& content)
    : web_(GObjectPtr<GtkWidget>::retain(content.widget())), size_(options.size) {
    window_ = GObjectPtr<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* win = window();
    gtk_window_set_title(win, "Tarnwick");
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_resizable(win, FALSE);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);

    GtkWidget* web = web_.get();
    if (GtkWidget* parent = gtk_widget_get_parent(web)) gtk_container_remove(GTK_CONTAINER(parent), web);
    gtk_widget_set_size_request(web, size_.width, size_.height);
    gtk_container_add(GTK_CONTAINER(win), web);
    gtk_widget_show(web);
    gtk_window_set_default_size(win, size_.width, size_.height);

    g_signal_connect(win, "notify::is-active", G_CALLBACK(Signals::activeChanged), this);
    g_signal_connect(win, "delete-event", G_CALLBACK(Signals::deleteEvent), this);
    g_signal_connect(win, "key-press-event", G_CALLBACK(Signals::keyPress), this);
    g_signal_connect(web, "create", G_CALLBACK(Signals::create), this);
    g_signal_connect(web, "web-process-terminated", G_CALLBACK(Signals::processEnded), this);
}

CardGtk::~CardGtk() {
    GtkWidget* web = web_.get();
    g_signal_handlers_disconnect_by_data(web, this);
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    if (gtk_widget_get_parent(web) == window_.get()) gtk_container_remove(GTK_CONTAINER(window_.get()), web);
    gtk_widget_destroy(window_.get());
}

void CardGtk::show(std::optional<Point> below, const Activation& activation) {
    GtkWindow* win = window();
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
    Placement placement = placementFor(display, below);
    if (placement.monitor) {
        GdkRectangle area;
        gdk_monitor_get_workarea(placement.monitor, &area);
        Rect frame = cardFrame(placement.logical, size_, {area.x, area.y, area.width, area.height});
        // Placing a window is up to the windowing system: X11 does as asked, Wayland
        // ignores it.
        gtk_window_move(win, frame.x, frame.y);
    }
    presentWithActivation(win, activation);
    gtk_widget_grab_focus(web_.get());
}

void CardGtk::close() {
    hadFocus_ = false;
    gtk_widget_hide(window_.get());
}

bool CardGtk::shown() const { return gtk_widget_get_visible(window_.get()); }

void CardGtk::setFocusLostHandler(std::function<void()> handler) { onFocusLost_ = std::move(handler); }

void CardGtk::setNewWindowHandler(std::function<void(const std::string& url)> handler) {
    onNewWindow_ = std::move(handler);
}

void CardGtk::setWebProcessEndedHandler(std::function<void()> handler) {
    onWebProcessEnded_ = std::move(handler);
}

}  // namespace tarnwick::platform::gtk
