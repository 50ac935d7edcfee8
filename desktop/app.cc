#include "desktop/app.h"

#include <cstdio>
#include <utility>

#include "desktop/bridge_script.h"
#include "desktop/main_menu.h"
#include "desktop/navigation.h"
#include "desktop/page_bridge.h"
#include "desktop/updater.h"
#include "launcher/bundle_integrity.h"
#include "launcher/command_shim.h"
#include "launcher/data_folder.h"
#include "launcher/environment.h"
#include "launcher/private_files.h"
#include "launcher/renderer.h"
#include "launcher/sandbox.h"
#include "platform/host.h"
#include "server/crash_records.h"
#include "server/server_child.h"
#include "server/status_pages.h"
#include "services/service_state.h"

namespace tarnwick {

namespace {

constexpr platform::Size initialContent{1280, 820};
constexpr platform::Size minimumContent{1000, 640};
constexpr std::string_view windowTitle = "Tarnwick";
constexpr std::string_view frameAutosaveName = "Tarnwick";

// When the run mark was last written, which is when the run that left it began. Nothing
// when there is no mark. Whatever is there counts, and a link is not followed: its target
// is none of the mark's business.
std::optional<std::chrono::system_clock::time_point> runMarkTime() {
    const auto at = modificationTimeOf(runningMark());
    if (!at) return std::nullopt;
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(at->tv_sec) + nanoseconds(at->tv_nsec)));
}

// The data folder, the log folder and what they hold are the user's alone, whatever the
// umask was when they were made. What is fixed here exists already; what is made later is
// made private by its writer.
void makeDataPrivate() {
    const Environment& e = record();
    const auto& log = platform::host();
    // Other users may read the data folder if the user wants it so (it is where the user
    // looks for the shim), but never write to it: whoever can may replace the shim.
    const FolderState home = makePrivateFolder(e.home, ExistingFolder::DropOthersWrite);
    if (home.changed && home.othersCouldWrite) {
        log.systemLog("Tarnwick: other users could write to the data folder " + e.home + "; that permission is removed");
    }
    makePrivateFolder(e.logDir, ExistingFolder::MakePrivate);
    if (modificationTimeOf(crashDirectory())) makePrivateFolder(crashDirectory(), ExistingFolder::MakePrivate);
    makeFilePrivate(serverLog());
}

// The folders the web engine writes its stores and caches to, made before it starts so
// they never take the umask's modes. Where one is the data folder itself, that folder's
// own rule has been applied already.
void makeEngineFoldersPrivate() {
    for (const std::string& folder : platform::ui().webEngineFolders()) {
        if (folder == record().home) continue;
        makePrivateFolder(folder, ExistingFolder::MakePrivate);
    }
}

}  // namespace

std::shared_ptr<App> App::create() { return std::make_shared<App>(Key{}); }

App::App(Key)
    : child(ServerChild::create()),
      service(platform::ui().loginService(record().bundleIdentifier + ".service")),
      loaderShown(platform::loop().now()),
      loader(loaderBody),
      acceleration(chosenAccelerationPolicy()),
      // Started first, so its helpers run while the toolkit and the window come up.
      sandboxProbe_(startSandboxProbe()),
      launchCheck_(std::async(std::launch::async, [] { return verifyBundleIntegrity(); })) {
    service->setDefinition(serviceDefinition());
}

void App::finishLaunchChecks() {
    if (sandboxProbe_.valid()) sandboxProbe_.wait();
    if (launchCheck_.valid()) launchCheck_.wait();
}

App::~App() = default;

