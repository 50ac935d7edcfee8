#pragma once
// The updater's settings and the small files it keeps under the state folder. Part of the
// core proper (no libarchive, no network), since the desktop reads and writes these too.

#include <optional>
#include <string>

namespace tarnwick::update {

// What the updater works from, taken from the environment record.
struct Settings {
    std::optional<std::string> publicKey;  // the bundle's key entry, as text
    std::string feedUrl;
    std::string identifier;      // this bundle's identifier
    std::string runningVersion;  // this bundle's version
    std::string bundlePath;      // the Tarnwick.app folder
    std::string stateDir;        // where the last check, skipped version and marks live
};
Settings settingsFromRecord();

// Said when this copy must be left to whoever installed it.
inline constexpr const char* managedCopyText = "This copy of Tarnwick is updated by whoever installed it.";

// Whether this user may replace the bundle: not as root, and only with a writable parent.
bool maySelfUpdate(const Settings& settings);

// ---- State kept under the state folder ---------------------------------------------------

std::string lastCheckFile(const Settings& s);   // seconds since the epoch of the last check
std::string skippedFile(const Settings& s);     // the version the user chose to skip
std::string shownMarkFile(const Settings& s);   // the version whose server page was shown
std::string failureFile(const Settings& s);     // why the last update was rolled back

// Written by a desktop instance once its server page has loaded; the swap waits for it.
void markPageShown(const Settings& s);

// Files are small text; nothing when missing.
std::optional<std::string> readStateFile(const std::string& path);
void writeStateFile(const std::string& path, const std::string& text);

}  // namespace tarnwick::update
