#pragma once
// A user interface that shows nothing and records what it was asked, for tests of the App
// without a display: which pages and addresses the web view loaded, which scripts it ran,
// how the window was sized and presented, the menu it was given, the login service's calls.
//
//   tarnwick::test::FakeLoop loop;          // the App needs a loop and a UI installed
//   tarnwick::test::FakeUi ui;              // installs itself as platform::ui()
//   ui.serviceStatus = platform::ServiceStatus::Enabled;   // before the App is made
//   auto app = tarnwick::App::create();
//   ui.run(*app, "org.example");            // runs the launch sequence once
//   loop.runUntil([&] { return ui.web->urls().size() == 1; });
//   ui.web->htmlLoads();                    // every status page, in order
//   ui.web->finishNavigation();             // as the engine does after each load
//   ui.web->post({R"({"cmd":"x"})", "http://127.0.0.1:4747/"}, [](platform::ScriptReply r) {});
//   ui.requestTerminate();                  // consults the delegate as the platform does
//   ui.findItem("Reload")->action();
//
// The web view, window and service are owned by whoever asked for them (the App); the
// pointers here stay valid as long as that owner lives, so declare FakeUi before the App.
// The destructor uninstalls the UI.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/tray.h"
#include "platform/ui.h"

namespace tarnwick::test {

class FakeWebView : public platform::WebView {
public:
    struct Load {
        enum class Kind { Html, Url } kind;
        std::string content;  // the HTML text or the URL
        std::chrono::milliseconds timeLimit{0};
        platform::Clock::time_point at;  // on the installed loop's clock
    };

    explicit FakeWebView(platform::WebViewOptions options) : options(std::move(options)) {}

    void loadHtml(const std::string& html) override;
    void loadUrl(const std::string& url, std::chrono::milliseconds timeLimit) override;
    void reload() override { ++reloads; }
    std::string currentUrl() const override;
    platform::AccelerationPolicy acceleration() const override { return options.acceleration; }
    void evaluateScript(const std::string& script) override;
    void callAsyncFunction(const std::string& body, std::function<void(std::string)> done) override;
    void snapshotPng(const std::string& path, std::function<void(bool)> done) override;
    void performEditing(platform::StandardAction action) override { editing.push_back(action); }
    void endPageProcess() override { ++pageProcessEnds; }
    int pageProcessEnds = 0;
    void setNavigationFinished(std::function<void()> handler) override { navigationFinished_ = std::move(handler); }
    void setMessageHandler(std::function<void(platform::ScriptMessage, platform::ReplyFunction)> handler) override {
        messageHandler_ = std::move(handler);
    }
    void setNavigationHandlers(platform::NavigationHandlers handlers) override { navigation = std::move(handlers); }
    void setDownloadHandler(std::function<void(std::string, DownloadDestination)> handler) override {
        download = std::move(handler);
    }
    std::function<void(std::string, DownloadDestination)> download;
    void setDownloadEndedHandler(std::function<void(const platform::DownloadEnd&)> handler) override {
        downloadEnded = std::move(handler);
    }
    std::function<void(const platform::DownloadEnd&)> downloadEnded;
    void setDialogHandlers(platform::DialogHandlers handlers) override { dialogs = std::move(handlers); }
    platform::DialogHandlers dialogs;
    // What the App answers the engine's navigation questions with.
    platform::NavigationHandlers navigation;

    void setWebProcessEnded(std::function<void(platform::WebProcessEnd)> handler) override {
        webProcessEnded_ = std::move(handler);
    }

    // ---- Driving it as the engine would ----
    void finishNavigation();
    void endWebProcess(platform::WebProcessEnd end) {
        if (webProcessEnded_) webProcessEnded_(end);
    }
    void post(platform::ScriptMessage message, platform::ReplyFunction reply);

    // ---- What it was asked ----
    std::vector<std::string> htmlLoads() const;
    std::vector<std::string> urls() const;
    // Every load; the kinds tell pages from addresses.
    std::vector<Load> loads;
    std::vector<std::string> scripts;
    std::vector<std::string> asyncBodies;
    std::vector<std::string> snapshots;
    std::vector<platform::StandardAction> editing;
    int reloads = 0;
    const platform::WebViewOptions options;

