#pragma once
// Our panels one at a time. A panel on Linux does not block the main loop, so the page
// could ask for a second while the first is open; that request waits until the first has
// been answered, as it would behind an application-modal panel.

#include <deque>
#include <functional>

#include "platform/task.h"

namespace tarnwick {

class PanelGate {
public:
    // Resumes once no other panel of ours is open. Every enter() is matched by a leave().
    Task<void> enter();
    // The panel has been answered: the next waiting request may show its own.
    void leave();

    bool open() const { return open_; }
    std::size_t waiting() const { return waiting_.size(); }

private:
    bool open_ = false;
    std::deque<std::function<void(bool)>> waiting_;
};

}  // namespace tarnwick
