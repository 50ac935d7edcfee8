#include "desktop/operation_queue.h"

#include "platform/loop.h"

namespace tarnwick {

Task<std::optional<OperationQueue::Turn>> OperationQueue::enter() {
    if (closed_) co_return std::nullopt;
    if (held_) {
        std::function<void(std::function<void(bool)>)> wait = [this](std::function<void(bool)> done) {
            waiting_.push_back(std::move(done));
        };
        const bool given = co_await fromCallback<bool>(std::move(wait));
        if (!given) co_return std::nullopt;
        // Closed after the turn was passed on but before it arrived.
        if (closed_) {
            leave();
            co_return std::nullopt;
        }
    } else {
        held_ = true;
    }
    co_return Turn(this);
}

void OperationQueue::leave() {
    if (waiting_.empty()) {
        held_ = false;
        return;
    }
    // The queue stays held and passes to the next in line from the loop, so the operation
    // that just ended finishes its own work (its reply, its frame) first.
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    platform::loop().post([next = std::move(next)] { next(true); });
}

void OperationQueue::close() {
    closed_ = true;
    auto waiting = std::exchange(waiting_, {});
    for (auto& w : waiting) {
        platform::loop().post([w = std::move(w)] { w(false); });
    }
}

}  // namespace tarnwick
