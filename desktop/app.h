#pragma once
// The application object: the one delegate of the platform's application, owner of the
// main window, its web view, the server child, the menu-bar monitor and the updater for the
// whole process. Everything here runs on the main thread.
//
// Its operations are spread over the subsystems that describe them: the launch sequence,
// menu, page bridge and automation hooks in desktop/, the start sequence, status pages and
// shutdown in server/.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/operation_queue.h"
#include "launcher/sandbox.h"
#include "menubar/menu_bar.h"
#include "platform/loop.h"
#include "platform/process.h"
#include "platform/task.h"
#include "platform/ui.h"
#include "platform/workspace.h"
#include "server/lease.h"

namespace tarnwick {

class ServerChild;
struct BridgeCall;
struct ListenerCheck;
class Updater;

class App final : public platform::AppDelegate, public std::enable_shared_from_this<App> {
    struct Key {};

public:
    // Needs the platform's loop and user interface installed.
    static std::shared_ptr<App> create();
    explicit App(Key);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    std::unique_ptr<platform::Window> window;
    std::unique_ptr<platform::WebView> web;
    // Holds the server child process, when one was started.
    const std::shared_ptr<ServerChild> child;
    // True while the server page is the one loaded (or loading); false on the loader and on
    // every status page, from which Reload runs start() again.
    bool loaded = false;
    std::unique_ptr<MenuBar> menuBar;
    std::unique_ptr<Updater> updater;
    // The background login service.
    const std::unique_ptr<platform::LoginService> service;
    platform::Clock::time_point loaderShown;
    const std::string loader;
    // How the window and its views draw, chosen once when the App is made.
    const platform::AccelerationPolicy acceleration;
    // The automation hooks have been scheduled.
    bool checked = false;

    // Waits for the sandbox probe and the bundle check started with the App, when nothing
    // has taken their answers: a run that never launched (another instance had the window)
    // leaves nothing behind.
    void finishLaunchChecks();

    // ---- Application delegate ----------------------------------------------------------
    platform::AccelerationPolicy accelerationPolicy() const override { return acceleration; }
    void applicationDidFinishLaunching() override;
    void applicationShouldHandleReopen() override;
    // The user closed the main window; the first time ever, they are told where Tarnwick
    // went and how to quit it.
    void windowClosed();
    platform::TerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override;

    // ---- Server operations ---------------------------------------------------------------
    // A start, a switch of the background service and a restore each stop, start and probe
    // the one server on the port: they run one after another, in the order asked for.
    OperationQueue operations;
    // A server operation is under way or waiting for its turn.
    bool serverBusy() const { return operations.busy(); }
    // The token the window's page, the card, openMain and the polls may use: the one of the
    // current proven handover, while its page is the one loaded. Nothing otherwise.
    std::optional<std::string> tokenInForce() const;

    // ---- Start sequence ------------------------------------------------------------------
    // From an empty web view to the server page, or to the status page of a dead end.
    Task<void> start();
    // Reads the token now and hands it over to the listener once it has proved itself. Runs
    // inside the turn of the operation that awaits it.
    Task<void> load();
    // Reloads the server page while its lease holds; a lease that ended (the server behind
    // the page gone, another listener in its place) runs the start sequence again, which finds
    // or starts a server and proves it before anything is sent.
    Task<void> reloadServerPage();
    // Asked right before anything that carries the token goes to the port: true while the
    // lease holds, the kernel read again. A lease found ended ends at once (leaseLost).
    bool tokenMayGo();

    // ---- Status pages --------------------------------------------------------------------
    void page(std::string_view body);
    static std::string esc(std::string_view text);
    // The key the status pages tell the user to press to try again, in the platform's
    // own writing.
    static std::string reloadKeyText();

    // ---- Main menu -----------------------------------------------------------------------
    void buildMenu();
    // Brings the window forward and raises the command event with `word` in the page.
    void command(const std::string& word);
    // Reloads the server page, or runs the start sequence again while none is shown.
    void reload();

