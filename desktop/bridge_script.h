#pragma once
// The script put into every main-frame document of the main web view: it marks the page as
// running on the desktop and gives it window.tarnwickDesktop, whose functions post
// {cmd, arg} to the "tarnwick" message handler.

#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr std::string_view bridgeHandlerName = "tarnwick";

// The text before the version literal and the text after it.
extern const std::string_view bridgeScriptHead;
extern const std::string_view bridgeScriptTail;

// `text` as a double-quoted JavaScript string literal.
std::string javaScriptStringLiteral(std::string_view text);

std::string bridgeScript(std::string_view appVersion);

}  // namespace tarnwick
