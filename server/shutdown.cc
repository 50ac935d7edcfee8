// Quitting: the server child is stopped before the application may end, and the run mark
// goes last, so the next launch knows this run ended in order.
#include <filesystem>
#include <system_error>

#include "desktop/app.h"
#include "platform/loop.h"
#include "launcher/data_folder.h"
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
    const bool unsafe = operationUnsafe();
    if (!process && !unsafe) return platform::TerminateReply::Now;
    stopping_ = true;
    // Held until everything below has been started, so no wait that ends at once answers early.
    quitWaits_ = 1;

    if (process) {
        ++quitWaits_;
        // The child stays in `child`, so an exit with a failure status is still recorded if
        // the main thread gets to it before the end.
        std::weak_ptr<App> weak = weak_from_this();
        platform::loop().runInBackground([process, weak] {
            ServerChild::stop(process);
            platform::loop().post([weak] {
                if (const auto app = weak.lock()) app->quitWaitEnded();
            });
        });
    }
    if (unsafe) {
        // Ended now, the service would stay unregistered and the restore tool would run on
        // unwatched. The tool is asked to end and given the time it needs, never killed half
        // way through replacing the data; the operation then registers the service again
        // and says so.
        ++quitWaits_;
        quitWaitsForOperation_ = true;
        if (restoreTool_ && restoreTool_->running()) restoreTool_->terminate();
    }
    quitWaitEnded();
    return platform::TerminateReply::Later;
}

bool App::operationUnsafe() const { return servicePending_ || (restoreTool_ && restoreTool_->running()); }

void App::operationSafeAgain() {
    if (!quitWaitsForOperation_ || operationUnsafe()) return;
    quitWaitsForOperation_ = false;
    quitWaitEnded();
}

void App::quitWaitEnded() {
    if (quitWaits_ > 0 && --quitWaits_ == 0) platform::ui().replyToTerminate(true);
}

void App::applicationWillTerminate() {
    std::error_code ec;
    // A refused data folder got no mark of ours; whatever is there is its owner's.
    if (!dataFolderRefusal()) std::filesystem::remove(runningMark(), ec);
}

}  // namespace tarnwick
