#pragma once
// The software-update controller, created at launch only when the bundle carries the
// update public key. The menu's "Check for Updates…" item calls checkForUpdates; the App
// tells it when the server page has loaded, which starts the daily check a minute later.
//
// The work itself (feed, download, verification, swap) is done by the bundle's helper,
// Contents/MacOS/tarnwick-update, in a process of its own: the main loop only reads its
// report lines and shows the dialogs.

#include <memory>

namespace tarnwick {

class Updater {
public:
    virtual ~Updater() = default;
    virtual void checkForUpdates() = 0;
    // The server page has finished loading; called for every such load.
    virtual void serverPageShown() {}
};

// The platform's updater, already started.
std::unique_ptr<Updater> makeUpdater();

// Leaves the mark an update's helper waits for before it lets the old bundle go. Every
// desktop run leaves it once, updater or not, so a release without the key can still be
// swapped in.
void noteServerPageShown();

}  // namespace tarnwick
