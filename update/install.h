#pragma once
// The updater's one implementation, shared by the dialog and the command-line helper:
// check the feed, download and verify a release into a work folder beside the bundle, and
// swap it in with a way back. Everything here blocks; the desktop runs it in the helper
// process, never on its main loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "update/release.h"
#include "update/state.h"

namespace tarnwick::platform {
class Downloader;
}

namespace tarnwick::update {

struct CheckResult {
    enum class Kind { Newer, UpToDate, Failed };
    Kind kind = Kind::Failed;
    Release release;     // for Newer
    std::string reason;  // for Failed
};
CheckResult checkFeed(const Settings& settings, platform::Downloader& downloader);

struct Prepared {
    std::string workDir;  // holds new/Tarnwick.app and the statement it came from
    std::string version;
};
using ProgressFunction = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Downloads, hashes, unpacks and checks `release` into a fresh work folder beside the
// bundle. The bundle itself is not touched; on failure the work folder is gone again.
std::variant<Prepared, std::string> prepareRelease(const Settings& settings, const Statement& statement,
                                                   platform::Downloader& downloader,
                                                   const ProgressFunction& progress);

struct FinishOptions {
    int waitForPid = 0;  // the old instance to wait for, or 0
    bool launch = true;  // start the new bundle and wait for its page; otherwise check it
    std::chrono::seconds shownTimeout{60};
};

// Swaps a prepared work folder in: waits for the old instance to end, exchanges the
// folders, then either starts the new bundle and waits for its shown-page mark, or (for
// the command line) lets the new bundle check itself in place. On failure it swaps back,
// leaves the reason for the old bundle to show (and starts it, when launching), and
// removes the work folder either way. Nothing on success, else the reason.
std::optional<std::string> finishRelease(const Settings& settings, const std::string& workDir,
                                         const FinishOptions& options);

// Runs the bundle's own check of a bundle, by asking its helper. Nothing when it passes.
std::optional<std::string> bundlePassesOwnCheck(const std::string& bundlePath);

}  // namespace tarnwick::update
