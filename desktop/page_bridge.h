#pragma once
// Who may talk to the desktop through window.tarnwickDesktop, and what a message must look
// like before any command is looked at.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui.h"

namespace tarnwick {

// The error texts the page sees.
inline constexpr std::string_view notAllowedError = "not allowed";
inline constexpr std::string_view unknownCommandError = "unknown command ";

// True for "http" URLs of host "127.0.0.1" with an explicit port equal to `port`. Scheme
// and host are compared exactly, as written. "localhost" is not one: it may resolve to ::1,
// where another user can listen on the same port.
bool isOwnOrigin(std::string_view url, std::int64_t port);
// The same against the environment record's port.
bool isOwnOrigin(std::string_view url);

// For an "http" URL of host "localhost" (in any case) with an explicit port equal to `port`,
// the same address on 127.0.0.1, without any user part; nothing for every other URL. A link
// the front end wrote for "localhost" is loaded from there instead.
std::optional<std::string> numericTwin(std::string_view url, std::int64_t port);
std::optional<std::string> numericTwin(std::string_view url);

struct BridgeCall {
    std::string cmd;
    nlohmann::json arg;  // null when the page gave none
};

// The call a message asks for, or nothing when it must be refused: a sender that cannot be
// named or is not of the own origin, a body that is not an object, a "cmd" that is missing
// or not a string.
std::optional<BridgeCall> acceptMessage(const platform::ScriptMessage& message);

// How the commands read their argument and the panel's answer.
// "setBackground": true only for the boolean true.
bool backgroundArgument(const nlohmann::json& arg);
// "reveal": a path only for a non-empty string without a NUL.
std::optional<std::string> revealTarget(const nlohmann::json& arg);
// "chooseFolder": the first chosen path without a trailing separator; nothing when cancelled.
std::optional<std::string> chosenFolder(const std::optional<std::vector<std::string>>& paths);

}  // namespace tarnwick
