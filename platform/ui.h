#pragma once
// What desktop mode needs from the platform's GUI: the application object, one window with
// a web view, the main menu, and the system's services around them. The core's App decides
// everything; these interfaces only carry the decisions out. On Linux: GTK 3 and WebKitGTK.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/update_ui.h"

namespace tarnwick::platform {

struct Activation;  // platform/tray.h
class Tray;         // platform/tray.h
class WebView;

// ---- The application object ---------------------------------------------------------

enum class TerminateReply { Now, Later };

// How far the web engine may composite with the graphics hardware.
enum class AccelerationPolicy {
    EngineDefault,  // the engine decides, which means OpenGL wherever it is available
    Never,          // everything is drawn by the processor
};

// Implemented by the core's App; the platform calls these on the main thread.
class AppDelegate {
public:
    virtual ~AppDelegate() = default;
    // How this run draws, asked once before the toolkit starts: without acceleration the
    // platform need not set up OpenGL at all, and that is decided at start-up.
    virtual AccelerationPolicy accelerationPolicy() const { return AccelerationPolicy::EngineDefault; }
    // Launching has finished: run the launch sequence. Called once per process.
    virtual void applicationDidFinishLaunching() = 0;
    // The program was launched again (or its icon clicked) while it runs.
    virtual void applicationShouldHandleReopen() = 0;
    // Quit was asked for (menu, SIGTERM, logout). Later means the delegate will call
    // Ui::replyToTerminate once it is ready.
    virtual TerminateReply applicationShouldTerminate() = 0;
    // The event loop is about to end; the last word of the run.
    virtual void applicationWillTerminate() = 0;
};

// ---- Menus -----------------------------------------------------------------------------

// Actions the platform performs itself (they act on the focused widget or the window).
enum class StandardAction {
    None,
    About, Hide, Quit,
    CloseWindow, Minimize, Zoom,
    Undo, Redo, Cut, Copy, Paste, SelectAll,
};

// What an item is to the platform, where each platform has a place of its own for it: the
// application menu on macOS; Help, Edit and File on Linux, where hiding has no item.
enum class MenuRole { None, About, CheckForUpdates, Settings, Hide, Quit };

struct MenuItem {
    std::string title;  // empty for a separator
    bool separator = false;
    // The key equivalent: a single character, or 0 for none. An upper-case letter adds
    // Shift, as the key itself says.
    char key = 0;
    bool command = true;  // the primary modifier (Ctrl on Linux)
    bool option = false;  // the secondary modifier (Alt on Linux)
    StandardAction standard = StandardAction::None;
    std::function<void()> action;  // used when `standard` is None
    MenuRole role = MenuRole::None;

    // Further key equivalents that choose the same item, with the same rules as `key`.
    struct Shortcut {
        char key = 0;
        bool command = true;
        bool option = false;
    };
    std::vector<Shortcut> alsoAnswers;

    // For StandardAction::About: what the panel shows (name, version, a one-line
    // description and the licence), and the program whose report its "Copy Details"
    // copies for a bug report (argument 0 first; empty for none).
    std::string aboutName;
    std::string aboutVersion;
    std::string aboutDescription;
    std::string aboutLicense;
    std::vector<std::string> aboutDetailsCommand;

