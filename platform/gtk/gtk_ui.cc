#include "platform/gtk/gtk_ui.h"

#include "platform/gtk/gtk_appearance.h"
#include "platform/gtk/gtk_sender.h"
#include "platform/gtk/gtk_update_dialogs.h"
#include "platform/gtk/gtk_workspace.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_log.h"
#include "platform/unique_fd.h"
#include "platform/gtk/gtk_login_service.h"
#include "platform/gtk/render_nodes_linux.h"
#include "platform/gtk/sandbox_probe_linux.h"
#include "platform/gtk/gtk_web_view.h"

namespace tarnwick::platform::gtk {

struct UiGtk::Signals {
    static void startup(GApplication* app, gpointer) {
        // Closing the window never ends the program; only an orderly quit does.
        g_application_hold(app);
    }

    static void activate(GApplication*, gpointer data) {
        auto* self = static_cast<UiGtk*>(data);
        if (!self->launched_) {
            self->launched_ = true;
            self->delegate_->applicationDidFinishLaunching();
        } else {
            // A second launch, handed over by its process, lands here.
            self->delegate_->applicationShouldHandleReopen();
        }
    }

    static void queryEnd(GtkApplication*, gpointer data) {
        // The session is ending: the same way out as Quit, so the server child is stopped
        // before the session takes the process down.
        static_cast<UiGtk*>(data)->requestTerminate();
    }

    static gboolean sigterm(gpointer data) {
        static_cast<UiGtk*>(data)->requestTerminate();
        return G_SOURCE_CONTINUE;
    }
};

namespace {

// Holds the session bus for the run, so the application object finds it connected.
GDBusConnection* sessionBus() {
    g_autoptr(GError) error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        logLine(std::string("no session bus, running as a single process: ") + error->message);
        return nullptr;
    }
    // GLib would raise SIGTERM when the bus goes away. The window, the server and the
    // pollers do not need the bus, so losing it costs only the tray item and the
    // notifications, not the program.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) {
                         logLine("the session bus went away: the tray item and the "
                                 "notifications wait for it to come back");
                     }),
                     nullptr);
    return bus;
}

}  // namespace

UiGtk::~UiGtk() {
    if (aboutDialog_) gtk_widget_destroy(aboutDialog_);
    if (sigtermSource_) g_source_remove(sigtermSource_);
    *alive_ = nullptr;
}

int UiGtk::run(AppDelegate& delegate, const std::string& applicationId) {
    const bool processorOnly = delegate.accelerationPolicy() == AccelerationPolicy::Never;
    if (processorOnly) processorDrawing_.beforeToolkit();
    // GTK would only warn and leave; say what is missing and what still works.
    const bool started = gtk_init_check(nullptr, nullptr);
    processorDrawing_.toolkitStarted();
    if (!started) {
        std::fputs("Tarnwick: there is no display to open the window on. "
                   "Commands such as \"help\" run without one.\n", stderr);
        processorDrawing_.firstViewMade();
        return 1;
    }
    delegate_ = &delegate;
    useBundleIcons(bundleIconDir());
    followColourScheme();
    GObjectPtr<GDBusConnection> bus = GObjectPtr<GDBusConnection>::adopt(sessionBus());
    const char* id =
        g_application_id_is_valid(applicationId.c_str()) ? applicationId.c_str() : nullptr;

    // Without a bus, or when the bus will not have us, the program still runs: as a
    // process of its own that no second launch can find.
    struct Attempt {
        const char* id;
        GApplicationFlags flags;
    };
    std::vector<Attempt> attempts;
    if (bus && id) {
        attempts.push_back({id, G_APPLICATION_DEFAULT_FLAGS});
        attempts.push_back({id, G_APPLICATION_NON_UNIQUE});
    }
    attempts.push_back({nullptr, G_APPLICATION_NON_UNIQUE});

    for (const Attempt& attempt : attempts) {
        app_ = GObjectPtr<GtkApplication>::adopt(gtk_application_new(attempt.id, attempt.flags));
        GApplication* app = G_APPLICATION(app_.get());
        g_object_set(app, "register-session", TRUE, nullptr);
        g_signal_connect(app, "startup", G_CALLBACK(Signals::startup), this);
        g_signal_connect(app, "activate", G_CALLBACK(Signals::activate), this);
        g_signal_connect(app, "query-end", G_CALLBACK(Signals::queryEnd), this);
        g_autoptr(GError) error = nullptr;
        if (g_application_register(app, nullptr, &error)) break;
        logLine(std::string("could not register the application: ") +
                (error ? error->message : "unknown error"));
        g_signal_handlers_disconnect_by_data(app, this);
        app_.reset();
    }
    if (!app_) return 1;
    GApplication* app = G_APPLICATION(app_.get());
    primary_ = !g_application_get_is_remote(app);

    // A second launch activates the first instance (which reopens its window) and ends.
    int status = g_application_run(app, 0, nullptr);

    if (primary_ && launched_ && terminating_ != Terminating::Done) {
        // The loop ended without our quit, as when the session manager stops the program:
        // run the orderly path now, and wait here for the delegate if it needs time.
        if (terminating_ == Terminating::No) requestTerminate();
        while (terminating_ == Terminating::Waiting) g_main_context_iteration(nullptr, TRUE);
        if (terminating_ != Terminating::Done) finishTerminate();
    }
    if (sigtermSource_) g_source_remove(std::exchange(sigtermSource_, 0));
    return status;
}

