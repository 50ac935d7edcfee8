/*
 * Chooses what the window does when its web process ends, then does it. respondToWebProcessEnd
 * decides from its arguments alone; webProcessEnded feeds it the App's state, records the loss and
 * posts the chosen action to the loop.
 */
#include "desktop/web_process_loss.h"

#include "desktop/app.h"
#include "server/status_pages.h"

namespace tarnwick {

LossResponse respondToWebProcessEnd(platform::WebProcessEnd end, bool quitting,
                                    std::optional<platform::Clock::time_point> previousLoss,
                                    platform::Clock::time_point now) {
    if (quitting || end == platform::WebProcessEnd::EndedByUs) return LossResponse::Ignore;
    // The comparison is strict: a loss 59 seconds after the one before shows the lost page, one
    // exactly 60 seconds after shows the page again.
    if (previousLoss && now - *previousLoss < repeatedLossWindow) return LossResponse::ShowLostPage;
    return LossResponse::ShowAgain;
}

void App::webProcessEnded(platform::WebProcessEnd end) {
    const auto now = platform::loop().now();
    const LossResponse response = respondToWebProcessEnd(end, quitting_, lastWebProcessLoss_, now);
    if (response == LossResponse::Ignore) return;
    // Ignored ends have already returned, so they never start the window; a loss answered with the
    // lost page does restart it.
    lastWebProcessLoss_ = now;

    // Acted on from the loop, never from inside the engine's own notification.
    std::weak_ptr<App> weak = weak_from_this();
    platform::loop().post([weak, response] {
        const auto app = weak.lock();
        if (!app || app->quitting_) return;
        if (response == LossResponse::ShowLostPage) {
            // Reload then runs the start sequence, which finds the server again.
            app->endOn(webProcessLostBody(reloadKeyText()));
        } else if (app->loaded) {
            spawn(app->reloadServerPage());
        } else if (!app->shownPage_.empty()) {
            app->web->loadHtml(app->shownPage_);
        }
    });
}

}  // namespace tarnwick
