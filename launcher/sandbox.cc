/*
 * Settles whether the page process is confined: chosenSandbox collects the off switch and the
 * probe, sandboxChoice weighs them in that order, and the reason it gives ends the log line.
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

SandboxChoice chosenSandbox() {
    const bool off = sandboxTurnedOff(record().env);
    std::optional<platform::SandboxProbe> probe;
    // Stays empty when switched off; sandboxChoice tests turnedOff before the probe, so the reason
    // names the variable.
    if (!off) probe = platform::ui().probeSandbox();
    return sandboxChoice(off, probe);
}

std::string sandboxLogLine(const SandboxChoice& choice) {
    if (choice.confined) return {};
    return "Tarnwick: the page process runs without its sandbox: " + choice.reason;
}

}  // namespace tarnwick
