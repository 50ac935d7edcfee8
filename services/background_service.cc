// The background service as the page sees it: its state, and the switch that hands the
// port over between the service's server and the shell's own child.
#include <functional>
#include <optional>
#include <string>

#include "desktop/app.h"
#include "launcher/environment.h"
#include "launcher/machine_id.h"
#include "server/contract.h"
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
    d.program = record().cli;
    d.arguments = {"serve", "--port", port};
    // Never the parent's pid: the service's server must outlive the window.
    d.environment = {
        {std::string(contract::desktopVariable), "1"},
        {std::string(contract::homeVariable), record().home},
        {std::string(contract::machineIdVariable), machineId()},
        {std::string(portVariable), port},
    };
    return d;
}

Task<void> App::refreshService() {
    auto self = shared_from_this();
    using Done = std::function<void(std::optional<std::string>)>;
    std::function<void(Done)> refreshCall = [this](Done done) { service->refreshRegistration(std::move(done)); };
    const auto failed = co_await fromCallback<std::optional<std::string>>(std::move(refreshCall));
    if (failed) platform::host().systemLog("Tarnwick: updating the background service failed: " + *failed);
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
    // The server behind the page is about to be stopped; until whatever serves the port
    // afterwards has proved a token, none is sent anywhere.
    suspendHandover();

    bool served = false;
    if (on) {
        co_await child->stopChild();
        std::function<void(Done)> registerCall = [this](Done done) { service->registerService(std::move(done)); };
        const auto failed = co_await fromCallback<std::optional<std::string>>(std::move(registerCall));
        if (failed) log.systemLog("Tarnwick: register failed: " + *failed);
        if (service->status() == platform::ServiceStatus::Enabled) {
            served = co_await waitUntil(true, serviceStartSeconds);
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