    static MenuItem separatorItem() {
        MenuItem m;
        m.separator = true;
        return m;
    }
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
    bool windowsMenu = false;  // the platform lists open windows here, where it can
};

// ---- The web view ----------------------------------------------------------------------

// How a download ended, once the user had chosen where it goes.
struct DownloadEnd {
    enum class Kind {
        Saved,   // at the chosen name
        Beside,  // the chosen name could not take it (a folder stands there): under a free name beside it
        Kept,    // it could not be put in place: the data stays where it was written
        Failed,  // the transfer itself failed: nothing was kept
    };
    Kind kind = Kind::Saved;
    std::string chosen;  // where the user wanted it
    std::string path;    // where the data is now; empty when Failed
    std::string reason;  // why it is not at `chosen`, as the system says it; empty when Saved
};

// A message the page posted to the script-message handler.
struct ScriptMessage {
    std::string bodyJson;  // the posted value as JSON text ("null" when it has none)
    // The URL of the document that sent it, when the platform can tell; nothing when it
    // cannot (a sender that cannot be named is never trusted).
    std::optional<std::string> senderUrl;
};

// The single answer to a script message: a JSON value, nothing, or an error text that
// rejects the page's promise.
struct ScriptReply {
    std::optional<std::string> valueJson;
    std::optional<std::string> error;
};
using ReplyFunction = std::function<void(ScriptReply)>;

// What the machine offers the web engine for drawing, as a probe finds it without creating
// a GL context.
struct RendererProbe {
    // A GPU render node this user can open (on Linux, one of /dev/dri/renderD*).
    bool usableRenderNode = false;
};

// Whether the web engine's sandbox can confine its page process here, as a probe finds it
// by starting the sandbox's helpers once. The engine ends the whole program when it cannot
// start them, so this is asked before the sandbox is switched on.
struct SandboxProbe {
    bool usable = false;
    std::string failure;  // what did not work, when it is not usable
};

// How the web engine is set up: once, before the first web view exists, since the engine
// fixes both when it starts its first process.
struct WebEngineSetup {
    bool sandbox = false;    // the page process runs confined
    bool diskCache = false;  // responses may be kept on disk
    // The server's port, to which no page may send anything until allowLoopbackRequests
    // says so; 0 for none.
    std::uint16_t guardedPort = 0;
};

// What the core decides about a navigation of the web view.
enum class NavigationPolicy { Allow, Cancel, Download };

struct NavigationAction {
    std::optional<std::string> url;  // the request's address, when it has one
    bool userGesture = false;        // the user started it, with a click or a key
    bool backForward = false;        // a move through the view's history (Back, Forward, history.go)
};

struct NavigationResponse {
    // The "Content-Disposition" header; nothing for a response that is not HTTP or lacks it.
    std::optional<std::string> contentDisposition;
    bool canShowMimeType = true;  // the view can display the response's type itself
};

struct NavigationHandlers {
    std::function<NavigationPolicy(const NavigationAction&)> action;
    std::function<NavigationPolicy(const NavigationResponse&)> response;
    // A request for a new window (window.open, a link with a target). No window is ever
    // made: the core loads it in place or hands it on.
    std::function<void(const NavigationAction&)> newWindow;
};

// The page's alert, confirm and file-input requests. Each must call its `done` exactly
// once, on the main thread; until then the page waits.
struct DialogHandlers {
    std::function<void(std::string message, std::function<void()> done)> alert;
    std::function<void(std::string message, std::function<void(bool ok)> done)> confirm;
    // A file input: files only; several when the input allows it. Nothing is a cancel.
    std::function<void(bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done)> chooseFiles;
};

struct WebViewOptions {
    std::string userScript;      // injected at document start, into the top frame only
    std::string messageHandler;  // the name pages post to, with a reply expected
    bool transparent = true;     // the window's background shows where the page paints none
    bool developerExtras = true; // the web inspector may attach
    // Fixed before the view's first load; the engine cannot change it afterwards.
    AccelerationPolicy acceleration = AccelerationPolicy::EngineDefault;
    // Another view whose web process this one shares; the new view still has content
    // settings (scripts, handlers) of its own. Null for a process of its own.
    WebView* relatedTo = nullptr;
};

// Why the web process behind a view went away.
enum class WebProcessEnd {
    Crashed,
    MemoryLimit,  // the engine ended it for using too much memory
    EndedByUs,    // the program asked for it
};

class WebView {
public:
    virtual ~WebView() = default;
    // Loads HTML text with no base address: the document has no server origin.
    virtual void loadHtml(const std::string& html) = 0;
    // Loads a URL with the default cache policy; the load is stopped when it has not
    // finished within `timeLimit`.
    virtual void loadUrl(const std::string& url, std::chrono::milliseconds timeLimit) = 0;
    virtual void reload() = 0;
    virtual std::string currentUrl() const = 0;
    // The acceleration policy the view was created with, which a view sharing its web
    // process must draw with too.
    virtual AccelerationPolicy acceleration() const = 0;
    // Runs a script in the main frame; its result is not wanted.
    virtual void evaluateScript(const std::string& script) = 0;
    // Calls `body` as the body of an async function in the main frame, page world. `done`
    // gets the value's text (a string as itself) or the error's description.
    virtual void callAsyncFunction(const std::string& body,
                                   std::function<void(std::string text)> done) = 0;
    // Writes a PNG of the visible content; `done(false)` on any failure.
    virtual void snapshotPng(const std::string& path, std::function<void(bool ok)> done) = 0;
    // Edit menu commands act on the page.
    virtual void performEditing(StandardAction action) = 0;
    // Ends the view's page process at once: no script of its pages runs any more and none of
    // their connections stays open. It is not reported as a loss; the view shows nothing
    // until its next load, which starts a new one. Views sharing the process lose it too.
    virtual void endPageProcess() {}