void App::applicationDidFinishLaunching() {
    // The cache folder is Tarnwick's own (main set it); the browser and the file manager
    // get the user's.
    const auto userCache = record().env.find(cacheVariable);
    platform::ui().setChildVariable(cacheVariable, userCache == record().env.end()
                                                       ? std::nullopt
                                                       : std::optional<std::string>(userCache->second));
    // Nothing is read from or written to a data folder that is not the user's own; the
    // start sequence ends on a page that says so.
    if (const auto& refused = dataFolderRefusal()) {
        platform::host().systemLog("Tarnwick: " + refusalSentence(*refused));
        makePrivateFolder(record().logDir, ExistingFolder::MakePrivate);
    } else {
        // A mark left behind means the previous run never reached its orderly end.
        if (const auto markTime = runMarkTime()) recordCrash("app", *markTime, std::nullopt);
        makeDataPrivate();
        // Whatever was planted at the mark's name is removed, never written through.
        createFreshFile(runningMark());
    }

    if (record().hasUpdateKey) updater = makeUpdater();
    // After the updater, which decides whether the menu offers to check for updates.
    buildMenu();

    // Both fixed before the first web view: the engine reads them when it starts.
    makeEngineFoldersPrivate();
    const SandboxChoice sandbox = chosenSandbox(sandboxProbe_);
    if (const auto line = sandboxLogLine(sandbox); !line.empty()) platform::host().systemLog(line);
    // Nothing a loopback server sends is worth keeping on disk, and the server page's
    // address carries the token.
    // The pages send nothing to the server's port until a lease is in force.
    platform::ui().setUpWebEngine({.sandbox = sandbox.confined,
                                   .diskCache = false,
                                   .guardedPort = static_cast<std::uint16_t>(record().port)});

    platform::WebViewOptions webOptions;
    webOptions.userScript = bridgeScript(record().appVersion);
    webOptions.messageHandler = std::string(bridgeHandlerName);
    webOptions.transparent = true;
    webOptions.developerExtras = true;
    webOptions.acceleration = acceleration;
    web = platform::ui().createWebView(webOptions);

    // The web view lives as long as the App, but a callback must not keep the App alive.
    std::weak_ptr<App> weak = weak_from_this();
    web->setMessageHandler([weak](platform::ScriptMessage message, platform::ReplyFunction reply) {
        if (auto app = weak.lock()) {
            app->receiveMessage(std::move(message), std::move(reply));
        } else {
            reply({std::nullopt, std::string(notAllowedError)});
        }
    });
    web->setNavigationFinished([weak] {
        if (auto app = weak.lock()) app->navigationFinished();
    });
    web->setWebProcessEnded([weak](platform::WebProcessEnd end) {
        if (auto app = weak.lock()) app->webProcessEnded(end);
    });
    platform::NavigationHandlers navigation;
    navigation.action = [weak](const platform::NavigationAction& action) {
        auto app = weak.lock();
        return app ? app->decideNavigation(action) : platform::NavigationPolicy::Cancel;
    };
    navigation.response = [](const platform::NavigationResponse& response) { return responsePolicy(response); };
    navigation.newWindow = [weak](const platform::NavigationAction& action) {
        if (auto app = weak.lock()) app->requestNewWindow(action);
    };
    web->setNavigationHandlers(std::move(navigation));
    platform::DialogHandlers dialogs;
    dialogs.alert = [weak](std::string message, std::function<void()> done) {
        if (auto app = weak.lock()) {
            spawn(app->alert(std::move(message), std::move(done)));
        } else {
            done();
        }
    };
    dialogs.confirm = [weak](std::string message, std::function<void(bool)> done) {
        if (auto app = weak.lock()) {
            spawn(app->confirm(std::move(message), std::move(done)));
        } else {
            done(false);
        }
    };
    dialogs.chooseFiles = [weak](bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done) {
        if (auto app = weak.lock()) {
            spawn(app->chooseFiles(multiple, std::move(done)));
        } else {
            done(std::nullopt);
        }
    };
    web->setDialogHandlers(std::move(dialogs));
    web->setDownloadHandler([weak](std::string suggestedName, platform::WebView::DownloadDestination done) {
        if (auto app = weak.lock()) {
            spawn(app->chooseDownloadDestination(std::move(suggestedName), std::move(done)));
        } else {
            done(std::nullopt);
        }
    });

    web->setDownloadEndedHandler([weak](const platform::DownloadEnd& end) {
        if (auto app = weak.lock()) app->downloadEnded(end);
    });

    platform::WindowOptions windowOptions;
    windowOptions.title = std::string(windowTitle);
    windowOptions.content = initialContent;
    windowOptions.minContent = minimumContent;
    windowOptions.autosaveName = std::string(frameAutosaveName);
    window = platform::ui().createWindow(windowOptions, *web);
    window->setClosedHandler([weak] {
        if (auto app = weak.lock()) app->windowClosed();
    });

    // A frame saved by an earlier run may be smaller than today's minimum.
    const platform::Size content = window->contentSize();
    if (content.width < minimumContent.width || content.height < minimumContent.height) {
        window->setContentSize({content.width <= minimumContent.width ? minimumContent.width : content.width,
                                content.height <= minimumContent.height ? minimumContent.height : content.height});
    }

    window->present();
    platform::ui().quitOnSigterm();
    if (!dataFolderRefusal()) writeShim();
    spawn(start());
}

