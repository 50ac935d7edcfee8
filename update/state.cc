#include "update/state.h"

#include <unistd.h>

#include <filesystem>

#include "launcher/environment.h"
#include "launcher/private_files.h"

namespace tarnwick::update {

namespace fs = std::filesystem;

Settings settingsFromRecord() {
    const Environment& e = record();
    Settings s;
    s.publicKey = e.updatePublicKey;
    s.feedUrl = e.updateFeedUrl;
    s.identifier = e.bundleIdentifier;
    s.runningVersion = e.appVersion;
    s.bundlePath = fs::path(e.resources).parent_path().parent_path().string();
    s.stateDir = e.logDir;
    return s;
}

bool maySelfUpdate(const Settings& s) {
    if (::geteuid() == 0) return false;
    return ::access(fs::path(s.bundlePath).parent_path().c_str(), W_OK | X_OK) == 0;
}

std::string lastCheckFile(const Settings& s) { return s.stateDir + "/update-checked"; }
std::string skippedFile(const Settings& s) { return s.stateDir + "/update-skipped"; }
std::string shownMarkFile(const Settings& s) { return s.stateDir + "/update-shown"; }
std::string failureFile(const Settings& s) { return s.stateDir + "/update-failed"; }

void markPageShown(const Settings& s) { writeStateFile(shownMarkFile(s), s.runningVersion); }

std::optional<std::string> readStateFile(const std::string& path) {
    // Marks and statements are a few lines; a link or a pipe put in their place is not read.
    constexpr std::size_t stateFileLimit = 1 << 20;
    return readRegularFile(path, stateFileLimit);
}

void writeStateFile(const std::string& path, const std::string& text) {
    makePrivateFolder(fs::path(path).parent_path().string(), ExistingFolder::MakePrivate);
    // Written to a fresh temporary file and renamed, so a reader never sees half a mark and
    // nothing planted under the file's name is written through.
    replaceFile(path, text, privateFileMode);
}

}  // namespace tarnwick::update
