// Quitting: the server child is stopped before the application may end, and the run mark
// goes last, so the next launch knows this run ended in order.
#include <filesystem>
#include <system_error>

#include "desktop/app.h"
#include "platform/loop.h"
#include "server/crash_records.h"
#include "server/server_child.h"

namespace tarnwick {

platform::TerminateReply App::applicationShouldTerminate() {
    quitting_ = true;
    // Operations waiting for their turn never start, and the one under way starts no child
    // that the stop below could miss.
    operations.close();
    child->refuseStarts();
    // A second quit request while the child is being stopped waits for the same reply. This
    // comes before the look at the child: once the child has died, the stop's reply may still
    // be on its way, and answering Now then would end the run with the first request unanswered.
    if (stopping_) return platform::TerminateReply::Later;

    // The held child, or one an operation is stopping right now: either would outlive us.
    const platform::ProcessPtr process = child->running();
    if (!process) return platform::TerminateReply::Now;
    stopping_ = true;

    // The child stays in `child`, so an exit with a failure status is still recorded if
    // the main thread gets to it before the end.
    platform::loop().runInBackground([process] {
        ServerChild::stop(process);
        platform::loop().post([] { platform::ui().replyToTerminate(true); });
    });
    return platform::TerminateReply::Later;
}

void App::applicationWillTerminate() {
    std::error_code ec;
    std::filesystem::remove(runningMark(), ec);
}

}  // namespace tarnwick
