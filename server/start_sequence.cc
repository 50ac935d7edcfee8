// The start sequence: find or start the server, prove the listener, then hand the access
// token to the server page. Every dead end ends on a status page from which Reload starts
// over.
#include "server/start_sequence.h"

#include "desktop/app.h"
#include "launcher/bundle_integrity.h"
#include "launcher/data_folder.h"
#include "launcher/environment.h"
#include "platform/host.h"
#include "server/contract.h"
#include "server/crash_records.h"
#include "server/lease.h"
#include "server/listener_owner.h"
#include "server/probes.h"
#include "server/server_child.h"
#include "server/status_pages.h"
#include "server/utf8.h"

namespace tarnwick {

namespace {

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point of valid UTF-8 `s` that starts at `i`, and its length.
char32_t codePointAt(std::string_view s, std::size_t i, std::size_t& length) {
    std::size_t next = i;
    const char32_t cp = decodeUtf8At(s, next);
    length = next - i;
    return cp;
}

std::string_view trimWhiteSpace(std::string_view s) {
    std::size_t length = 0;
    while (!s.empty() && isWhiteSpace(codePointAt(s, 0, length))) s.remove_prefix(length);
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!isWhiteSpace(codePointAt(s, start, length))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a query or fragment may hold as they are: unreserved, sub-delims, ":", "@",
// "/" and "?". "%" only as the start of an escape.
bool isQueryCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

bool isEscapeAt(std::string_view s, std::size_t i) {
    return s[i] == '%' && i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2]);
}

// The numeric address, never "localhost": a resolver may answer ::1 first, and on ::1 another
// user of the machine can listen on the same port while our server holds 127.0.0.1.
std::string pageBase(std::int64_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace

std::string tokenFile() { return record().home + "/" + std::string(contract::tokenFileName); }

std::string readToken(const std::string& path) {
    // A token is a few dozen characters; a file far beyond that is not the server's token.
    constexpr std::size_t tokenFileLimit = 64 * 1024;
    const auto text = readUtf8File(path, tokenFileLimit);
    if (!text) return {};
    return std::string(trimWhiteSpace(*text));
}

bool isFragmentSafe(std::string_view token) {
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (isQueryCharacter(token[i])) continue;
        if (!isEscapeAt(token, i)) return false;
        i += 2;
    }
    return true;
}

std::optional<std::string> serverPageUrl(std::int64_t port, std::string_view token) {
    if (token.empty() || !isFragmentSafe(token)) return std::nullopt;
    return pageBase(port) + "#token=" + std::string(token);
}

std::optional<std::string> serverPathUrl(std::int64_t port, std::string_view path, std::string_view token) {
    if (token.empty() || !isFragmentSafe(token)) return std::nullopt;
    std::string url = pageBase(port);
    static constexpr char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        // A "#" would end the query early and move the token out of the fragment the page
        // reads it from.
        if (isQueryCharacter(c) || isEscapeAt(path, i)) {
            url += c;
        } else {
            const auto u = static_cast<unsigned char>(c);
            url += '%';
            url += hex[u >> 4];
            url += hex[u & 0xF];
        }
    }
    url += "#token=";
    url += token;
    return url;
}

// ---- Operations of the App -------------------------------------------------------------------

void App::page(std::string_view body) {
    shownPage_ = statusPage(body);
    web->loadHtml(shownPage_);
}

std::string App::esc(std::string_view text) { return tarnwick::esc(text); }

std::string App::reloadKeyText() { return platform::ui().shortcutText('r', true, false); }

std::string App::notStartedPage(const std::optional<std::string>& cause) const {
    const std::string log = serverLog();
    return notStartedBody(record().port, log, logTail(log, child->lastStart().logOffset), cause,
                          reloadKeyText());
}

namespace {
// How a child that had been answering ended, as the not-started page says it.
std::optional<std::string> endCause(const platform::ProcessPtr& process) {
    if (!process) return std::nullopt;
    return startFailureCause(std::nullopt, process->termination());
}
}  // namespace

std::optional<std::string> App::tokenInForce() const {
    if (!loaded || !handedOver_ || !lease_ || pageToken_.empty()) return std::nullopt;
    return pageToken_;
}

