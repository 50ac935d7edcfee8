#pragma once
// Which addresses the page processes' guard (request_guard.h) stops while no lease is in
// force. GLib only, so the rule is tested without a page process.

#include <cstdint>
#include <string_view>

namespace tarnwick::platform::gtk {

// Whether a request to `uri` goes to `port` on this machine's loopback: 127.0.0.0/8,
// "localhost" and its names, ::1, and the IPv4-mapped and unspecified forms that reach them.
bool isGuardedAddress(std::string_view uri, std::uint16_t port);

}  // namespace tarnwick::platform::gtk
