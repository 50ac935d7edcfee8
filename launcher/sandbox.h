#pragma once
// Whether the web engine's page process runs confined. Page content that exploits the
// engine would otherwise read the user's whole home and talk on the session bus, so the
// sandbox is on wherever the platform can provide it; only a probe that failed (a container
// without namespaces, a system without the helpers) or the engine's own off switch leaves
// the page process unconfined, and then one log line says why.

#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/environment.h"
#include "platform/ui.h"

namespace tarnwick {

// The web engine's own switch that turns its sandbox off on purpose.
inline constexpr std::string_view sandboxOffVariable = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

// The engine takes any value but "0" as off, the empty text too.
bool sandboxTurnedOff(const EnvironmentMap& env);

struct SandboxChoice {
    bool confined = false;
    // Why not, for the log and the doctor; empty when confined.
    std::string reason;
};

// The probe is not needed (and not made) when the variable has turned the sandbox off.
SandboxChoice sandboxChoice(bool turnedOff, const std::optional<platform::SandboxProbe>& probe);

// What the platform's probe found; nothing when the sandbox was turned off and no probe ran.
using SandboxProbeResult = std::future<std::optional<platform::SandboxProbe>>;

// Starts the platform's probe on a worker thread, unless the sandbox is turned off: the
// window's start goes on meanwhile, and only the web engine's setup waits for the answer.
SandboxProbeResult startSandboxProbe();

// The choice for this run, once the probe that startSandboxProbe started has ended.
SandboxChoice chosenSandbox(SandboxProbeResult& probe);

// The one line the system log gets when the page process runs unconfined; empty when it
// is confined.
std::string sandboxLogLine(const SandboxChoice& choice);

}  // namespace tarnwick
