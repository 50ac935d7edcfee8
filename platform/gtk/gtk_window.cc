#include "platform/gtk/gtk_window.h"

#include "platform/gtk/gtk_activation.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <utility>

namespace tarnwick::platform::gtk {

namespace {

// Long enough that a drag-resize writes the file once, at its end.
constexpr guint kSaveDelayMs = 500;

constexpr const char* kTitlebarClass = "tarnwick-titlebar";

// The header bar stands in for a hidden, transparent title bar: no title text and as
// little height as the window buttons allow.
constexpr const char* kTitlebarCss =
    "headerbar.tarnwick-titlebar { min-height: 0; padding: 0 4px; }\n"
    "headerbar.tarnwick-titlebar button.titlebutton {"
    " min-height: 0; min-width: 0; padding: 3px; margin: 2px 0; }\n";

void installTitlebarStyle() {
    static bool installed = false;
    GdkScreen* screen = gdk_screen_get_default();
    if (installed || !screen) return;
    installed = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kTitlebarCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

std::optional<int> integerKey(GKeyFile* file, const char* group, const char* key) {
    g_autoptr(GError) error = nullptr;
    int value = g_key_file_get_integer(file, group, key, &error);
    if (error) return std::nullopt;
    return value;
}

}  // namespace

std::string windowStateFile() {
    const char* xdg = g_getenv("XDG_STATE_HOME");
    std::string base = (xdg && g_path_is_absolute(xdg))
                           ? std::string(xdg)
                           : std::string(g_get_home_dir()) + "/.local/state";
    return base + "/Tarnwick/window.ini";
}

std::optional<SavedFrame> readSavedFrame(const std::string& file, const std::string& name) {
    g_autoptr(GKeyFile) keys = g_key_file_new();
    if (!g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        return std::nullopt;
    }
    auto width = integerKey(keys, name.c_str(), "width");
    auto height = integerKey(keys, name.c_str(), "height");
    if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
    SavedFrame frame;
    frame.content = {*width, *height};
    auto x = integerKey(keys, name.c_str(), "x");
    auto y = integerKey(keys, name.c_str(), "y");
    if (x && y) {
        frame.x = x;
        frame.y = y;
    }
    return frame;
}

bool writeSavedFrame(const std::string& file, const std::string& name, const SavedFrame& frame) {
    g_autoptr(GKeyFile) keys = g_key_file_new();
    // Other windows' frames in the same file stay as they are.
    g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    if (frame.x && frame.y) {
        g_key_file_set_integer(keys, name.c_str(), "x", *frame.x);
        g_key_file_set_integer(keys, name.c_str(), "y", *frame.y);
    }
    g_key_file_set_integer(keys, name.c_str(), "width", frame.content.width);
    g_key_file_set_integer(keys, name.c_str(), "height", frame.content.height);
    g_autofree char* folder = g_path_get_dirname(file.c_str());
    if (g_mkdir_with_parents(folder, 0700) != 0) return false;
    return g_key_file_save_to_file(keys, file.c_str(), nullptr);
}

struct WindowGtk::Signals {
    static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
        // Closing only hides: the window, its page and the program stay.
        static_cast<WindowGtk*>(data)->hide();
        return TRUE;
    }

    static gboolean configureEvent(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WindowGtk*>(data);
        if (!self->autosaveName_.empty()) {
            if (self->saveTimer_) g_source_remove(self->saveTimer_);
            self->saveTimer_ = g_timeout_add(kSaveDelayMs, saveLater, self);
        }
        return FALSE;
    }

    static gboolean saveLater(gpointer data) {
        auto* self = static_cast<WindowGtk*>(data);
        self->saveTimer_ = 0;
        self->saveFrame();
        return G_SOURCE_REMOVE;
    }
};

WindowGtk::WindowGtk(const WindowOptions& options, WebViewGtk& content, GtkApplication* app,
                     std::function<void(WindowGtk*)> onDestroyed)
    : content_(content), autosaveName_(options.autosaveName), onDestroyed_(std::move(onDestroyed)) {
    installTitlebarStyle();
    GtkWidget* widget = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GObjectPtr<GtkWidget>::retain(widget);
    GtkWindow* win = window();
    if (GTK_IS_APPLICATION_WINDOW(widget)) {
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(widget), FALSE);
    }
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header), ":minimize,maximize,close");
    // An empty custom title keeps the header bar from showing the window title.
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header),
                                    gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    gtk_style_context_add_class(gtk_widget_get_style_context(header), kTitlebarClass);
    gtk_widget_show_all(header);
    gtk_window_set_titlebar(win, header);
    // After the header bar, which takes the window's title over when it arrives. The title
    // still names the window to the desktop (task switchers, window lists).
    gtk_window_set_title(win, options.title.c_str());

    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* web = content_.widget();
    if (GtkWidget* parent = gtk_widget_get_parent(web)) {
        gtk_container_remove(GTK_CONTAINER(parent), web);
    }
    gtk_box_pack_end(GTK_BOX(box_), web, TRUE, TRUE, 0);
    if (options.minContent.width > 0 || options.minContent.height > 0) {
        gtk_widget_set_size_request(web, std::max(options.minContent.width, -1),
                                    std::max(options.minContent.height, -1));
    }
    gtk_widget_show_all(box_);
    gtk_container_add(GTK_CONTAINER(win), box_);

    std::optional<SavedFrame> saved;
    if (!autosaveName_.empty()) {
        stateFile_ = windowStateFile();
        saved = readSavedFrame(stateFile_, autosaveName_);
    }
    setContentSize(saved ? saved->content : options.content);
    // Placing a window is up to the windowing system; X11 lets us, Wayland ignores it.
    if (saved && saved->x && saved->y) {
        gtk_window_move(win, *saved->x, *saved->y);
    } else {
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    }

    g_signal_connect(widget, "delete-event", G_CALLBACK(Signals::deleteEvent), this);
    g_signal_connect(widget, "configure-event", G_CALLBACK(Signals::configureEvent), this);
}

