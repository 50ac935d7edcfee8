#pragma once
// The names the shell shares with the packaged server and its command-line tool. Everything
// the shell relies on about that outside component is spelled once, here.

#include <cstdint>
#include <string_view>

namespace tarnwick::contract {

// The tool, relative to the bundle's resource folder.
inline constexpr std::string_view toolPathSuffix = "/bin/tarnwick";

// Files the server keeps in the data directory.
inline constexpr std::string_view tokenFileName = "token";
inline constexpr std::string_view databaseFileName = "tarnwick.db";

// The loopback port when TARNWICK_PORT gives none.
inline constexpr std::int64_t defaultPort = 4747;

// Probes, pages and API requests all go to the numeric loopback address: "localhost" may
// resolve to ::1 first, where another user can listen on the same port.
inline constexpr std::string_view probeBase = "http://127.0.0.1:";
inline constexpr std::string_view healthPath = "/api/health";
inline constexpr std::string_view versionPath = "/api/version";

// Put in front of the token before hashing it into the instance proof of the health answer.
// The packaged server holds the same text; changing it here alone makes every server a
// stranger.
inline constexpr std::string_view instanceProofPrefix = "tarnwick-instance:";
static_assert(instanceProofPrefix.size() == 18);

// The environment the shell hands to the server child.
inline constexpr std::string_view homeVariable = "TARNWICK_HOME";
inline constexpr std::string_view desktopVariable = "TARNWICK_DESKTOP";
inline constexpr std::string_view machineIdVariable = "TARNWICK_MACHINE_ID";
inline constexpr std::string_view parentPidVariable = "TARNWICK_PARENT_PID";

}  // namespace tarnwick::contract
