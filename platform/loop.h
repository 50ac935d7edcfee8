#pragma once
// The main loop as the core sees it. On Linux this is GLib's default main context (the
// one GTK runs); a macOS backend would use the main run loop and dispatch queues.

#include <chrono>
#include <cstdint>
#include <functional>

namespace tarnwick::platform {

using Clock = std::chrono::steady_clock;
using TimerId = std::uint64_t;

class Loop {
public:
    virtual ~Loop() = default;

    // Runs `fn` on the main thread soon. Safe to call from any thread; this is the one
    // way work reaches the main thread.
    virtual void post(std::function<void()> fn) = 0;

    // Runs `fn` on the main thread once `delay` has passed. Main thread only.
    virtual TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

    // Drops a scheduled call that has not run yet; unknown or spent ids are ignored.
    virtual void cancel(TimerId id) = 0;

    // Runs blocking work on a background thread. `fn` must not touch main-thread state;
    // it hands results back through post(). Safe to call from any thread.
    virtual void runInBackground(std::function<void()> fn) = 0;

    // Monotonic time as this loop counts it; a test loop may run on a virtual clock.
    virtual Clock::time_point now() const = 0;

    // Wall-clock time, for timestamps a person reads.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;

    // Dispatches events until `done()` answers true. For tests and for blocking callers
    // that own the loop; never called from inside a loop callback.
    virtual void runUntil(const std::function<bool()>& done) = 0;
};

// The process's loop, installed once by the backend (or by a test) before any task runs.
// installLoop hands back the loop installed before, so a test can put it back.
Loop& loop();
Loop* installLoop(Loop* loop);

}  // namespace tarnwick::platform
