#pragma once
// The page process's half of the lease: a guard on every request its pages send.
//
// While no lease is in force, nothing a page does may reach the server's port on any
// loopback address, since whoever holds the port may not be our server: every request there
// is cancelled in the page process, before it leaves, whatever the page or its scripts want.
// A page process starts in the state the UI process gave it at its start; the UI process
// switches it with a message that this guard answers once it applies, and loads nothing of
// the server's before that answer.

#include <webkit2/webkit-web-extension.h>

#include <cstdint>

namespace tarnwick::platform::gtk {

// Guards `port` (nothing when 0) in every page of this process, allowing requests to it
// from the start only when `allowed`.
void startRequestGuard(WebKitWebExtension* extension, std::uint16_t port, bool allowed);

}  // namespace tarnwick::platform::gtk
