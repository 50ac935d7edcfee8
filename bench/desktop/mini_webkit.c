/* The smallest WebKitGTK program worth comparing with: a window holding a web view that
 * loads one address. Nothing else is set up, except, when asked, the same hardware
 * acceleration policy and the same page-process sandbox Tarnwick gives its view.
 *
 *   mini_webkit URL [never] [sandbox] */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    gboolean never = FALSE, sandbox = FALSE;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "never") == 0) {
            never = TRUE;
        } else if (strcmp(argv[i], "sandbox") == 0) {
            sandbox = TRUE;
        } else {
            argc = 0;
        }
    }
    if (argc < 2) {
        g_printerr("usage: mini_webkit URL [never] [sandbox]\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    /* Before the first view, as WebKit requires. */
    if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* view = webkit_web_view_new();
    if (never) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
