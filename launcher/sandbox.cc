/*
 * Settles whether the page process runs confined: startSandboxProbe starts the platform's probe
 * early, and chosenSandbox later waits for it and turns the off switch and the finding into a
 * choice with its reason.
 */
#include "launcher/sandbox.h"

namespace tarnwick {

bool sandboxTurnedOff(const EnvironmentMap& env) {
    const auto it = env.find(std::string(sandboxOffVariable));
    return it != env.end() && it->second != "0";
}

SandboxChoice sandboxChoice(bool turnedOff, const std::optional<platform::SandboxProbe>& probe) {
    if (turnedOff) return {false, std::string(sandboxOffVariable) + " is set"};
    if (!probe) return {false, "the sandbox was not looked for"};
    if (!probe->usable) {
        return {false, probe->failure.empty() ? std::string("its helpers do not work here") : probe->failure};
    }
    return {true, {}};
}

SandboxProbeResult startSandboxProbe() {
    if (sandboxTurnedOff(record().env)) {
        std::promise<std::optional<platform::SandboxProbe>> none;
        none.set_value(std::nullopt);
        return none.get_future();
    }
    auto probe = platform::ui().sandboxProbe();
    // A future from std::async waits in its destructor, so dropping it unread still blocks until
    // the probe ends.
    return std::async(std::launch::async, [probe = std::move(probe)]() -> std::optional<platform::SandboxProbe> { return probe(); });
}

SandboxChoice chosenSandbox(SandboxProbeResult& probe) {
    const bool off = sandboxTurnedOff(record().env);
    std::optional<platform::SandboxProbe> found;
    // get() empties the future, so a second call with the same one finds it invalid and, unless
    // the switch is set, answers "not looked for".
    if (probe.valid()) found = probe.get();
    return sandboxChoice(off, found);
}

std::string sandboxLogLine(const SandboxChoice& choice) {
    if (choice.confined) return {};
    return "Tarnwick: the page process runs without its sandbox: " + choice.reason;
}

}  // namespace tarnwick