    // ---- Page bridge and automation --------------------------------------------------------
    void receiveMessage(platform::ScriptMessage message, platform::ReplyFunction reply);
    void navigationFinished();
    // Carries out one accepted bridge command and answers it once.
    Task<void> dispatch(BridgeCall call, platform::ReplyFunction reply);
    // Shows an open panel once no other panel of ours is open; nothing when cancelled.
    Task<std::optional<std::vector<std::string>>> openPanel(platform::OpenPanel panel);
    // Our panels, one at a time. A panel on Linux does not block the main loop, so the page
    // could ask for a second while the first is open; that request waits until the first
    // has been answered, as it would behind an application-modal panel. Never closed: every
    // enter() gets its turn.
    OperationQueue panels;

    // ---- Navigation ----------------------------------------------------------------------
    // Keeps the view on the server's pages; hands what the user asked for elsewhere on.
    platform::NavigationPolicy decideNavigation(const platform::NavigationAction& action);
    // Never a second window: the server's pages replace this one, others are handed on.
    void requestNewWindow(const platform::NavigationAction& action);
    // Where a download goes: a save panel, once no other panel of ours is open.
    Task<void> chooseDownloadDestination(std::string suggestedName, platform::WebView::DownloadDestination done);
    // Says how a download ended, and answers its notification's buttons.
    void downloadEnded(const platform::DownloadEnd& end);
    void downloadResponse(const platform::NotificationResponse& response);
    int downloadsEnded_ = 0;
    // The page's alerts, confirms and file inputs, each in its turn among our panels.
    Task<void> alert(std::string message, std::function<void()> done);
    Task<void> confirm(std::string message, std::function<void(bool)> done);
    Task<void> chooseFiles(bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done);

    // ---- Background service and backup restore ----------------------------------------
    // The reply of a switch or a restore. Called once, before the page is loaded again.
    using Answer = std::function<void(nlohmann::json)>;
    // {"enabled", "status"}, read afresh from the service.
    nlohmann::json backgroundState();
    // Switches the service and hands the port over between it and the child; answers with
    // the state afterwards. When the server that now serves the port has issued a new token,
    // the page is loaded again with it once the answer has gone.
    Task<void> setBackground(bool on, Answer answer);
    // Brings a registration made from another place of the bundle (or by an older version)
    // up to date, and waits for a restarted service to answer unless told not to.
    Task<void> refreshService(bool awaitRestart = true);
    // After a start or restart of the service (`startFailed` when the system already
    // reported it failed): whether its server answers within 15 seconds. One that does
    // not, or that the system reports failing meanwhile, is logged and switched off.
    Task<bool> serviceCameUp(bool startFailed);
    // Restores a backup the user chooses, around a stopped server: {"ok"[, "error"]}; then
    // the page is loaded again with the token the server issues now.
    Task<void> restore(Answer answer);
    // A run that ended while the service was unregistered to be registered again left its
    // mark: the service is registered now, before anything probes the port.
    Task<void> registerPendingService();

    // ---- Web process ---------------------------------------------------------------------
    // The view's web process has ended: what it showed is shown again, unless the process
    // keeps failing; then a status page says so.
    void webProcessEnded(platform::WebProcessEnd end);

private:
    // Whether to load the page again after an operation brought a server back.
    enum class Reload { WhenTokenChanged, Always };