void App::suspendHandover() {
    endLease();
    // The watch may have frozen the page processes just before an operation of ours ended
    // the lease; the guard keeps them from the port now.
    platform::ui().thawPageProcesses();
}

Task<void> App::suspendHandoverForStop() {
    auto self = shared_from_this();
    suspendHandover();
    // The guard was closed when the program started and has not been opened since.
    if (!guardOpened_) co_return;
    // A page process switches its guard when it gets to the message, which on a busy
    // machine may be after the server has let go of the port.
    std::function<void(std::function<void(bool)>)> close = [](std::function<void(bool)> done) {
        struct Once {
            std::function<void(bool)> done;
            platform::TimerId limit = 0;
        };
        auto once = std::make_shared<Once>(Once{std::move(done)});
        auto finish = [once](bool confirmed) {
            if (!once->done) return;
            platform::loop().cancel(once->limit);
            std::exchange(once->done, nullptr)(confirmed);
        };
        once->limit = platform::loop().schedule(guardConfirmationLimit, [finish] { finish(false); });
        platform::ui().allowLoopbackRequests(false, [finish] { finish(true); });
    };
    if (!co_await fromCallback<bool>(std::move(close))) {
        platform::host().systemLog("Tarnwick: a page did not confirm that it stopped sending to the server; "
                                   "its process is ended before the server stops");
        web->endPageProcess();
        platform::ui().endFrozenProcesses();
    }
    guardOpened_ = false;
}

Task<std::optional<Lease>> App::proveLease(std::string token) {
    auto self = shared_from_this();
    const auto& host = platform::host();
    const auto port = record().port;
    if (port < 1 || port > 65535) co_return std::nullopt;
    const auto before = leaseFrom(host.tcpListeners(static_cast<std::uint16_t>(port)), host.userId());
    if (!before) co_return std::nullopt;
    if (!co_await isOurs(token)) co_return std::nullopt;
    // Sockets that came or went while the proof was under way may not have been the ones
    // that answered it.
    const auto after = leaseFrom(host.tcpListeners(static_cast<std::uint16_t>(port)), host.userId());
    if (!after || after->listeners != before->listeners) co_return std::nullopt;
    co_return after;
}

Task<void> App::holdLease(Lease lease) {
    auto self = shared_from_this();
    endLease();
    lease_ = std::move(lease);
    handedOver_ = true;
    std::weak_ptr<App> weak = weak_from_this();
    // The main loop may be busy drawing for milliseconds, and a stranger binds the port that
    // fast: on the watch's own thread the lease is judged at once, and a lease that ended
    // freezes the page processes there and then. The main loop ends them in its turn.
    const auto port = record().port;
    auto urgent = [proven = *lease_, port](const platform::ClosedListener& closed) {
        // One of the proven sockets itself went: freeze before the two readings of the kernel
        // that any other socket of the port needs, as a busy machine may take milliseconds
        // over them.
        if (leaseNames(proven, closed) || checkLease(proven, port) != LeaseVerdict::Holds) {
            platform::ui().freezePageProcesses();
        }
    };
    leaseWatch_ = platform::host().watchListenerCloses(
        static_cast<std::uint16_t>(port),
        [weak] {
            if (const auto app = weak.lock()) app->checkLeaseNow();
        },
        urgent);
    scheduleLeaseCheck();
    platform::ui().notePageProcesses();
    // The page processes cancel every request to the port until they have heard this.
    guardOpened_ = true;
    std::function<void(std::function<void(bool)>)> allow = [](std::function<void(bool)> done) {
        platform::ui().allowLoopbackRequests(true, [done] { done(true); });
    };
    (void)co_await fromCallback<bool>(std::move(allow));
}

void App::endLease() {
    handedOver_ = false;
    const bool held = lease_.has_value();
    lease_.reset();
    leaseWatch_.reset();
    if (leaseTimer_) platform::loop().cancel(std::exchange(leaseTimer_, 0));
    if (held) platform::ui().allowLoopbackRequests(false, nullptr);
    if (menuBar) menuBar->setToken({});
}

void App::scheduleLeaseCheck() {
    std::weak_ptr<App> weak = weak_from_this();
    leaseTimer_ = platform::loop().schedule(leaseCheckInterval, [weak] {
        const auto app = weak.lock();
        if (!app) return;
        app->leaseTimer_ = 0;
        app->checkLeaseNow();
        if (!app->lease_) return;
        // A page process started since (after a crash, for the card) is frozen too.
        platform::ui().notePageProcesses();
        app->scheduleLeaseCheck();
    });
}

