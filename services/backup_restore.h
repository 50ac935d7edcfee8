#pragma once
// The texts and shapes of a backup restore, shared by the App's restore() and its tests.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick {

inline constexpr std::string_view restorePanelMessage =
    "Choose a Tarnwick backup to restore. The current board is replaced.";
inline constexpr std::string_view restoreCancelled = "cancelled";
inline constexpr std::string_view restoreCouldNotRun = "Couldn't run tarnwick restore.";
inline constexpr std::string_view restoreServerStillRunning = "Couldn't stop the server; nothing was restored.";

// The tool's combined output as the page gets it: white space and line breaks trimmed at
// both ends; output that is not valid UTF-8 counts as empty.
std::string trimmedToolOutput(std::string_view output);

// {"ok": true}, or {"ok": false, "error": text}.
nlohmann::json restoreReply(std::optional<std::string> error);

}  // namespace tarnwick
