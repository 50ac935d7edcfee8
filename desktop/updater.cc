#include "desktop/updater.h"

namespace tarnwick {

namespace {

// Linux has no update framework to start; a feed verified with the bundle's key would
// live here. Until then a check finds nothing to do.
class QuietUpdater final : public Updater {
public:
    void checkForUpdates() override {}
};

}  // namespace

std::unique_ptr<Updater> makeUpdater() { return std::make_unique<QuietUpdater>(); }

}  // namespace tarnwick
