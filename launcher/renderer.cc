/*
 * Turns the renderer setting, an environment variable and a probe of the machine into one
 * acceleration policy. chosenAccelerationPolicy gathers these inputs, taking two from the record
 * that main sets first. accelerationPolicy then decides from its arguments alone.
 */
#include "launcher/renderer.h"

#include <strings.h>

#include <array>

namespace tarnwick {

bool softwareRenderingForced(const EnvironmentMap& env) {
    const auto it = env.find("LIBGL_ALWAYS_SOFTWARE");
    if (it == env.end()) return false;
    if (it->second == "1") return true;
    // Whole words only: "TRUE" matches "true", while "on", "2" and an empty value fall through to
    // false.
    constexpr std::array<const char*, 4> yes = {"y", "yes", "t", "true"};
    for (const char* word : yes) {
        if (::strcasecmp(it->second.c_str(), word) == 0) return true;
    }
    return false;
}

platform::AccelerationPolicy accelerationPolicy(RendererChoice choice, bool softwareForced,
                                                const platform::RendererProbe& probe) {
    switch (choice) {
    case RendererChoice::Gpu: return platform::AccelerationPolicy::EngineDefault;
    case RendererChoice::Cpu: return platform::AccelerationPolicy::Never;
    case RendererChoice::Auto: break;
    }
    if (softwareForced || !probe.usableRenderNode) return platform::AccelerationPolicy::Never;
    return platform::AccelerationPolicy::EngineDefault;
}

platform::AccelerationPolicy chosenAccelerationPolicy() {
    const Environment& e = record();
    // The default probe that stands in for Gpu or Cpu is not read: accelerationPolicy returns from
    // its switch before it looks at one.
    const platform::RendererProbe probe =
        e.renderer == RendererChoice::Auto ? platform::ui().probeRenderer() : platform::RendererProbe{};
    return accelerationPolicy(e.renderer, softwareRenderingForced(e.env), probe);
}

std::string_view policyName(platform::AccelerationPolicy policy) {
    return policy == platform::AccelerationPolicy::Never ? "never" : "WebKit's default";
}

}  // namespace tarnwick