void App::checkLeaseNow() {
    if (!lease_) return;
    if (checkLease(*lease_, record().port) == LeaseVerdict::Holds) {
        // The watch's thread read a kernel that could not be read for a moment.
        platform::ui().thawPageProcesses();
        return;
    }
    leaseLost();
}

void App::leaseLost(std::optional<std::string> body) {
    endLease();
    // A start, a switch or a restore stops the server on purpose and proves anew at its end.
    if (serverBusy() || !loaded) {
        platform::ui().thawPageProcesses();
        return;
    }
    loaded = false;
    // The page may hold a connection that no request goes through (a WebSocket) and dial it
    // again, and its scripts keep the token: its process ends now, before the port can change
    // hands (replacing the document alone lets the old one run until the new one commits,
    // for milliseconds). The card's page shares that process.
    web->endPageProcess();
    platform::ui().endFrozenProcesses();
    web->loadHtml("");
    if (body) {
        endOn(*body);
    } else {
        spawn(endOnWhatAnswers());
    }
}

void App::endOn(std::string_view body) {
    loaded = false;
    suspendHandover();
    page(body);
}

Task<void> App::endOnWhatAnswers() {
    auto self = shared_from_this();
    // Another user's program need not answer to be named.
    if (checkListener(record().port).holder == PortHolder::Stranger) {
        showPortInUse();
    } else if (co_await alive()) {
        showPortInUse();
    } else {
        endOn(notStartedPage(std::nullopt));
    }
}

Task<void> App::start() {
    // The last owner may let go while this waits; the frame keeps one.
    auto self = shared_from_this();
    auto turn = co_await operations.enter();
    if (!turn) co_return;
    loaded = false;
    co_await suspendHandoverForStop();
    childLost_ = false;

    // The launch's check has run meanwhile; every later start checks afresh.
    if (const auto reason = launchCheck_.valid() ? launchCheck_.get() : verifyBundleIntegrity()) {
        endOn(damagedBundleBody(*reason));
        co_return;
    }
    // Neither the server nor the service starts with another account's data folder.
    if (const auto& refused = dataFolderRefusal()) {
        endOn(notStartedPage(refusalSentence(*refused)));
        // A unit an older version wrote runs the tool directly, so nothing of it checks the
        // folder: brought up to date (the unit folder is not the data folder), its restart
        // now and every later start refuse the folder too. Its end is not waited for: no
        // server of ours is started or probed here.
        co_await refreshService(false);
        co_return;
    }

    loaderShown = platform::loop().now();
    page(loader);

    co_await registerPendingService();
    // A service registered while the bundle was elsewhere would run a tool that is gone.
    co_await refreshService();

    // Whether the listener found on the port is the one to hand over to.
    bool useListener = false;
    // The service was registered again here, and whether its start already failed.
    bool restarted = false;
    bool restartFailed = false;
    bool answering = co_await alive();
    if (!answering) {
        // Something holds the port without answering as a server does (a program of the
        // user's own, another user's): a child could only fail to listen. Our own service may
        // still be starting, so a listener of the user's gets the start's budget to answer.
        const auto held = checkListener(record().port);
        if (held.holder == PortHolder::Stranger) {
            showPortInUse();
            co_return;
        }
        if (held.holder == PortHolder::User) {
            answering = co_await waitUntil(true, serviceStartSeconds);
            if (!answering) {
                showPortInUse();
                co_return;
            }
        }
    }
    if (answering) {
        useListener = true;
        if (service->status() == platform::ServiceStatus::Enabled) {
            const auto version = co_await runningVersion();
            if (version && *version != record().appVersion) {
                restartFailed = co_await restartService(*version);
                restarted = true;
                useListener = false;
            }
        }
    }

    if (!useListener) {
        bool answered = false;
        if (service->status() == platform::ServiceStatus::Enabled) {
            answered = restarted ? co_await serviceCameUp(restartFailed) : co_await waitUntil(true, serviceStartSeconds);
        }
        if (!answered) {
            watchChild();
            answered = co_await child->startChild();
        }
        if (!answered) {
            const auto& report = child->lastStart();
            endOn(notStartedPage(startFailureCause(report.launchError, report.ended)));
            co_return;
        }
    }

    // Inside this turn: nothing else may stop or start the server while its token is proven.
    co_await load();
}

