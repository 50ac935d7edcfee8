#pragma once
// Whether WebKit's sandbox can run here. WebKit starts two helpers at fixed paths itself,
// bubblewrap for the page process and xdg-dbus-proxy for its way to the session bus, and
// aborts the whole program when either fails (also when the proxy cannot make its socket). Starting each once first (a confined
// /bin/true takes about 13 ms) tells whether it may be switched on. Plain POSIX, so the
// doctor asks the same question.

#include <string>

#include "platform/ui.h"

namespace tarnwick::platform::gtk {

inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr const char* kBusProxy = "/usr/bin/xdg-dbus-proxy";

// Runs the helpers named (the proxy only where a session bus exists, since WebKit starts it
// only then) and says whether both did their job, and whether the proxy's sockets fit in
// the runtime folder (empty: GLib's, the one WebKit uses).
SandboxProbe probeSandboxHelpers(const std::string& bubblewrap = kBubblewrap,
                                 const std::string& busProxy = kBusProxy,
                                 const std::string& runtimeFolder = {});

}  // namespace tarnwick::platform::gtk
