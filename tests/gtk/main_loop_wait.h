#pragma once
// Waiting on GLib's main loop for something to happen. Needs GLib alone, so the D-Bus
// stand-ins can run in a process of their own without GTK.

#include <chrono>
#include <functional>

namespace tarnwick::test {

// Dispatches GLib events until `done()` holds. Gives up (returning false) only when the
// event never comes, so a broken backend fails the test instead of hanging it; the limit
// is a safety net, not a measurement.
bool spinUntil(const std::function<bool()>& done,
               std::chrono::milliseconds safetyNet = std::chrono::seconds(30));

// Lets pending events run without waiting for anything in particular.
void drainEvents();

}  // namespace tarnwick::test