void App::watchChild() {
    // A child that ends while its page shows leaves that page dead, and Reload would only
    // reload it: the window goes to the not-started page instead, from which Reload starts
    // a server again. Stops of our own (quitting, stopChild) are no such end, and an end
    // during the start is the start's to report.
    std::weak_ptr<App> weak = weak_from_this();
    child->setExitObserver([weak](const platform::ProcessPtr& process, int, bool) {
        const auto app = weak.lock();
        if (!app || app->stopping_ || app->child->child() != process) return;
        if (!app->loaded) {
            // The handover may be under way to this very child; it looks before loading.
            app->childLost_ = true;
            return;
        }
        // Its listener may have gone unnoticed yet: the page goes as it goes when the lease ends.
        app->leaseLost(app->notStartedPage(endCause(process)));
    });
}

Task<bool> App::restartService(std::string version) {
    auto self = shared_from_this();
    const auto& log = platform::host();
    log.systemLog("Tarnwick: background service is " + version + ", the app is " + record().appVersion +
                  "; restarting it");

    // The calls are named before they are awaited: GCC 12 destroys a callable made inside
    // a co_await expression twice.
    using Done = std::function<void(std::optional<std::string>)>;
    std::function<void(Done)> unregisterCall = [this](Done done) { service->unregisterService(std::move(done)); };

    markServicePending();
    const auto unregistered = co_await fromCallback<std::optional<std::string>>(std::move(unregisterCall));
    if (unregistered) log.systemLog("Tarnwick: unregister failed: " + *unregistered);

    // Whether the old server went in time does not matter: what answers afterwards is
    // probed again before anything is handed over. A quit meanwhile only waits for the
    // service to be registered again.
    std::function<bool()> quitting = [this] { return quitting_; };
    (void)co_await waitUntil(false, serviceStopSeconds, std::move(quitting));

    const auto registered = co_await registerAgain();
    if (registered) log.systemLog("Tarnwick: register failed: " + *registered);
    co_return registered.has_value();
}

Task<void> App::load() {
    auto self = shared_from_this();
    // Read now, before the handshake: a token written meanwhile belongs to the next load.
    co_await handOver(readToken(tokenFile()));
}

Task<void> App::handOver(std::string token) {
    auto self = shared_from_this();
    const auto url = serverPageUrl(record().port, token);

    // The token goes nowhere until the listener has shown that it knows it, and that it
    // runs as this user.
    std::optional<Lease> lease;
    if (url) lease = co_await proveLease(token);
    if (!lease) {
        showPortInUse();
        co_return;
    }
    co_await showServerPage(std::move(token), std::move(*lease));
}

Task<void> App::showServerPage(std::string token, Lease lease) {
    auto self = shared_from_this();
    const auto remaining = minimumLoaderTime - (platform::loop().now() - loaderShown);
    if (remaining > platform::Clock::duration::zero()) co_await sleepFor(remaining);

    // The child that proved itself ended meanwhile: its page would be dead on arrival.
    if (childLost_) {
        endOn(notStartedPage(endCause(child->child())));
        co_return;
    }

    const auto url = serverPageUrl(record().port, token);
    if (!url) {
        showPortInUse();
        co_return;
    }
    // The loader's wait gave the port time to change hands.
    if (checkLease(lease, record().port) != LeaseVerdict::Holds) {
        co_await endOnWhatAnswers();
        co_return;
    }
    loaded = true;
    pageToken_ = token;
    co_await holdLease(std::move(lease));
    // The lease ended while the page processes were told; that end has shown its page.
    if (!lease_) co_return;
    web->loadUrl(*url, serverPageTimeLimit);
    // One monitor per process. Every server start issues a new token, so each handover
    // passes the current one on, or the monitor's requests would all be refused from now on.
    if (!menuBar) {
        menuBar = makeMenuBar(token, openMainFor(), web.get());
        std::weak_ptr<App> weak = weak_from_this();
        menuBar->setLeaseCheck([weak] {
            const auto app = weak.lock();
            return app && app->tokenMayGo();
        });
        menuBar->setWindowResponder([weak](const platform::NotificationResponse& r) {
            if (const auto app = weak.lock()) app->downloadResponse(r);
        });
    } else {
        menuBar->setToken(token);
    }
}