    // What callAsyncFunction answers (right away, as its result text), and whether a
    // snapshot succeeds. A snapshot writes nothing.
    std::function<std::string(const std::string& body)> asyncAnswer = [](const std::string&) {
        return std::string("undefined");
    };
    bool snapshotSucceeds = true;
    // Called with each evaluated script, to see what else was true at that moment.
    std::function<void(const std::string& script)> onScript;

private:
    std::function<void()> navigationFinished_;
    std::function<void(platform::WebProcessEnd)> webProcessEnded_;
    std::function<void(platform::ScriptMessage, platform::ReplyFunction)> messageHandler_;
};

class FakeWindow : public platform::Window {
public:
    FakeWindow(platform::WindowOptions options, platform::Size content) : options(std::move(options)), content_(content) {}

    void present() override;
    void presentWith(const platform::Activation& activation) override;
    platform::Size contentSize() const override { return content_; }
    void setContentSize(platform::Size size) override;
    bool visible() const override { return visible_; }

    // As the close button does: the window is hidden, never destroyed.
    void close() {
        visible_ = false;
        if (closed_) closed_();
    }
    void setClosedHandler(std::function<void()> handler) override { closed_ = std::move(handler); }
    bool remembered(const std::string& key) const override { return marks.count(key) != 0; }
    void remember(const std::string& key) override { marks.insert(key); }
    // What remember() kept; set before the App exists to stand for an earlier run's.
    std::set<std::string> marks;

    const platform::WindowOptions options;
    int presents = 0;
    // What each presentWith came with, in order.
    std::vector<platform::Activation> activations;
    std::vector<platform::Size> resizes;

private:
    platform::Size content_;
    bool visible_ = false;
    std::function<void()> closed_;
};

class FakeLoginService : public platform::LoginService {
public:
    explicit FakeLoginService(platform::ServiceStatus s) : currentStatus(s) {}

    platform::ServiceStatus status() override { return currentStatus; }
    // Answers through the installed loop, as the platform's completion would.
    void registerService(std::function<void(std::optional<std::string>)> done) override;
    void unregisterService(std::function<void(std::optional<std::string>)> done) override;
    void openSettings() override { ++settingsOpened; }
    void setDefinition(const platform::ServiceDefinition& d) override { definition = d; }
    void refreshRegistration(std::function<void(platform::ServiceRefresh)> done) override {
        ++refreshes;
        if (onRefresh) onRefresh();
        done({refreshError, refreshRestarts});
    }
    bool failing() override { return failingNow || (failingWhen && failingWhen()); }
    std::string lastRun() override { return lastRunText; }
    std::string approvalHint() override { return hint; }
    std::optional<std::string> notRunning() override { return notRunningText; }
    bool holdsProcess(std::int64_t pid) override { return holdsListener; }

    platform::ServiceStatus currentStatus;
    std::optional<std::string> registerError;
    std::optional<std::string> unregisterError;
    // Runs when a call comes in, before it is answered; for example to stop a server.
    std::function<void()> onRegister;
    std::function<void()> onUnregister;
    std::vector<std::string> calls;  // "register", "unregister", in order
    int settingsOpened = 0;
    std::optional<platform::ServiceDefinition> definition;
    int refreshes = 0;
    std::function<void()> onRefresh;
    std::optional<std::string> refreshError;
    bool refreshRestarts = false;
    // What failing() answers: the service fails from the start, or once this says so.
    bool failingNow = false;
    std::function<bool()> failingWhen;
    std::string lastRunText = "Result=exit-code";
    std::string hint = "unmask it";
    // What the system says of the service's run once its server answers, and whether the
    // process holding the port's listener is the service's.
    std::optional<std::string> notRunningText;
    bool holdsListener = true;
};

class FakeUi : public platform::Ui {
public:
    FakeUi();
    ~FakeUi() override;
    FakeUi(const FakeUi&) = delete;
    FakeUi& operator=(const FakeUi&) = delete;

