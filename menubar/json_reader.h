#pragma once
// Reads JSON text into an nlohmann value, refusing text nested deeper than `maxDepth` arrays
// and objects before it builds anything that deep. Nothing on any error; never throws.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick {

using Json = nlohmann::json;

std::optional<Json> readJson(std::string_view text, std::size_t maxDepth);

}  // namespace tarnwick
