// The background service as the page sees it: its state, and the switch that hands the
// port over between the service's server and the shell's own child.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/app.h"
#include "launcher/environment.h"
#include "launcher/machine_id.h"
#include "launcher/private_files.h"
#include "server/contract.h"
#include "server/listener_owner.h"
#include "platform/host.h"
#include "server/probes.h"
#include "server/server_child.h"
#include "server/start_sequence.h"
#include "services/service_state.h"

namespace tarnwick {

std::string_view statusText(platform::ServiceStatus status) {
    switch (status) {
    case platform::ServiceStatus::Enabled: return "enabled";
    case platform::ServiceStatus::RequiresApproval: return "requires_approval";
    case platform::ServiceStatus::NotFound: return "not_found";
    case platform::ServiceStatus::NotRegistered: break;
    }
    return "not_registered";
}

nlohmann::json serviceState(platform::ServiceStatus status) {
    return {{"enabled", status == platform::ServiceStatus::Enabled}, {"status", std::string(statusText(status))}};
}

platform::ServiceDefinition serviceDefinition() {
    const std::string port = std::to_string(record().port);
    platform::ServiceDefinition d;
    // The program itself in command mode, never the packaged tool directly: each start of
    // the service then checks the bundle and the data folder as a command does (a refused
    // one exits with status 78 and serves nothing), and sets the tool's variables itself.
    // Without a path of its own the unit cannot be written, rather than skip those checks.
    d.program = record().executablePath;
    d.arguments = {"serve", "--port", port};
    // What command mode needs to compute the window's own record: the same data folder,
    // port and machine identifier. Never the parent's pid: the service's server must
    // outlive the window.
    d.environment = {
        {std::string(contract::homeVariable), record().home},
        {std::string(contract::machineIdVariable), machineId()},
        {std::string(portVariable), port},
    };
    return d;
}

namespace {
// What the mark holds; only that it is there counts.
constexpr std::string_view pendingText = "register\n";
}  // namespace

std::string servicePendingMark() { return record().home + "/service-pending"; }

void App::markServicePending() {
    servicePending_ = true;
    if (!replaceFile(servicePendingMark(), pendingText)) {
        platform::host().systemLog("Tarnwick: cannot write " + servicePendingMark() +
                                   "; a run ended before the background service is registered again leaves it off");
    }
}

Task<std::optional<std::string>> App::registerAgain() {
    auto self = shared_from_this();
    using Done = std::function<void(std::optional<std::string>)>;
    std::function<void(Done)> registerCall = [this](Done done) { service->registerService(std::move(done)); };
    auto failed = co_await fromCallback<std::optional<std::string>>(std::move(registerCall));
    // Registering was tried and, when it failed, logged by the caller: the mark has done its
    // part either way, and a later launch would only fail the same way again.
    std::error_code ec;
    std::filesystem::remove(servicePendingMark(), ec);
    servicePending_ = false;
    operationSafeAgain();
    co_return failed;
}

Task<void> App::registerPendingService() {
    auto self = shared_from_this();
    if (!readRegularFile(servicePendingMark(), 64)) co_return;
    const auto& log = platform::host();
    log.systemLog("Tarnwick: the last run ended before the background service was registered again; registering it");
    servicePending_ = true;
    const auto failed = co_await registerAgain();
    if (failed) log.systemLog("Tarnwick: register failed: " + *failed);
    // The start goes on once the service's server answers (or is given up on), so it never
    // starts a child beside it.
    if (service->status() == platform::ServiceStatus::Enabled) (void)co_await serviceCameUp(failed.has_value());
}

Task<void> App::refreshService(bool awaitRestart) {
    auto self = shared_from_this();
    std::function<void(std::function<void(platform::ServiceRefresh)>)> refreshCall =
        [this](std::function<void(platform::ServiceRefresh)> done) { service->refreshRegistration(std::move(done)); };
    const auto refreshed = co_await fromCallback<platform::ServiceRefresh>(std::move(refreshCall));
    if (refreshed.error) platform::host().systemLog("Tarnwick: updating the background service failed: " + *refreshed.error);
    // The start goes on only once the restarted server answers (or is given up on), so it
    // never probes a server that is still going away, nor starts a child beside it.
    if (refreshed.restarted && awaitRestart) (void)co_await serviceCameUp(refreshed.error.has_value());
}

Task<bool> App::serviceCameUp(bool startFailed) {
    auto self = shared_from_this();
    bool up = false;
    if (!startFailed) {
        std::function<bool()> failing = [this] { return service->failing(); };
        up = co_await waitUntil(true, serviceStartSeconds, std::move(failing));
    }
    // Something answering is not yet the service's server: a program of the user's own, or
    // a stranger, may have taken the port while the service failed to.
    std::optional<std::string> unproven;
    if (up) unproven = co_await serviceNotProven();
    if (up && !unproven) co_return true;
    // Left enabled, a service that cannot run would be retried at every login while the
    // switch said it was on.
    const auto& log = platform::host();
    if (unproven) {
        log.systemLog("Tarnwick: the background service's server is not the one on port " + std::to_string(record().port) +
                      " (" + *unproven + "); switching it off");
    } else {
        log.systemLog("Tarnwick: the background service did not start (" + service->lastRun() + "); switching it off");
    }
    using Done = std::function<void(std::optional<std::string>)>;
    std::function<void(Done)> unregisterCall = [this](Done done) { service->unregisterService(std::move(done)); };
    const auto failed = co_await fromCallback<std::optional<std::string>>(std::move(unregisterCall));
    if (failed) log.systemLog("Tarnwick: unregister failed: " + *failed);
    co_return false;
}

Task<std::optional<std::string>> App::serviceNotProven() {
    auto self = shared_from_this();
    // The listener proves the token the server wrote, and runs as this user (the proof asks
    // the kernel too). The server may answer before it has written its token.
    const auto token = co_await provenTokenWithin(serviceStartSeconds);
    if (!token) co_return "the listener does not prove the token in " + tokenFile() + ", or is not this user's";
    if (auto why = service->notRunning()) co_return "the system reports " + *why;
    // And the process that holds the listening socket runs in the service.
    const auto& host = platform::host();
    const auto listeners = host.tcpListeners(static_cast<std::uint16_t>(record().port));
    co_return listenersOutsideService(
        listeners, [&host](std::uint64_t inode) { return host.socketHolders(inode); },
        [this](std::int64_t pid) { return service->holdsProcess(pid); });
}

nlohmann::json App::backgroundState() { return serviceState(service->status()); }

Task<void> App::setBackground(bool on, Answer answer) {
    auto self = shared_from_this();
    const auto& log = platform::host();
    using Done = std::function<void(std::optional<std::string>)>;

    auto turn = co_await operations.enter();
    if (!turn) {
        // Quit came first: nothing was switched.
        answer(backgroundState());
        co_return;
    }
    // The user's choice on their side stands: nothing is stopped, written or started, and
    // the page keeps the server it has.
    if (on && service->status() == platform::ServiceStatus::RequiresApproval) {
        log.systemLog("Tarnwick: the background service needs the user's approval: " + service->approvalHint());
        answer(backgroundState());
        co_return;
    }
    // The server behind the page is about to be stopped; until whatever serves the port
    // afterwards has proved a token, none is sent anywhere.
    co_await suspendHandoverForStop();

    bool served = false;
    if (on) {
        co_await child->stopChild();
        std::function<void(Done)> registerCall = [this](Done done) { service->registerService(std::move(done)); };
        const auto failed = co_await fromCallback<std::optional<std::string>>(std::move(registerCall));
        if (failed) log.systemLog("Tarnwick: register failed: " + *failed);
        // Enabled but not running is a failure too, and is undone.
        if (service->status() == platform::ServiceStatus::Enabled) {
            served = co_await serviceCameUp(failed.has_value());
        }
    } else {
        std::function<void(Done)> unregisterCall = [this](Done done) { service->unregisterService(std::move(done)); };
        const auto failed = co_await fromCallback<std::optional<std::string>>(std::move(unregisterCall));
        if (failed) log.systemLog("Tarnwick: unregister failed: " + *failed);
        (void)co_await waitUntil(false, serviceStopSeconds);
    }

    if (!served) {
        // Whatever serves the port now keeps it; only an empty port gets the shell's child.
        const bool answering = co_await alive();
        if (!answering) (void)co_await child->startChild();
    }

    // Every server start issues a new token: the page follows the one serving now.
    std::function<void()> reply = [this, &answer] { answer(backgroundState()); };
    co_await followServer(Reload::WhenTokenChanged, std::move(reply));
}

}  // namespace tarnwick