    // Calls the delegate's launch sequence and returns 0 at once; no event loop is run.
    int run(platform::AppDelegate& delegate, const std::string& applicationId) override;
    void requestTerminate() override;
    void replyToTerminate(bool proceed) override;
    void quitOnSigterm() override { sigtermQuits = true; }
    void setMainMenu(const std::vector<platform::Menu>& menus) override;
    void showNotice(const std::string& title, const std::string& body) override {
        notices.emplace_back(title, body);
    }
    // Every notice window shown, as title and body.
    std::vector<std::pair<std::string, std::string>> notices;
    // Written unlike any real platform, so a test sees the text came from here.
    // As a platform with a Linux desktop's menus says it.
    std::string menuPlace(platform::MenuRole role) const override {
        return role == platform::MenuRole::Quit ? "File › Quit Tarnwick" : "";
    }
    std::string shortcutText(char key, bool command, bool option) const override {
        return std::string(command ? "Primary+" : "") + (option ? "Secondary+" : "") + key;
    }
    platform::RendererProbe probeRenderer() override {
        ++rendererProbes;
        return renderer;
    }
    std::function<platform::SandboxProbe()> sandboxProbe() override {
        return [this] {
            if (onSandboxProbe) onSandboxProbe();
            ++sandboxProbes;
            return sandbox;
        };
    }
    void setUpWebEngine(const platform::WebEngineSetup& setup) override {
        engineSetups.push_back({setup, webViews.size()});
    }
    std::vector<std::string> webEngineFolders() override { return engineFolders; }
    // Each switch of the page processes' guard on the port, answered at once, or kept in
    // `heldGuardCloses` while `holdGuardCloses` is set, as a busy page process would.
    void allowLoopbackRequests(bool allowed, std::function<void()> done) override {
        guardSwitches.push_back(allowed);
        if (!allowed && holdGuardCloses && done) {
            heldGuardCloses.push_back(std::move(done));
            return;
        }
        if (done) done();
    }
    std::vector<bool> guardSwitches;
    bool holdGuardCloses = false;
    std::vector<std::function<void()>> heldGuardCloses;
    void setChildVariable(const std::string& name, std::optional<std::string> value) override {
        childVariables[name] = std::move(value);
    }
    std::map<std::string, std::optional<std::string>> childVariables;
    std::unique_ptr<platform::WebView> createWebView(const platform::WebViewOptions& options) override;
    std::unique_ptr<platform::Window> createWindow(const platform::WindowOptions& options,
                                                   platform::WebView& content) override;
    std::unique_ptr<platform::LoginService> loginService(const std::string& name) override;
    platform::Tray* tray() override { return trayPlatform; }

    // The first menu item titled `title`, or null.
    platform::MenuItem* findItem(const std::string& title);

    // Set before the App exists.
    platform::ServiceStatus serviceStatus = platform::ServiceStatus::NotRegistered;
    // The content size a saved frame restores; the window's own size when nothing.
    std::optional<platform::Size> savedContent;
    // The marks an earlier run left with the saved frame.
    std::set<std::string> savedMarks;
    // What the renderer probe finds.
    platform::RendererProbe renderer;
    // What the sandbox probe finds, and the web engine's folders.
    platform::SandboxProbe sandbox{.usable = true};
    std::vector<std::string> engineFolders;

    // What was asked.
    std::string applicationId;
    std::string serviceName;
    std::vector<platform::Menu> menus;
    int menusSet = 0;
    int rendererProbes = 0;
    std::atomic<int> sandboxProbes{0};
    // Runs inside the sandbox probe, on the thread that probes.
    std::function<void()> onSandboxProbe;
    // Each setup of the web engine, with the number of views made before it.
    struct EngineSetup {
        platform::WebEngineSetup setup;
        std::size_t viewsBefore = 0;
    };
    std::vector<EngineSetup> engineSetups;
    // What the delegate asked for before launching finished.
    std::optional<platform::AccelerationPolicy> runPolicy;
    bool sigtermQuits = false;
    int terminateRequests = 0;
    std::vector<platform::TerminateReply> terminateAnswers;
    std::vector<bool> terminateReplies;
    // applicationWillTerminate was called: the run is over.
    bool terminated = false;

    // What tray() hands out; none unless a test sets one (see fake_tray.h).
    platform::Tray* trayPlatform = nullptr;

    // The main window's view, and every view made, in order.
    FakeWebView* web = nullptr;
    std::vector<FakeWebView*> webViews;
    FakeWindow* window = nullptr;
    FakeLoginService* service = nullptr;

private:
    platform::AppDelegate* delegate_ = nullptr;
};

}  // namespace tarnwick::test
