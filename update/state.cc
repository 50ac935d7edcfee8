#include "update/state.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "launcher/environment.h"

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
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

void writeStateFile(const std::string& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // Written aside and renamed, so a reader never sees half a mark.
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return;
    }
    fs::rename(temp, path, ec);
}

}  // namespace tarnwick::update
