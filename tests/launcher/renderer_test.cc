// The hardware-acceleration policy: the pure rule over what TARNWICK_RENDERER asks for and
// what the machine offers.
#include "launcher/renderer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::test {
namespace {

using platform::AccelerationPolicy;

// Keeps an unset variable distinguishable from an empty one in failure messages.
std::string describe(const std::optional<std::string>& value) { return value.value_or("<unset>"); }

TEST(RendererRule, TarnwickRendererIsReadExactlyElseAuto) {
    // There is no trimming or case folding: "GPU" and " cpu" are unknown words, and an unknown
    // word means Auto, just like no value at all.
    const std::vector<std::pair<std::optional<std::string>, RendererChoice>> cases = {
        {std::nullopt, RendererChoice::Auto}, {"", RendererChoice::Auto},
        {"auto", RendererChoice::Auto},       {"gpu", RendererChoice::Gpu},
        {"cpu", RendererChoice::Cpu},         {"GPU", RendererChoice::Auto},
        {" cpu", RendererChoice::Auto},       {"software", RendererChoice::Auto},
    };
    for (const auto& [text, expected] : cases) {
        EnvironmentMap env;
        // An unset case leaves the key out of the map, so absence is tested separately from the
        // empty string.
        if (text) env["TARNWICK_RENDERER"] = *text;
        EXPECT_EQ(rendererFromEnvironment(env), expected) << "TARNWICK_RENDERER=" << describe(text);
    }
}

TEST(RendererRule, SoftwareIsForcedByMesasTrueWordsOnly) {
    // Case is ignored and the short forms "t" and "Y" count, but this is no test for a nonzero
    // number: "1" forces software rendering and "2" does not.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false},    {"0", false},  {"false", false}, {"no", false},
        {"n", false},          {"2", false},   {"1", true},   {"true", true},   {"TRUE", true},
        {"yes", true},         {"Y", true},    {"t", true},
    };
    for (const auto& [text, expected] : cases) {
        EnvironmentMap env;
        if (text) env["LIBGL_ALWAYS_SOFTWARE"] = *text;
        EXPECT_EQ(softwareRenderingForced(env), expected) << "LIBGL_ALWAYS_SOFTWARE=" << describe(text);
    }
}

TEST(RendererRule, PolicyFromTheChoiceAndTheProbe) {
    struct Case {
        RendererChoice choice;
        bool softwareForced;
        bool renderNode;
        AccelerationPolicy expected;
    };
    // Under Auto the engine's default needs both conditions at once, no forced software and a
    // usable render node. With false and true it is EngineDefault; losing the node or forcing
    // software turns it into Never. The two flags are adjacent bools, so a swapped pair in a new
    // row would still compile.
    const std::vector<Case> cases = {
        {RendererChoice::Auto, false, true, AccelerationPolicy::EngineDefault},
        {RendererChoice::Auto, false, false, AccelerationPolicy::Never},
        {RendererChoice::Auto, true, true, AccelerationPolicy::Never},
        {RendererChoice::Auto, true, false, AccelerationPolicy::Never},
        // An explicit choice wins over the machine either way.
        {RendererChoice::Gpu, true, false, AccelerationPolicy::EngineDefault},
        {RendererChoice::Gpu, false, true, AccelerationPolicy::EngineDefault},
        {RendererChoice::Cpu, false, true, AccelerationPolicy::Never},
        {RendererChoice::Cpu, true, false, AccelerationPolicy::Never},
    };
    for (const auto& c : cases) {
        // The choice is printed as its number, so a failure message identifies the row by all
        // three inputs.
        EXPECT_EQ(accelerationPolicy(c.choice, c.softwareForced, {.usableRenderNode = c.renderNode}), c.expected)
            << "choice " << static_cast<int>(c.choice) << ", software forced " << c.softwareForced
            << ", render node " << c.renderNode;
    }
}

}  // namespace
}  // namespace tarnwick::test
