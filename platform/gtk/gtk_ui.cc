#include "platform/gtk/gtk_ui.h"
#include "platform/gtk/gtk_update_dialogs.h"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <utility>

#include "platform/gtk/gtk_log.h"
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
    aboutName_.clear();
    aboutVersion_.clear();
    for (const Menu& menu : menus_) {
        for (const MenuItem& item : menu.items) {
            if (item.standard != StandardAction::About) continue;
            aboutName_ = item.aboutName;
            aboutVersion_ = item.aboutVersion;
        }
    }
    menuBar_ = {};
    attachMenu();
}

void UiGtk::attachMenu() {
    WindowGtk* window = mainWindow();
    if (!menuSet_ || !window) return;
    if (!menuBar_.bar) {
        std::weak_ptr<UiGtk*> weak = alive_;
        menuBar_ = buildMenuBar(menus_, [weak](StandardAction action) {
            if (auto self = weak.lock(); self && *self) (*self)->perform(action);
        });
    }
    if (menuWindow_ && menuWindow_ != window) menuWindow_->setMenuBar(nullptr, nullptr);
    window->setMenuBar(menuBar_.bar.get(), menuBar_.accelerators.get());
    menuWindow_ = window;
}

RendererProbe UiGtk::probeRenderer() { return {.usableRenderNode = hasUsableRenderNode()}; }

SandboxProbe UiGtk::probeSandbox() { return probeSandboxHelpers(); }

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
    const char* name = aboutName_.empty() ? "Tarnwick" : aboutName_.c_str();
    // One panel per parent: asking again brings the same one forward.
    gtk_show_about_dialog(parent, "program-name", name, "version",
                          aboutVersion_.empty() ? nullptr : aboutVersion_.c_str(), nullptr);
}

}  // namespace tarnwick::platform::gtk
