#pragma once
// Command mode: the executable hands the process over to the packaged tool.

#include <string>
#include <vector>

namespace tarnwick {

// Checks the bundle, exports TARNWICK_DESKTOP, TARNWICK_MACHINE_ID and TARNWICK_HOME,
// drops TARNWICK_CLI and replaces the process with the tool, passing `cliArgs`. Never
// returns: a damaged bundle exits with 78, a tool that cannot be started with 1.
[[noreturn]] void runCommandMode(const std::vector<std::string>& cliArgs);

// The exit status for a bundle that fails the check.
inline constexpr int damagedBundleStatus = 78;

}  // namespace tarnwick
