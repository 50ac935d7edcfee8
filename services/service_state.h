#pragma once
// The background service's state in the words the page reads.

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/ui.h"

namespace tarnwick {

// "enabled", "requires_approval", "not_found" or "not_registered".
std::string_view statusText(platform::ServiceStatus status);

// {"enabled": status is enabled, "status": its text}.
nlohmann::json serviceState(platform::ServiceStatus status);

}  // namespace tarnwick
