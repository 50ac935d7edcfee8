#pragma once
// The command shim: a small shell script at home + "/bin/tarnwick" that runs this
// executable in command mode, so the packaged tool can be used from a terminal. Rewritten
// on every desktop launch, so it follows the application wherever it was moved.

#include <string>
#include <string_view>

namespace tarnwick {

// Writes the shim for the environment record's data directory and executable (the tool
// itself when the platform names no executable). Every failure is silent: the launch goes
// on without a usable shim.
void writeShim();

// The whole text of the shim.
std::string shimText(std::string_view home, std::string_view target);

// `text` as one single-quoted word of the POSIX shell that reads back unchanged.
std::string shellQuote(std::string_view text);

}  // namespace tarnwick
