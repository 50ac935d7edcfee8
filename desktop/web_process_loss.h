#pragma once
// What the window does when the web process behind it is lost. The engine shows nothing of
// the page afterwards; showing the page again is the cure for a one-off crash, but a page
// that brings its process down every time would loop, so a second loss soon after the
// first stops on a status page instead.

#include <chrono>
#include <optional>

#include "platform/loop.h"
#include "platform/ui.h"

namespace tarnwick {

// A loss within this time of the one before counts as the process failing again.
inline constexpr std::chrono::seconds repeatedLossWindow{60};

enum class LossResponse {
    Ignore,        // the program ended the process itself, or is quitting
    ShowAgain,     // the server page reloaded, or the status page loaded again
    ShowLostPage,  // the status page that says the window keeps failing
};

LossResponse respondToWebProcessEnd(platform::WebProcessEnd end, bool quitting,
                                    std::optional<platform::Clock::time_point> previousLoss,
                                    platform::Clock::time_point now);

}  // namespace tarnwick
