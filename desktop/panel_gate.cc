#include "desktop/panel_gate.h"

#include <utility>

#include "platform/loop.h"

namespace tarnwick {

Task<void> PanelGate::enter() {
    if (!open_) {
        open_ = true;
        co_return;
    }
    std::function<void(std::function<void(bool)>)> wait = [this](std::function<void(bool)> done) {
        waiting_.push_back(std::move(done));
    };
    (void)co_await fromCallback<bool>(std::move(wait));
}

void PanelGate::leave() {
    if (waiting_.empty()) {
        open_ = false;
        return;
    }
    // The gate stays closed and passes to the next in line, from the loop, so the panel
    // that just closed finishes its own work first.
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    platform::loop().post([next = std::move(next)] { next(true); });
}

}  // namespace tarnwick
