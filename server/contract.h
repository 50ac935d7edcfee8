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

}  // namespace tarnwick::contract
