/*
 * Picks one timestamp for the focus request, then shows and presents the window with it: the
 * activation's own time, else the one in its token, else the X11 server's clock. Zero means no
 * time yet, so each source yields to the next.
 */
#include "platform/gtk/gtk_activation.h"

#include <cstdlib>
#include <string>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace tarnwick::platform::gtk {

guint32 startupIdTime(const std::string& token) {
    // The last marker counts: "a_TIME5_TIME70" gives 70.
    const auto at = token.rfind("_TIME");
    if (at == std::string::npos) return 0;
    const char* digits = token.c_str() + at + 5;
    // strtoull would accept leading blanks or a sign, and wrap "-1" to a huge value.
    if (*digits < '0' || *digits > '9') return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits, &end, 10);
    // Overflow makes strtoull return its maximum, so the range test rejects that too.
    if (*end != '\0' || value > G_MAXUINT32) return 0;
    return static_cast<guint32>(value);
}

void presentWithActivation(GtkWindow* window, const Activation& activation) {
    GtkWidget* widget = GTK_WIDGET(window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    guint32 time = activation.timestamp;
    if (!activation.token.empty()) {
        if (!time) time = startupIdTime(activation.token);
#ifdef GDK_WINDOWING_WAYLAND
        // GTK hands the display's id to the compositor's activation protocol when the
        // window asks for focus.
        if (GDK_IS_WAYLAND_DISPLAY(display)) {
            gdk_wayland_display_set_startup_notification_id(display, activation.token.c_str());
        } else
#endif
        {
            gtk_window_set_startup_id(window, activation.token.c_str());
        }
    }
#ifdef GDK_WINDOWING_X11
    if (!time && GDK_IS_X11_DISPLAY(display)) {
        // A window not yet shown may have no GdkWindow to ask the server through; realizing
        // creates it.
        gtk_widget_realize(widget);
        if (GdkWindow* gdkWindow = gtk_widget_get_window(widget)) {
            time = gdk_x11_get_server_time(gdkWindow);
        }
    }
#endif
    gtk_widget_show(widget);
    gtk_window_present_with_time(window, time ? time : GDK_CURRENT_TIME);
}

}  // namespace tarnwick::platform::gtk
