#pragma once
// Crash records: one small JSON file per unexpected ending, of the server child ("server")
// or of an earlier desktop run that never reached its orderly end ("app"), each carrying the
// tail of the server log.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The server child's standard output and standard error, appended across runs.
std::string serverLog();
// Exists while a desktop run is in progress; left over, it tells of a run that died.
std::string runningMark();
std::string crashDirectory();

// Writes crashDirectory()/<stamp>-<kind>.json. `exit` only for records that have one.
// On the main thread; every failure is ignored.
void recordCrash(std::string_view kind, std::chrono::system_clock::time_point at,
                 std::optional<std::int32_t> exit = std::nullopt);

// The pieces of a record.

// UTC, whole seconds, zone letter Z: 2025-03-04T05:06:07Z.
std::string crashTimestamp(std::chrono::system_clock::time_point at);
// The last 200 pieces of `log` split at every line feed, empty pieces kept.
std::vector<std::string> logExcerpt(std::string_view log);

}  // namespace tarnwick