void App::applicationShouldHandleReopen() { window->present(); }

// ---- Main menu ---------------------------------------------------------------------------

void App::buildMenu() {
    std::weak_ptr<App> weak = weak_from_this();
    MenuHandlers handlers;
    handlers.command = [weak](const std::string& word) {
        if (auto app = weak.lock()) app->command(word);
    };
    handlers.reload = [weak] {
        if (auto app = weak.lock()) app->reload();
    };
    handlers.checkForUpdates = [weak] {
        if (auto app = weak.lock(); app && app->updater) app->updater->checkForUpdates();
    };
    platform::ui().setMainMenu(mainMenu(handlers, updater != nullptr));
}

void App::command(const std::string& word) {
    window->present();
    web->evaluateScript(commandEventScript(word));
}

void App::reload() {
    window->present();
    // While a server operation runs, the page shown is the loader or one whose server is
    // being stopped, and a start queued behind it would stop and start the server once
    // more: the operation under way ends on a page of its own.
    if (serverBusy()) return;
    spawn(loaded ? reloadServerPage() : start());
}

// ---- Page bridge ---------------------------------------------------------------------------

void App::receiveMessage(platform::ScriptMessage message, platform::ReplyFunction reply) {
    auto call = acceptMessage(message);
    if (!call) {
        reply({std::nullopt, std::string(notAllowedError)});
        return;
    }
    // Accepted messages are answered from a task of their own, never from inside the
    // platform's callback; a command that waits does not hold up the next message.
    std::weak_ptr<App> weak = weak_from_this();
    platform::loop().post([weak, call = std::move(*call), reply = std::move(reply)]() mutable {
        if (auto app = weak.lock()) {
            spawn(app->dispatch(std::move(call), std::move(reply)));
        } else {
            reply({std::nullopt, std::string(notAllowedError)});
        }
    });
}

// ---- Automation hooks ------------------------------------------------------------------------

namespace {
constexpr std::string_view snapshotVariable = "TARNWICK_SNAPSHOT";
constexpr std::string_view evalVariable = "TARNWICK_EVAL_JS";
constexpr std::chrono::milliseconds automationDelay{3000};

const std::string* environmentValue(std::string_view name) {
    const auto& env = record().env;
    const auto it = env.find(std::string(name));
    return it == env.end() ? nullptr : &it->second;
}
}  // namespace

void App::navigationFinished() {
    // The loader and error pages finish loading too; only the server page counts.
    if (loaded) {
        noteServerPageShown();
        if (updater) updater->serverPageShown();
    }
    if (!loaded || checked) return;
    if (!environmentValue(snapshotVariable) && !environmentValue(evalVariable)) return;
    checked = true;
    std::weak_ptr<App> weak = weak_from_this();
    platform::loop().schedule(automationDelay, [weak] {
        if (auto app = weak.lock()) app->runAutomationHooks();
    });
}

void App::runAutomationHooks() {
    if (const auto* path = environmentValue(snapshotVariable)) {
        // A failed snapshot leaves no file and says nothing.
        web->snapshotPng(*path, [](bool) {});
    }
    if (const auto* body = environmentValue(evalVariable)) {
        web->callAsyncFunction(*body, [](std::string text) {
            std::string line = "eval: ";
            line += text;
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        });
    }
}

}  // namespace tarnwick