WindowGtk::~WindowGtk() {
    if (saveTimer_) g_source_remove(saveTimer_);
    GtkWidget* widget = window_.get();
    g_signal_handlers_disconnect_by_data(widget, this);
    // The web view belongs to its own owner and outlives this window.
    GtkWidget* web = content_.widget();
    if (gtk_widget_get_parent(web) == box_) gtk_container_remove(GTK_CONTAINER(box_), web);
    gtk_widget_destroy(widget);
    if (onDestroyed_) onDestroyed_(this);
}

GtkWindow* WindowGtk::window() const { return GTK_WINDOW(window_.get()); }

void WindowGtk::present() {
    gtk_widget_show(window_.get());
    gtk_window_present(window());
    gtk_widget_grab_focus(content_.widget());
}

void WindowGtk::presentWith(const Activation& activation) {
    presentWithActivation(window(), activation);
    gtk_widget_grab_focus(content_.widget());
}

Size WindowGtk::chromeSize() const {
    // Once shown, whatever the window holds besides the content is measured as laid out.
    GtkWidget* web = content_.widget();
    if (gtk_widget_get_mapped(window_.get()) && gtk_widget_get_mapped(web)) {
        int width = 0, height = 0;
        gtk_window_get_size(window(), &width, &height);
        return {std::max(0, width - gtk_widget_get_allocated_width(web)),
                std::max(0, height - gtk_widget_get_allocated_height(web))};
    }
    // Before that only the menu bar stands beside the content; the header bar is not part
    // of the size GTK gives a window.
    Size chrome;
    if (menuBar_ && gtk_widget_get_visible(menuBar_)) {
        int natural = 0;
        gtk_widget_get_preferred_height(menuBar_, nullptr, &natural);
        chrome.height = natural;
    }
    return chrome;
}

Size WindowGtk::contentSize() const {
    GtkWidget* web = content_.widget();
    if (gtk_widget_get_mapped(web)) {
        return {gtk_widget_get_allocated_width(web), gtk_widget_get_allocated_height(web)};
    }
    return requested_;
}

void WindowGtk::setContentSize(Size size) {
    requested_ = size;
    Size chrome = chromeSize();
    gtk_window_resize(window(), std::max(1, size.width + chrome.width),
                      std::max(1, size.height + chrome.height));
}

bool WindowGtk::visible() const { return gtk_widget_get_visible(window_.get()); }

void WindowGtk::setMenuBar(GtkWidget* bar, GtkAccelGroup* accelerators) {
    if (accelerators_) gtk_window_remove_accel_group(window(), accelerators_.get());
    if (menuBar_) gtk_container_remove(GTK_CONTAINER(box_), menuBar_);
    menuBar_ = bar;
    accelerators_ = GObjectPtr<GtkAccelGroup>::retain(accelerators);
    if (bar) {
        gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
        gtk_widget_show_all(bar);
    }
    if (accelerators) gtk_window_add_accel_group(window(), accelerators);
    // A bar that arrives before the window is first shown must not eat into the content.
    if (!gtk_widget_get_mapped(window_.get())) setContentSize(requested_);
}

void WindowGtk::hide() {
    // The frame as the user left it, before the window goes away.
    saveFrame();
    gtk_widget_hide(window_.get());
}

void WindowGtk::minimize() { gtk_window_iconify(window()); }

void WindowGtk::toggleZoom() {
    if (gtk_window_is_maximized(window())) {
        gtk_window_unmaximize(window());
    } else {
        gtk_window_maximize(window());
    }
}

void WindowGtk::saveFrame() {
    if (autosaveName_.empty()) return;
    GtkWindow* win = window();
    // A hidden window has no frame to report, and a maximized one would be restored as a
    // screen-sized ordinary window; the last ordinary frame stays saved.
    if (!gtk_widget_get_mapped(window_.get()) || gtk_window_is_maximized(win)) return;
    SavedFrame frame;
    frame.content = contentSize();
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    frame.x = x;
    frame.y = y;
    writeSavedFrame(stateFile_, autosaveName_, frame);
}

}  // namespace tarnwick::platform::gtk
