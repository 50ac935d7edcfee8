#pragma once
// The background service's state in the words the page reads.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/ui.h"

namespace tarnwick {

// "enabled", "requires_approval", "not_found" or "not_registered".
std::string_view statusText(platform::ServiceStatus status);

// {"enabled": status is enabled, "status": its text}.
nlohmann::json serviceState(platform::ServiceStatus status);

// The variable that names the port to the service's server.
inline constexpr std::string_view portVariable = "TARNWICK_PORT";

// The mark that says the service is to be registered again: written before an operation
// unregisters it only to register it again, removed once that has been done.
std::string servicePendingMark();

// What the service runs: the packaged tool's serve on `port`, with the variables the
// server needs.
platform::ServiceDefinition serviceDefinition();

}  // namespace tarnwick