void useBundleIcons(const std::string& dir) {
    // Appended: a copy the package installed into the system's theme still comes first.
    if (!dir.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
    gtk_window_set_default_icon_name(UiGtk::kApplicationIcon);
}

void UiGtk::requestTerminate() {
    if (!delegate_ || terminating_ != Terminating::No) return;
    terminating_ = Terminating::Asking;
    replyWhileAsking_.reset();
    TerminateReply answer = delegate_->applicationShouldTerminate();
    if (answer == TerminateReply::Now) {
        finishTerminate();
        return;
    }
    terminating_ = Terminating::Waiting;
    if (replyWhileAsking_) {
        // The delegate was ready before it had even answered.
        replyToTerminate(*std::exchange(replyWhileAsking_, std::nullopt));
        return;
    }
    holdSessionEnd();
}

void UiGtk::replyToTerminate(bool proceed) {
    if (terminating_ == Terminating::Asking) {
        replyWhileAsking_ = proceed;
        return;
    }
    if (terminating_ != Terminating::Waiting) return;
    if (proceed) {
        finishTerminate();
    } else {
        terminating_ = Terminating::No;
        releaseSessionEnd();
    }
}

void UiGtk::finishTerminate() {
    terminating_ = Terminating::Done;
    for (WindowGtk* window : windows_) window->saveFrame();
    releaseSessionEnd();
    if (delegate_) delegate_->applicationWillTerminate();
    if (app_) g_application_quit(G_APPLICATION(app_.get()));
}

void UiGtk::holdSessionEnd() {
    // While the delegate finishes, a logout waits for us (and tells the user why).
    if (!app_ || sessionInhibit_) return;
    GtkWindow* window = mainWindow() ? mainWindow()->window() : nullptr;
    sessionInhibit_ = gtk_application_inhibit(app_.get(), window, GTK_APPLICATION_INHIBIT_LOGOUT,
                                              "Stopping the local server");
}

void UiGtk::releaseSessionEnd() {
    if (app_ && sessionInhibit_) gtk_application_uninhibit(app_.get(), sessionInhibit_);
    sessionInhibit_ = 0;
}

void UiGtk::quitOnSigterm() {
    if (sigtermSource_) return;
    sigtermSource_ = g_unix_signal_add(SIGTERM, Signals::sigterm, this);
}

void UiGtk::setMainMenu(const std::vector<Menu>& menus) {
    menus_ = menus;
    menuSet_ = true;
    about_ = {};
    for (const Menu& menu : menus_) {
        for (const MenuItem& item : menu.items) {
            if (item.standard == StandardAction::About) about_ = item;
        }
    }
    if (aboutDialog_) {
        gtk_widget_destroy(aboutDialog_);
        aboutDialog_ = nullptr;
    }
    if (shortcutsWindow_) {
        gtk_widget_destroy(shortcutsWindow_);
        shortcutsWindow_ = nullptr;
    }
    std::weak_ptr<UiGtk*> weak = alive_;
    linuxMenus_ = linuxMenus(menus_, [weak] {
        if (auto self = weak.lock(); self && *self) (*self)->showShortcuts();
    });
    menuBar_ = {};
    attachMenu();
}

namespace {

gboolean zoomStateChanged(GtkWidget*, GdkEventWindowState* event, gpointer item) {
    auto* labels = static_cast<std::pair<std::string, std::string>*>(g_object_get_data(G_OBJECT(item), "tarnwick-zoom-labels"));
    const bool maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    if (labels) gtk_menu_item_set_label(GTK_MENU_ITEM(item), (maximized ? labels->second : labels->first).c_str());
    return FALSE;
}

}  // namespace

void UiGtk::attachMenu() {
    WindowGtk* window = mainWindow();
    if (!menuSet_ || !window) return;
    if (!menuBar_.bar) {
        std::weak_ptr<UiGtk*> weak = alive_;
        menuBar_ = buildMenuBar(linuxMenus_, [weak](StandardAction action) {
            if (auto self = weak.lock(); self && *self) (*self)->perform(action);
        });
    }
    if (menuBar_.zoom && menuWindow_ != window) {
        // The item says what it will do: "Restore" while the window is maximised. Connected
        // to the item, so the handler goes with the bar.
        auto* labels = new std::pair<std::string, std::string>(menuBar_.zoomLabels);
        g_object_set_data_full(G_OBJECT(menuBar_.zoom), "tarnwick-zoom-labels", labels,
                               [](gpointer p) { delete static_cast<std::pair<std::string, std::string>*>(p); });
        g_signal_connect_object(window->window(), "window-state-event",
                                G_CALLBACK(zoomStateChanged), menuBar_.zoom, GConnectFlags(0));
    }
    if (menuWindow_ && menuWindow_ != window) menuWindow_->setMenuBar(nullptr, nullptr);
    window->setMenuBar(menuBar_.bar.get(), menuBar_.accelerators.get());
    menuWindow_ = window;
}

std::string UiGtk::menuPlace(MenuRole role) const { return gtk::menuPlace(linuxMenus_, role); }

void UiGtk::showShortcuts() {
    if (!shortcutsWindow_) {
        shortcutsWindow_ = buildShortcutsWindow(linuxMenus_);
        g_signal_connect_swapped(shortcutsWindow_, "destroy", G_CALLBACK(g_nullify_pointer), &shortcutsWindow_);
        // Closing it hides it; the next Ctrl+? shows the same one.
        g_signal_connect(shortcutsWindow_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }
    if (WindowGtk* window = mainWindow()) gtk_window_set_transient_for(GTK_WINDOW(shortcutsWindow_), window->window());
    gtk_window_present(GTK_WINDOW(shortcutsWindow_));
}

std::string UiGtk::shortcutText(char key, bool command, bool option) const {
    const auto accelerator = acceleratorFor(key, command, option);
    if (!accelerator) return std::string(1, key);
    // GTK's own label, as the menu shows it beside the item: "Ctrl+R".
    g_autofree char* label = gtk_accelerator_get_label(accelerator->key, accelerator->modifiers);
    return label ? std::string(label) : std::string(1, key);
}

void UiGtk::showNotice(const std::string& title, const std::string& body) {
    // Not modal and not tied to the window, which has just been closed: it waits for
    // nobody, and OK (or closing it) is all it asks.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
    // Room around the heading as GTK's own message dialogs have it under a window manager's
    // title bar; without it the heading touches the title bar.
    GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_widget_set_margin_top(text, 18);
    gtk_widget_set_margin_bottom(text, 12);
    gtk_widget_set_margin_start(text, 12);
    gtk_widget_set_margin_end(text, 12);
    gtk_window_set_title(GTK_WINDOW(dialog), "Tarnwick");
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    if (app_) gtk_window_set_application(GTK_WINDOW(dialog), app_.get());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

RendererProbe UiGtk::probeRenderer() { return {.usableRenderNode = hasUsableRenderNode()}; }

std::function<SandboxProbe()> UiGtk::sandboxProbe() {
    return [setup = currentSandboxProbeSetup()] { return probeSandboxHelpers(setup); };
}

void UiGtk::setUpWebEngine(const WebEngineSetup& setup) {
    if (webViewMade_) {
        logLine("the web engine was set up after its first view; the setup is ignored");
        return;
    }
    // Every view shares the default context (the card's is related to the window's), so
    // this one place covers them all.
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_sandbox_enabled(context, setup.sandbox);
    // The document-viewer model keeps no HTTP cache at all, on disk or in memory; local
    // storage and the other stores the page keeps itself are not caches and stay.
    if (!setup.diskCache) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    setGuardedPort(setup.guardedPort);
}

namespace {

// The short name the kernel keeps for `pid` (the first 15 bytes), or "".
std::string processName(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "re");
    if (!f) return {};
    char name[64] = {};
    const bool read = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    if (!read) return {};
    std::string text = name;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The children of every thread of `pid`, as the kernel lists them.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(path), ::closedir);
    if (!tasks) return children;
    while (const dirent* task = ::readdir(tasks.get())) {
        if (task->d_name[0] == '.') continue;
        char file[128];
        std::snprintf(file, sizeof file, "/proc/%d/task/%s/children", static_cast<int>(pid), task->d_name);
        std::FILE* f = std::fopen(file, "re");
        if (!f) continue;
        long child = 0;
        while (std::fscanf(f, "%ld", &child) == 1) children.push_back(static_cast<pid_t>(child));
        std::fclose(f);
    }
    return children;
}

// WebKit's processes of this program that carry what its pages send: the page processes and
// the network process (inside bubblewrap they are grandchildren). Only this program's own
// descendants are read, a few files.
std::vector<pid_t> webProcesses() {
    std::vector<pid_t> found;
    std::vector<pid_t> next = childrenOf(::getpid());
    for (int depth = 0; depth < 8 && !next.empty(); ++depth) {
        std::vector<pid_t> below;
        for (const pid_t pid : next) {
            const std::string name = processName(pid);
            if (name == "WebKitWebProces" || name == "WebKitNetworkPr") found.push_back(pid);
            const auto children = childrenOf(pid);
            below.insert(below.end(), children.begin(), children.end());
        }
        next = std::move(below);
    }
    return found;
}

// One of WebKit's processes, held by a descriptor of its own so that a signal can only ever
// reach that process: a pid read ahead of need may belong to another program of the user's by
// the time the lease ends, once the page process it named has exited.
struct WebProcess {
    pid_t pid = 0;
    UniqueFd handle;  // no handle where the kernel has no pidfd_open: then the pid serves

    bool signal(int number) const {
        // Through syscall(): glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
        if (handle) return ::syscall(SYS_pidfd_send_signal, handle.get(), number, nullptr, 0) == 0;
        return ::kill(pid, number) == 0;
    }
};

// Read on the main thread ahead of need, so that freezing from the lease watch's thread is a
// few signals rather than a walk through /proc; and what was frozen since.
struct Freezer {
    std::mutex lock;
    std::vector<WebProcess> known;
    std::vector<const WebProcess*> frozen;
};

Freezer& freezer() {
    static Freezer f;
    return f;
}

}  // namespace

void UiGtk::notePageProcesses() {
    std::vector<WebProcess> found;
    for (const pid_t pid : webProcesses()) {
        UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        // Gone already: nothing of it can send anything.
        if (!handle && errno == ESRCH) continue;
        found.push_back({pid, std::move(handle)});
    }
    std::lock_guard lock(freezer().lock);
    // Whatever is frozen stays held until it is thawed or ended.
    if (freezer().frozen.empty()) freezer().known = std::move(found);
}

void UiGtk::freezePageProcesses() {
    Freezer& f = freezer();
    std::lock_guard lock(f.lock);
    for (const WebProcess& process : f.known) {
        if (process.signal(SIGSTOP)) f.frozen.push_back(&process);
    }
}

void UiGtk::thawPageProcesses() {
    Freezer& f = freezer();
    std::lock_guard lock(f.lock);
    for (const WebProcess* process : f.frozen) process->signal(SIGCONT);
    f.frozen.clear();
}

void UiGtk::endFrozenProcesses() {
    Freezer& f = freezer();
    std::lock_guard lock(f.lock);
    // Let go, they would send what they hold: a request handed to the network process
    // before the freeze, or one it retries on a new connection after the old one closed.
    // WebKit starts them again when a view needs one.
    for (const WebProcess* process : f.frozen) process->signal(SIGKILL);
    f.frozen.clear();
}

void UiGtk::setChildVariable(const std::string& name, std::optional<std::string> value) {
    gtk::setChildVariable(name, std::move(value));
}

void UiGtk::allowLoopbackRequests(bool allowed, std::function<void()> done) {
    allowGuardedRequests(allowed, std::move(done));
}

std::vector<std::string> UiGtk::webEngineFolders() {
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
    // WebKit keeps its stores under one data folder (the HSTS file sits at its top; local
    // storage, media keys and service workers beneath it) and its caches under one cache
    // folder (the disk cache at its top, the cache storage beneath it).
    std::vector<std::string> folders;
    for (const char* folder : {webkit_website_data_manager_get_hsts_cache_directory(data),
                               webkit_website_data_manager_get_disk_cache_directory(data)}) {
        if (folder && *folder) {
            std::string path = folder;
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            folders.push_back(std::move(path));
        }
    }
    return folders;
}

std::unique_ptr<WebView> UiGtk::createWebView(const WebViewOptions& options) {
    webViewMade_ = true;
    auto view = std::make_unique<WebViewGtk>(options);
    processorDrawing_.firstViewMade();
    return view;
}

std::unique_ptr<Window> UiGtk::createWindow(const WindowOptions& options, WebView& content) {
    auto* web = dynamic_cast<WebViewGtk*>(&content);
    if (!web) return nullptr;
    std::weak_ptr<UiGtk*> weak = alive_;
    auto window = std::make_unique<WindowGtk>(options, *web, app_.get(), [weak](WindowGtk* gone) {
        if (auto self = weak.lock(); self && *self) (*self)->windowGone(gone);
    });
    windows_.push_back(window.get());
    attachMenu();
    return window;
}

void UiGtk::windowGone(WindowGtk* window) {
    windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
    if (menuWindow_ == window) {
        menuWindow_ = nullptr;
        attachMenu();
    }
}

std::unique_ptr<UpdateDialogs> UiGtk::updateDialogs() { return makeGtkUpdateDialogs(); }

std::unique_ptr<LoginService> UiGtk::loginService(const std::string& name) {
    // The service's name already ends in ".service", which is also how systemd names a
    // unit of that type; a name without it gets the suffix.
    static constexpr std::string_view suffix = ".service";
    const bool hasSuffix = name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    const std::string unit = hasSuffix ? name : name + std::string(suffix);
    return std::make_unique<LoginServiceSystemd>(unit, bundledUnitTemplate(unit));
}

Tray* UiGtk::tray() {
    // Made on first use: a run that never loads the server page has no tray item.
    if (!tray_) tray_ = std::make_unique<TrayGtk>(bundleIconDir());
    return tray_.get();
}

void UiGtk::perform(StandardAction action) {
    WindowGtk* window = mainWindow();
    switch (action) {
        case StandardAction::None:
            return;
        case StandardAction::About:
            showAbout();
            return;
        case StandardAction::Quit:
            requestTerminate();
            return;
        case StandardAction::Hide:
        case StandardAction::CloseWindow:
            if (window) window->hide();
            return;
        case StandardAction::Minimize:
            if (window) window->minimize();
            return;
        case StandardAction::Zoom:
            if (window) window->toggleZoom();
            return;
        case StandardAction::Undo:
        case StandardAction::Redo:
        case StandardAction::Cut:
        case StandardAction::Copy:
        case StandardAction::Paste:
        case StandardAction::SelectAll:
            if (window) window->content().performEditing(action);
            return;
    }
}

void UiGtk::showAbout() {
    GtkWindow* parent = mainWindow() ? mainWindow()->window() : nullptr;
    // One panel: asking again brings the same one forward.
    if (!aboutDialog_) {
        const char* name = about_.aboutName.empty() ? "Tarnwick" : about_.aboutName.c_str();
        GtkWidget* dialog = gtk_about_dialog_new();
        GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
        gtk_about_dialog_set_program_name(about, name);
        if (!about_.aboutVersion.empty()) gtk_about_dialog_set_version(about, about_.aboutVersion.c_str());
        if (!about_.aboutDescription.empty()) gtk_about_dialog_set_comments(about, about_.aboutDescription.c_str());
        if (!about_.aboutLicense.empty()) {
            gtk_about_dialog_set_license(about, about_.aboutLicense.c_str());
            gtk_about_dialog_set_wrap_license(about, TRUE);
        }
        gtk_about_dialog_set_logo_icon_name(about, kApplicationIcon);
        if (!about_.aboutDetailsCommand.empty()) {
            gtk_dialog_add_button(GTK_DIALOG(dialog), "Copy Details", kCopyDetailsResponse);
        }
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                             auto* self = static_cast<UiGtk*>(data);
                             if (response == kCopyDetailsResponse) {
                                 self->copyDetails(gtk_dialog_get_widget_for_response(d, response));
                             } else {
                                 gtk_widget_hide(GTK_WIDGET(d));
                             }
                         }),
                         this);
        g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
        aboutDialog_ = dialog;
    }
    gtk_window_set_transient_for(GTK_WINDOW(aboutDialog_), parent);
    gtk_window_present(GTK_WINDOW(aboutDialog_));
}