    // Called on the main thread after each completed main-frame load.
    virtual void setNavigationFinished(std::function<void()> handler) = 0;
    // Called on the main thread when the view's web process has ended; the view shows
    // nothing of the page any more until it is given a load.
    virtual void setWebProcessEnded(std::function<void(WebProcessEnd)> handler) = 0;
    // Called on the main thread for each message posted to the handler named at creation.
    // Every message must be answered exactly once through the reply function.
    virtual void setMessageHandler(std::function<void(ScriptMessage, ReplyFunction)> handler) = 0;
    // Called on the main thread for every navigation, response and new-window request;
    // without handlers the engine decides itself.
    virtual void setNavigationHandlers(NavigationHandlers handlers) {}
    // Asked on the main thread where a download this view started should go, with the
    // suggested file name; `done` gets the chosen path, or nothing to cancel it. The file
    // there is replaced only once the download has finished. Downloads of other views
    // never reach it.
    using DownloadDestination = std::function<void(std::optional<std::string> path)>;
    virtual void setDownloadHandler(std::function<void(std::string suggestedName, DownloadDestination done)> handler) {}
    // How each download given a destination ended (one cancelled in the save panel has none).
    virtual void setDownloadEndedHandler(std::function<void(const DownloadEnd& end)> handler) {}
    virtual void setDialogHandlers(DialogHandlers handlers) {}
};

// ---- The window ------------------------------------------------------------------------

struct Size {
    int width = 0;
    int height = 0;
};

struct WindowOptions {
    std::string title;
    Size content;     // initial content size
    Size minContent;  // the user cannot make it smaller
    // Name under which the frame is saved and restored across runs; empty for none.
    std::string autosaveName;
};

class Window {
public:
    virtual ~Window() = default;
    // Shows the window, brings it to the front and gives it the keyboard; activates the
    // application.
    virtual void present() = 0;
    // The same, with the permission to take focus that came with the user's action (a
    // notification's button), so focus-stealing prevention lets the window through.
    virtual void presentWith(const Activation&) { present(); }
    // The content area, as restored from a saved frame or as the user left it.
    virtual Size contentSize() const = 0;
    virtual void setContentSize(Size size) = 0;
    virtual bool visible() const = 0;

    // Called on the main thread after the user closed (or hid) the window, which only
    // hides it.
    virtual void setClosedHandler(std::function<void()> handler) {}
    // A mark kept with the window's saved frame across runs, such as a notice given once.
    virtual bool remembered(const std::string& key) const { return false; }
    virtual void remember(const std::string& key) {}
};

// ---- The background login service --------------------------------------------------------

enum class ServiceStatus { NotRegistered, Enabled, RequiresApproval, NotFound };

// What the background service runs. Where the platform's definition ships fixed in the
// bundle it is not needed; on Linux it fills the bundle's unit template.
struct ServiceDefinition {
    std::string program;  // an absolute path
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;  // added to the service's own
};

// How bringing a registration up to date went.
struct ServiceRefresh {
    std::optional<std::string> error;  // the error's description, if any
    bool restarted = false;            // the service was restarted (and its restart has ended)
};

class LoginService {
public:
    virtual ~LoginService() = default;
    virtual ServiceStatus status() = 0;
    // Registers and starts the service. `done` gets nothing on success or the error's
    // description, on the main thread, once the system has finished starting it (or given
    // up). A service that needs the user's approval is left as the user set it.
    virtual void registerService(std::function<void(std::optional<std::string> error)> done) = 0;
    // Stops and unregisters the service, leaving nothing behind that would stand in the way
    // of the user's own choices. `done` as for registerService.
    virtual void unregisterService(std::function<void(std::optional<std::string> error)> done) = 0;
    virtual void openSettings() = 0;

    // Given once, before the first register.
    virtual void setDefinition(const ServiceDefinition&) {}
    // A registration made while the bundle was elsewhere (or with other values) is brought
    // up to date and its service restarted; nothing happens otherwise, nor to a service
    // that needs the user's approval.
    virtual void refreshRegistration(std::function<void(ServiceRefresh)> done) { done({}); }

