#pragma once
// Which hardware-acceleration policy the web view gets. WebKit composites with OpenGL by
// default even where OpenGL is Mesa's software renderer, which costs the web process a lot
// of memory and delays the first paint; drawing without acceleration is the better choice
// wherever there is no real GPU.

#include <string_view>

#include "launcher/environment.h"
#include "platform/ui.h"

namespace tarnwick {

// Whether LIBGL_ALWAYS_SOFTWARE makes Mesa render in software: it does for "1", "y",
// "yes", "t" and "true" (any case), and for nothing else.
bool softwareRenderingForced(const EnvironmentMap& env);

// TARNWICK_RENDERER decides when it names a renderer; otherwise the machine does: no
// usable render node, or software rendering forced, means no acceleration.
platform::AccelerationPolicy accelerationPolicy(RendererChoice choice, bool softwareForced,
                                                const platform::RendererProbe& probe);

// The policy for this run, from the environment record and the platform's probe. The probe
// is not made when TARNWICK_RENDERER has decided already.
platform::AccelerationPolicy chosenAccelerationPolicy();

// How the policy is named to the user: "never" or "WebKit's default".
std::string_view policyName(platform::AccelerationPolicy policy);

}  // namespace tarnwick