namespace {

// The button says that the copy was made, for a moment, since a clipboard shows nothing.
void sayCopied(GtkWidget* button) {
    if (!button) return;
    gtk_button_set_label(GTK_BUTTON(button), "Copied");
    auto* held = new GObjectPtr<GtkWidget>(GObjectPtr<GtkWidget>::retain(button));
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 2,
        +[](gpointer data) -> gboolean {
            gtk_button_set_label(GTK_BUTTON(static_cast<GObjectPtr<GtkWidget>*>(data)->get()), "Copy Details");
            return G_SOURCE_REMOVE;
        },
        held, freeHeld<GObjectPtr<GtkWidget>>);
}

struct DetailsRequest {
    std::weak_ptr<UiGtk*> ui;
    GObjectPtr<GtkWidget> button;
    std::string heading;
};

}  // namespace

void UiGtk::copyDetails(GtkWidget* button) {
    const auto& command = about_.aboutDetailsCommand;
    if (command.empty()) return;
    std::string heading = (about_.aboutName.empty() ? std::string("Tarnwick") : about_.aboutName) + " " +
                          about_.aboutVersion + "\n";
    std::vector<const char*> argv;
    for (const auto& a : command) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    GSubprocess* doctor = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (!doctor) {
        // The report is what a bug needs most; say why it is missing rather than nothing.
        const std::string text = heading + "(" + command.front() + " could not run: " +
                                 (error ? error->message : "unknown error") + ")\n";
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
        sayCopied(button);
        return;
    }
    if (button) gtk_widget_set_sensitive(button, FALSE);
    auto* request = new DetailsRequest{alive_, GObjectPtr<GtkWidget>::retain(button), std::move(heading)};
    g_subprocess_communicate_utf8_async(
        doctor, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<DetailsRequest> request(static_cast<DetailsRequest*>(data));
            g_autoptr(GSubprocess) process = G_SUBPROCESS(source);
            g_autofree char* out = nullptr;
            g_autoptr(GError) error = nullptr;
            const bool ok = g_subprocess_communicate_utf8_finish(process, result, &out, nullptr, &error);
            if (request->button) gtk_widget_set_sensitive(request->button.get(), TRUE);
            auto self = request->ui.lock();
            if (!self || !*self) return;
            std::string text = request->heading;
            text += ok && out ? out : std::string("(no report: ") + (error ? error->message : "unknown error") + ")\n";
            // The program keeps running when the panel closes, and with it the copy.
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
            sayCopied(request->button.get());
        },
        request);
}

}  // namespace tarnwick::platform::gtk
