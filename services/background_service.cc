// The background service as the page sees it: its state, and the switch that hands the
// port over between the service's server and the shell's own child.
#include <functional>
#include <optional>
#include <string>

#include "desktop/app.h"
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

nlohmann::json App::backgroundState() { return serviceState(service->status()); }

Task<nlohmann::json> App::setBackground(bool on) {
    auto self = shared_from_this();
    const auto& log = platform::host();
    using Done = std::function<void(std::optional<std::string>)>;

    if (on) {
        co_await child->stopChild();
        std::function<void(Done)> registerCall = [this](Done done) { service->registerService(std::move(done)); };
        const auto failed = co_await fromCallback<std::optional<std::string>>(std::move(registerCall));
        if (failed) log.systemLog("Tarnwick: register failed: " + *failed);
        if (service->status() == platform::ServiceStatus::Enabled) {
            const bool answered = co_await waitUntil(true, serviceStartSeconds);
            if (answered) co_return backgroundState();
        }
    } else {
        std::function<void(Done)> unregisterCall = [this](Done done) { service->unregisterService(std::move(done)); };
        const auto failed = co_await fromCallback<std::optional<std::string>>(std::move(unregisterCall));
        if (failed) log.systemLog("Tarnwick: unregister failed: " + *failed);
        (void)co_await waitUntil(false, serviceStopSeconds);
    }

    // Whatever serves the port now keeps it; only an empty port gets the shell's child.
    const bool answering = co_await alive();
    if (!answering) (void)co_await child->startChild();
    co_return backgroundState();
}

}  // namespace tarnwick
