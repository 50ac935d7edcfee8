#include "platform/gtk/gtk_window.h"

#include "platform/gtk/gtk_activation.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <utility>

namespace tarnwick::platform::gtk {

namespace {

// Long enough that a drag-resize writes the file once, at its end.
constexpr guint kSaveDelayMs = 500;

// Work areas of the monitors there are now, and which of them a window opening without a
// place of its own lands on: the pointer's, as GTK centres it there; else the primary one.
std::vector<WorkArea> workAreas(std::size_t* pointerMonitor) {
    std::vector<WorkArea> areas;
    *pointerMonitor = 0;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return areas;
    GdkMonitor* preferred = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int px = 0, py = 0;
            gdk_device_get_position(pointer, nullptr, &px, &py);
            preferred = gdk_display_get_monitor_at_point(display, px, py);
        }
    }
    if (!preferred) preferred = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle r{};
        // On Wayland this is the whole monitor: the compositor keeps its panels to itself.
        gdk_monitor_get_workarea(monitor, &r);
        if (r.width <= 0 || r.height <= 0) continue;
        if (monitor == preferred) *pointerMonitor = areas.size();
        areas.push_back({r.x, r.y, r.width, r.height});
    }
    return areas;
}

long overlap(const WorkArea& a, int x, int y, int width, int height) {
    const long w = std::min(a.x + a.width, x + width) - std::max(a.x, x);
    const long h = std::min(a.y + a.height, y + height) - std::max(a.y, y);
    return (w > 0 && h > 0) ? w * h : 0;
}

std::optional<int> integerKey(GKeyFile* file, const char* group, const char* key) {
    g_autoptr(GError) error = nullptr;
    int value = g_key_file_get_integer(file, group, key, &error);
    if (error) return std::nullopt;
    return value;
}

}  // namespace

FittedFrame fitFrame(const SavedFrame& frame, Size chrome, Size minimum,
                     const std::vector<WorkArea>& areas, std::size_t fallback) {
    FittedFrame fitted{frame.content, frame.x, frame.y, minimum};
    if (areas.empty()) return fitted;
    const bool placed = frame.x && frame.y;
    std::size_t chosen = std::min(fallback, areas.size() - 1);
    long best = 0;
    if (placed) {
        for (std::size_t i = 0; i < areas.size(); ++i) {
            const long o = overlap(areas[i], *frame.x, *frame.y, frame.content.width + chrome.width,
                                   frame.content.height + chrome.height);
            if (o > best) {
                best = o;
                chosen = i;
            }
        }
    }
    const WorkArea& area = areas[chosen];
    fitted.minimum = {std::max(1, std::min(minimum.width, area.width - chrome.width)),
                      std::max(1, std::min(minimum.height, area.height - chrome.height))};
    fitted.content.width = std::max(fitted.minimum.width, std::min(frame.content.width, area.width - chrome.width));
    fitted.content.height = std::max(fitted.minimum.height, std::min(frame.content.height, area.height - chrome.height));
    if (!placed) return fitted;
    const int width = fitted.content.width + chrome.width;
    const int height = fitted.content.height + chrome.height;
    if (best == 0) {
        // Saved on a monitor that is gone: the middle of one that is here.
        fitted.x = area.x + std::max(0, (area.width - width) / 2);
        fitted.y = area.y + std::max(0, (area.height - height) / 2);
        return fitted;
    }
    fitted.x = std::max(area.x, std::min(*frame.x, area.x + area.width - width));
    fitted.y = std::max(area.y, std::min(*frame.y, area.y + area.height - height));
    return fitted;
}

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

// The file and its folder are the user's alone whatever the umask, since the umask itself
// stays the user's for the programs Tarnwick starts: written whole through a file made with
// 0600 and renamed into place, in a folder brought to 0700.
bool saveKeysPrivately(GKeyFile* keys, const std::string& file) {
    g_autofree char* folder = g_path_get_dirname(file.c_str());
    if (g_mkdir_with_parents(folder, 0700) != 0 || g_chmod(folder, 0700) != 0) return false;
    gsize length = 0;
    g_autofree char* text = g_key_file_to_data(keys, &length, nullptr);
    if (!text) return false;
    return g_file_set_contents_full(file.c_str(), text, static_cast<gssize>(length), G_FILE_SET_CONTENTS_CONSISTENT,
                                    0600, nullptr);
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
    return saveKeysPrivately(keys, file);
}

struct WindowGtk::Signals {
    static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
        // Closing only hides: the window, its page and the program stay.
        static_cast<WindowGtk*>(data)->hide();
        return TRUE;
    }

    static gboolean mapEvent(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<WindowGtk*>(data)->keepOnWorkArea();
        return FALSE;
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
    GtkWidget* widget = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GObjectPtr<GtkWidget>::retain(widget);
    GtkWindow* win = window();
    if (GTK_IS_APPLICATION_WINDOW(widget)) {
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(widget), FALSE);
    }
    // No title bar of our own: the window manager's where it decorates (X11), GTK's default
    // one where nothing does (most Wayland compositors). The title names the window there
    // and to task switchers.
    gtk_window_set_title(win, options.title.c_str());
    minimum_ = options.minContent;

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
    // The first frame, like a saved one, fits a monitor that exists now: a frame saved on
    // a monitor since unplugged, or a default taller than a small screen, would open with
    // its title bar out of reach.
    firstFrame_ = saved ? *saved : SavedFrame{options.content, std::nullopt, std::nullopt};
    fitFirstFrame();

    g_signal_connect(widget, "delete-event", G_CALLBACK(Signals::deleteEvent), this);
    g_signal_connect(widget, "map-event", G_CALLBACK(Signals::mapEvent), this);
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

