/* The smallest WebKitGTK program worth comparing with: a window holding a web view that
 * loads one address. Nothing else is set up, except, when asked, the same hardware
 * acceleration policy, page-process sandbox and cache model Tarnwick gives its view.
 *
 *   mini_webkit URL [never] [sandbox] [viewer]
 *
 * never: hardware acceleration never; sandbox: the page process in WebKit's sandbox;
 * viewer: the document-viewer cache model (no HTTP cache, smaller in-memory caches). */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    gboolean never = FALSE, sandbox = FALSE, viewer = FALSE;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "never") == 0) {
            never = TRUE;
        } else if (strcmp(argv[i], "sandbox") == 0) {
            sandbox = TRUE;
        } else if (strcmp(argv[i], "viewer") == 0) {
            viewer = TRUE;
        } else {
            argc = 0;
        }
    }
    if (argc < 2) {
        g_printerr("usage: mini_webkit URL [never] [sandbox] [viewer]\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    /* Before the first view, as WebKit requires. */
    WebKitWebContext* context = webkit_web_context_get_default();
    if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
    if (viewer) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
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