Task<void> App::reloadServerPage() {
    auto self = shared_from_this();
    if (!lease_ || checkLease(*lease_, record().port) != LeaseVerdict::Holds) {
        // The server behind the page is gone, or another socket took its place: reloading
        // would only show the engine's error page, or send the token to whatever listens now.
        // The start finds or starts a server and proves it before anything is sent.
        endLease();
        loaded = false;
        web->endPageProcess();
        platform::ui().endFrozenProcesses();
        co_await start();
        co_return;
    }
    // In a turn of its own, so no switch or restore stops the server between the reading
    // and the reload.
    auto turn = co_await operations.enter();
    if (!turn || !loaded) co_return;
    if (tokenMayGo()) web->reload();
}

Task<std::optional<App::Proven>> App::provenTokenWithin(double seconds) {
    auto self = shared_from_this();
    const auto deadline = platform::loop().now() + std::chrono::duration_cast<platform::Clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    for (;;) {
        // The server may answer its health path before it has written the token it issued.
        std::string token = readToken(tokenFile());
        // Not one condition: GCC 12 cannot build a co_await on the right of a &&.
        std::optional<Lease> lease;
        if (serverPageUrl(record().port, token)) lease = co_await proveLease(token);
        if (lease) co_return Proven{std::move(token), std::move(*lease)};
        if (platform::loop().now() >= deadline) co_return std::nullopt;
        co_await sleepFor(tokenRereadInterval);
    }
}

Task<void> App::followServer(Reload reload, std::function<void()> answer) {
    auto self = shared_from_this();
    // Quitting: nothing is loaded any more, the page only gets its answer.
    if (operations.closed()) {
        answer();
        co_return;
    }
    std::optional<Lease> pageLease;
    if (reload == Reload::WhenTokenChanged && loaded && !pageToken_.empty()) pageLease = co_await proveLease(pageToken_);
    if (pageLease) {
        // A server that keeps the page's token serves the port: the page stays, on a new
        // lease for the sockets it has now.
        co_await holdLease(std::move(*pageLease));
        if (lease_ && menuBar) menuBar->setToken(pageToken_);
        answer();
        co_return;
    }

    // A child that ends from here on, before its page is loaded, is this handover's to see.
    childLost_ = false;
    auto proven = co_await provenTokenWithin(serviceStartSeconds);
    // The page hears how its request ended before it is replaced.
    answer();
    if (!proven) {
        co_await endOnWhatAnswers();
        co_return;
    }
    // Through the loader, so the server page is a new document that reads the new token,
    // not a change of the fragment in the old one.
    loaded = false;
    loaderShown = platform::loop().now();
    page(loader);
    co_await showServerPage(std::move(proven->token), std::move(proven->lease));
}

bool App::tokenMayGo() {
    checkLeaseNow();
    return lease_.has_value();
}

void App::showPortInUse() {
    // Read now, naming the programs of the user's own that hold the port: the page says who
    // they are.
    const auto check = checkListener(record().port, LogUnreadable::Once, Holders::Name);
    // The card's page sends the token with every request it makes, as the window's did.
    if (check.holder == PortHolder::Stranger && menuBar) menuBar->unloadCard();
    std::optional<std::vector<platform::SocketHolder>> own;
    if (check.holder == PortHolder::User) own = check.holders;
    endOn(portInUseBody(record().port, reloadKeyText(), check.strangerLabel(), own));
}

OpenMain App::openMainFor() {
    std::weak_ptr<App> weak = weak_from_this();
    return [weak](const std::string& path, const platform::Activation& activation) {
        const auto app = weak.lock();
        if (!app) return;
        app->window->presentWith(activation);
        if (path.empty()) return;
        // Without a proven handover the window only comes forward: the token is not sent to
        // whatever answers on the port now.
        const auto token = app->tokenInForce();
        if (!token) return;
        const auto url = serverPathUrl(record().port, path, *token);
        if (url && app->tokenMayGo()) app->web->loadUrl(*url, serverPageTimeLimit);
    };
}

}  // namespace tarnwick