    Task<void> handOver(std::string token);
    // A token the listener proved, with the lease of the listeners that proved it.
    struct Proven {
        std::string token;
        Lease lease;
    };
    // Proves `token`, reading the port's listeners on both sides of the proof: the lease when
    // both readings are this user's and the same, so the proof came from the leased sockets.
    Task<std::optional<Lease>> proveLease(std::string token);
    // The lease of the token in force from now on, watched through the kernel's events and
    // read again every second; then the page processes are told that requests may go.
    Task<void> holdLease(Lease lease);
    // The one end of a lease: from now on every request of every page to the port is
    // cancelled and the card emptied; nothing is sent with the token until a proof.
    void endLease();
    // The kernel says the lease's listeners may have changed: one reading decides.
    void checkLeaseNow();
    void scheduleLeaseCheck();
    // The lease ended by itself (a listener closed, another took the port): the page and the
    // card are emptied at once, then the window shows what holds the port. During an
    // operation of ours, which stopped the server on purpose and proves again, nothing more.
    // `body` is the status page to end on, when the caller knows; else what holds the port
    // decides.
    void leaseLost(std::optional<std::string> body = std::nullopt);
    // The port-in-use page, read from the kernel now: naming the other user when one holds
    // the port, or the programs of the user's own that do.
    void showPortInUse();
    // The proven token's page, after the loader has had its time.
    Task<void> showServerPage(std::string token, Lease lease);
    // The end of a switch or a restore: the answer, then the page again where needed.
    Task<void> followServer(Reload reload, std::function<void()> answer);
    // The token read from the file and proven by the listener, read again until the time
    // is up; nothing when none proved itself.
    Task<std::optional<Proven>> provenTokenWithin(double seconds);
    // The page's token is no longer in force: the server behind it is being stopped.
    void suspendHandover();
    // The same, before an operation stops the server itself: the listener closes within
    // milliseconds and a stranger may bind the port in one, so this returns only once every
    // page process has confirmed that it sends nothing more there.
    Task<void> suspendHandoverForStop();
    // Ends on a status page: nothing is loaded or sent with the token until a handover
    // proves one again.
    void endOn(std::string_view body);
    // The page with the not-started or port-in-use text, as what answers on the port says.
    Task<void> endOnWhatAnswers();
    // Registers the service anew; true when registering failed.
    Task<bool> restartService(std::string runningVersion);
    // The service is about to be unregistered only to be registered again: the mark says so
    // to a launch after this run, should it end in between.
    void markServicePending();
    // Registers the service again after markServicePending, then removes the mark. The
    // error's description when registering failed.
    Task<std::optional<std::string>> registerAgain();
    // The operation under way may not be left half done: the service is unregistered to be
    // registered again, or the restore tool is changing the data.
    bool operationUnsafe() const;
    // Told by the operation whenever it may have become safe to end; a quit waiting for it
    // goes on.
    void operationSafeAgain();
    // One of the things a quit waits for is done; the last lets the application end.
    void quitWaitEnded();
    // Whether what answers on the port now is the service's own server: the unit runs, the
    // listener proves the token the server wrote and is this user's, and the process that
    // holds it belongs to the service. Nothing when so, otherwise why not.
    Task<std::optional<std::string>> serviceNotProven();
    // Shows the not-started page when the child serving the page ends.
    void watchChild();
    // The not-started page's body with `cause` and what the last start's child wrote to
    // the log.
    std::string notStartedPage(const std::optional<std::string>& cause) const;
    OpenMain openMainFor();
    void runAutomationHooks();

    // Started when the App is made, taken just before the web engine is set up.
    SandboxProbeResult sandboxProbe_;
    // The bundle check of the launch, started with the App so that it runs while the
    // toolkit, the web engine and the window come up; the first start takes its answer.
    std::future<std::optional<std::string>> launchCheck_;
    // The token the window's server page was loaded with.
    std::string pageToken_;
    // The listener has proved `pageToken_`, and no operation has stopped it since.
    bool handedOver_ = false;
    // The page processes were told they may send to the port, and no switch back has been
    // confirmed since.
    bool guardOpened_ = false;
    // What the proof of `pageToken_` was given by, while it holds; and its watch and timer.
    std::optional<Lease> lease_;
    std::unique_ptr<platform::ListenerWatch> leaseWatch_;
    platform::TimerId leaseTimer_ = 0;
    bool stopping_ = false;
    // What the quit asked for still waits on: the child's stop, the operation under way.
    int quitWaits_ = 0;
    bool quitWaitsForOperation_ = false;
    // The service has been unregistered by an operation that registers it again.
    bool servicePending_ = false;
    // The restore tool while it runs.
    platform::ProcessPtr restoreTool_;
    // Quit has been asked for; a web process ending now is part of the way out.
    bool quitting_ = false;
    // The HTML of the last status page shown, to show again after a web process loss.
    std::string shownPage_;
    std::optional<platform::Clock::time_point> lastWebProcessLoss_;
    // The child of the current start ended before its page was loaded.
    bool childLost_ = false;
};

}  // namespace tarnwick