void WindowGtk::fitFirstFrame() {
    std::size_t pointerMonitor = 0;
    const auto areas = workAreas(&pointerMonitor);
    const FittedFrame fitted = fitFrame(firstFrame_, chromeSize(), minimum_, areas, pointerMonitor);
    yieldMinimum(fitted.minimum);
    resizeContent(fitted.content);
    // Fitted again before the window shows (a menu bar came), a frame the program already
    // changed stays the program's.
    fittedByProgram_ = fittedByProgram_ || fitted.content.width != firstFrame_.content.width ||
                       fitted.content.height != firstFrame_.content.height ||
                       (firstFrame_.x && (fitted.x != firstFrame_.x || fitted.y != firstFrame_.y));
    fitted_.reset();
    // Placing a window is up to the windowing system; X11 lets us, Wayland ignores it.
    if (fitted.x && fitted.y) {
        gtk_window_move(window(), *fitted.x, *fitted.y);
    } else {
        gtk_window_set_position(window(), GTK_WIN_POS_CENTER);
    }
}

void WindowGtk::keepOnWorkArea() {
    // Once is enough: later the user places the window.
    if (fittedAfterMap_) return;
    fittedAfterMap_ = true;
    GdkWindow* gdkWindow = gtk_widget_get_window(window_.get());
    if (!gdkWindow || gtk_window_is_maximized(window())) return;
    // The frame as drawn, title bar and borders included, where the window manager says.
    GdkRectangle outer{};
    gdk_window_get_frame_extents(gdkWindow, &outer);
    int width = 0, height = 0;
    gtk_window_get_size(window(), &width, &height);
    // Where GTK draws the title bar itself (Wayland) this also holds the shadow around it,
    // which errs on the side of a window that fits.
    const Size decoration{std::max(0, outer.width - width), std::max(0, outer.height - height)};
    if (decoration.width == 0 && decoration.height == 0) return;
    std::size_t pointerMonitor = 0;
    auto areas = workAreas(&pointerMonitor);
    const Size chrome = chromeSize();
    const Size content = contentSize();
    SavedFrame frame{content, outer.x, outer.y};
    const FittedFrame fitted = fitFrame(frame, {chrome.width + decoration.width, chrome.height + decoration.height},
                                        minimum_, areas, pointerMonitor);
    yieldMinimum(fitted.minimum);
    bool changed = false;
    if (fitted.content.width != content.width || fitted.content.height != content.height) {
        resizeContent(fitted.content);
        changed = true;
    }
    if (fitted.x && fitted.y && (*fitted.x != outer.x || *fitted.y != outer.y)) {
        gtk_window_move(window(), *fitted.x, *fitted.y);
        changed = true;
    }
    if (changed) {
        fittedByProgram_ = true;
        fitted_.reset();
    }
}

void WindowGtk::yieldMinimum(Size minimum) {
    if (minimum_.width <= 0 && minimum_.height <= 0) return;
    // The web view's own request is the window's floor too, so it yields with the minimum.
    gtk_widget_set_size_request(content_.widget(), minimum.width, minimum.height);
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
    // Before that only the menu bar stands beside the content; a title bar is not part of
    // the size GTK gives a window.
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
    // Asked for from outside (the launch's size floor), a size still fits the monitor: the
    // minimum yields to a work area smaller than it.
    std::size_t pointerMonitor = 0;
    const auto areas = workAreas(&pointerMonitor);
    resizeContent(fitFrame({size, std::nullopt, std::nullopt}, chromeSize(), minimum_, areas, pointerMonitor).content);
}

void WindowGtk::resizeContent(Size size) {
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
    // A bar that arrives before the window is first shown must not eat into the content,
    // nor push the frame off its monitor.
    if (!gtk_widget_get_mapped(window_.get())) {
        firstFrame_.content = requested_;
        fitFirstFrame();
    }
}

void WindowGtk::hide() {
    const bool wasVisible = gtk_widget_get_visible(window_.get());
    // The frame as the user left it, before the window goes away.
    saveFrame();
    gtk_widget_hide(window_.get());
    if (wasVisible && closed_) closed_();
}

bool WindowGtk::remembered(const std::string& key) const {
    if (autosaveName_.empty()) return std::find(marks_.begin(), marks_.end(), key) != marks_.end();
    g_autoptr(GKeyFile) keys = g_key_file_new();
    if (!g_key_file_load_from_file(keys, stateFile_.c_str(), G_KEY_FILE_NONE, nullptr)) return false;
    g_autoptr(GError) error = nullptr;
    const gboolean value = g_key_file_get_boolean(keys, autosaveName_.c_str(), key.c_str(), &error);
    return !error && value;
}

void WindowGtk::remember(const std::string& key) {
    if (autosaveName_.empty()) {
        marks_.push_back(key);
        return;
    }
    g_autoptr(GKeyFile) keys = g_key_file_new();
    // The frame and whatever else the file holds stay as they are.
    g_key_file_load_from_file(keys, stateFile_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_boolean(keys, autosaveName_.c_str(), key.c_str(), TRUE);
    saveKeysPrivately(keys, stateFile_);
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
    if (fittedByProgram_) {
        const bool same = fitted_ && fitted_->content.width == frame.content.width &&
                          fitted_->content.height == frame.content.height && fitted_->x == frame.x &&
                          fitted_->y == frame.y;
        if (!fitted_ || same) {
            if (!fitted_) fitted_ = frame;
            return;
        }
        // The user moved or resized it since.
        fittedByProgram_ = false;
        fitted_.reset();
    }
    writeSavedFrame(stateFile_, autosaveName_, frame);
}

}  // namespace tarnwick::platform::gtk
