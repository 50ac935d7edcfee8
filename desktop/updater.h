#pragma once
// The software-update controller, created at launch only when the bundle carries the
// update public key. The menu's "Check for Updates…" item is its only caller.

#include <memory>

namespace tarnwick {

class Updater {
public:
    virtual ~Updater() = default;
    virtual void checkForUpdates() = 0;
};

// The platform's updater, already started.
std::unique_ptr<Updater> makeUpdater();

}  // namespace tarnwick
