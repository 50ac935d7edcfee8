#pragma once
// The server child: the packaged server run by the desktop shell when nothing usable
// answers on the port. At most one child is known at a time; one that ends on its own is
// recorded as a crash (unless it exited with 0) and never restarted. Starting a child stops
// the one held first, so no caller can leave a second server running beside the first.
//
// The application object owns one ServerChild, made with create() so that each child's
// termination callback can hold it weakly. startChild, stopChild and child() belong to the
// main thread; stop() blocks and must run elsewhere.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/task.h"

namespace tarnwick {

class ServerChild : public std::enable_shared_from_this<ServerChild> {
    struct Key {};

public:
    // What the last startChild came to, for the page that reports a failed start.
    struct StartReport {
        // The system's text when the launch itself failed.
        std::optional<std::string> launchError;
        // How the child had ended when the start gave up; Running when it was still
        // running (the start failed by waiting).
        platform::Termination ended;
        // Where the server log ended when the child started: its output begins there.
        std::uintmax_t logOffset = 0;
    };

    static constexpr std::chrono::milliseconds defaultGrace{20000};
    static constexpr std::chrono::milliseconds defaultPoll{100};

    static std::shared_ptr<ServerChild> create();
    explicit ServerChild(Key) {}

    // The last child launched; it may have exited since. Empty before the first launch and
    // after stopChild.
    const platform::ProcessPtr& child() const { return child_; }

    // Set by each startChild; empty before the first.
    const StartReport& lastStart() const { return lastStart_; }

    // The process of ours that still runs: the held child, or one stopChild is stopping.
    // Null when none does. Quitting waits for it.
    platform::ProcessPtr running() const;

    // Stops the held child (as stopChild does), then launches `cli serve --port <port>`
    // with its output appended to the server log, and yields whether it answers within 15
    // seconds. False at once when it cannot be launched (nothing is held then), and as soon
    // as it exits.
    Task<bool> startChild();

    // From now on startChild launches nothing and yields false: the program is quitting.
    void refuseStarts() { refused_ = true; }

    // Lets go of the held child and stops it off the main thread; returns once it has
    // ended, at once when there is none or it has ended already. Never records a crash.
    Task<void> stopChild();

    // SIGTERM, up to `grace` for the process to end (checked every `poll`), then SIGKILL
    // and a wait without limit. Blocks: never call it on the main thread.
    static void stop(const platform::ProcessPtr& process, std::chrono::milliseconds grace = defaultGrace,
                     std::chrono::milliseconds poll = defaultPoll);

    // The timings stopChild hands to stop(); tests shorten them.
    void setStopTimings(std::chrono::milliseconds grace, std::chrono::milliseconds poll);

    // The shell's environment with the four entries the server relies on set anew.
    static std::map<std::string, std::string> childEnvironment();

    // Told on the main thread, after the fact, whenever a launched child's end has been
    // handled, and whether that wrote a crash record. The application uses it to leave a
    // page whose server has gone; tests use it to see an exit that left no trace.
    using ExitObserver = std::function<void(const platform::ProcessPtr&, int status, bool recorded)>;
    void setExitObserver(ExitObserver observer) { exitObserver_ = std::move(observer); }

private:
    // On the main thread, once `process` has ended with `status`.
    void childEnded(const platform::ProcessPtr& process, int status);

    platform::ProcessPtr child_;
    // Let go of by stopChild and not yet ended.
    platform::ProcessPtr stopping_;
    StartReport lastStart_;
    std::chrono::milliseconds grace_ = defaultGrace;
    std::chrono::milliseconds poll_ = defaultPoll;
    ExitObserver exitObserver_;
    bool refused_ = false;
};

}  // namespace tarnwick