    // Since the last start of ours: whether the system reports that the service failed or
    // keeps being restarted. Cheap enough to ask between probes.
    virtual bool failing() { return false; }
    // The system's own account of the service's last run, for the log.
    virtual std::string lastRun() { return {}; }
    // What the user does to let the service run when it needs their approval.
    virtual std::string approvalHint() { return {}; }
    // Asked once the service's server answers: whether the system reports it running now
    // (up, not failed, not restarted since our start); the system's account when it does not.
    virtual std::optional<std::string> notRunning() { return std::nullopt; }
    // Whether process `pid` belongs to the service (runs among its processes). A platform
    // that cannot tell says no, so that no listener passes for the service's unproven.
    virtual bool holdsProcess(std::int64_t pid) { return false; }
};

// ---- The whole GUI -----------------------------------------------------------------------

class Ui {
public:
    virtual ~Ui() = default;

    // Runs the application: registers `applicationId` (a second launch hands over to the
    // running instance and returns), calls the delegate, and returns the process's exit
    // status when the event loop ends.
    virtual int run(AppDelegate& delegate, const std::string& applicationId) = 0;

    // Asks for an orderly quit, as the Quit item does; the delegate is consulted.
    virtual void requestTerminate() = 0;
    // After TerminateReply::Later: the delegate is ready (`proceed`) or wants to stay.
    virtual void replyToTerminate(bool proceed) = 0;
    // From now on SIGTERM requests an orderly quit instead of ending the process.
    virtual void quitOnSigterm() = 0;

    virtual void setMainMenu(const std::vector<Menu>& menus) = 0;
    // Where the user finds the item with `role` in the menus as this platform lays them out
    // ("File › Quit Tarnwick"); empty when no menu has one.
    virtual std::string menuPlace(MenuRole role) const { return {}; }
    // A key equivalent as this platform writes it for people to read ("Ctrl+R" on Linux),
    // with MenuItem's rules for `key`, `command` and `option`. Texts that tell the user
    // which key to press take it from here.
    virtual std::string shortcutText(char key, bool command, bool option) const = 0;
    // A cheap look at the graphics hardware: no GL context, no display connection.
    virtual RendererProbe probeRenderer() = 0;
    // A probe that starts the sandbox's helpers once, as the web engine will, to see whether
    // they work; it takes a few dozen milliseconds. Made on the main thread, it may run on
    // any thread: it reads nothing of the process's environment after this call.
    virtual std::function<SandboxProbe()> sandboxProbe() {
        return [] { return SandboxProbe{}; };
    }
    // Before the first web view; later calls change nothing.
    virtual void setUpWebEngine(const WebEngineSetup&) {}
    // The folders the web engine keeps its storage and caches in (everything it writes
    // lives beneath them), so the core can make them private before the engine starts.
    virtual std::vector<std::string> webEngineFolders() { return {}; }
    // For the moment between a lease's end and the main loop's turn. notePageProcesses (main
    // thread) finds the web engine's processes that carry what the pages send;
    // freezePageProcesses (any thread) stops those where they stand, so none of their scripts
    // runs and nothing they hold is sent; thawPageProcesses lets them go on; endFrozenProcesses
    // ends them, and the engine starts new ones when a view needs them.
    virtual void notePageProcesses() {}
    virtual void freezePageProcesses() {}
    virtual void thawPageProcesses() {}
    virtual void endFrozenProcesses() {}
    // Programs the platform starts for the user (the default browser, the file manager) get
    // `value` for the variable `name` (nothing: unset) instead of this process's own.
    virtual void setChildVariable(const std::string& name, std::optional<std::string> value) {}
    // Whether the pages of every web view may send requests to the guarded port on any
    // loopback address. Off applies from the page process's next request on, and to every
    // page process started later; on, `done` runs once every page process has confirmed it,
    // and only then may a page of the server be loaded.
    virtual void allowLoopbackRequests(bool allowed, std::function<void()> done) {
        if (done) done();
    }
    virtual std::unique_ptr<WebView> createWebView(const WebViewOptions& options) = 0;
    virtual std::unique_ptr<Window> createWindow(const WindowOptions& options, WebView& content) = 0;

    // The background service named by `name` (the bundle identifier + ".service").
    virtual std::unique_ptr<LoginService> loginService(const std::string& name) = 0;

    // A small window with `title` and `body` that waits for nobody: the program goes on and
    // the user closes it when read. For what a notification would say where no
    // notification server answers.
    virtual void showNotice(const std::string& title, const std::string& body) {}

    // The software updater's windows; null where the platform has none.
    virtual std::unique_ptr<UpdateDialogs> updateDialogs() { return nullptr; }
    // The tray item, its card and the notification centre; null where the platform has
    // none.
    virtual Tray* tray() { return nullptr; }
};

Ui& ui();
void installUi(Ui* u);

}  // namespace tarnwick::platform
