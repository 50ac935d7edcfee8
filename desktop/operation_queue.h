#pragma once
// Work that must not overlap, one at a time in the order it was asked for: the App's server
// operations (a start with its handover, a switch of the background service, a restore)
// and its panels each go through a queue of their own.
//
//     auto turn = co_await operations.enter();
//     if (!turn) co_return ...;   // the queue was closed (the program is quitting)
//     ...                         // the whole operation; the turn passes on when it goes
//
// Main thread only.

#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "platform/task.h"

namespace tarnwick {

class OperationQueue {
public:
    // Held for the whole of one operation; the next in line gets its turn when this goes.
    class Turn {
    public:
        explicit Turn(OperationQueue* queue) : queue_(queue) {}
        Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() {
            if (queue_) queue_->leave();
        }

    private:
        OperationQueue* queue_;
    };

    OperationQueue() = default;
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    // Resumes once every operation asked for earlier has ended. Nothing once the queue has
    // been closed, whether that happened before the call or while it waited.
    Task<std::optional<Turn>> enter();

    // From now on nobody gets a turn; those waiting are told so. The operation under way
    // runs on to its end.
    void close();

    // An operation is under way or waiting.
    bool busy() const { return held_; }
    bool closed() const { return closed_; }
    std::size_t waiting() const { return waiting_.size(); }

private:
    void leave();

    bool held_ = false;
    bool closed_ = false;
    // Called with true to hand over the turn, with false when the queue closed.
    std::deque<std::function<void(bool)>> waiting_;
};

}  // namespace tarnwick
