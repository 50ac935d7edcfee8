#pragma once
// Whether WebKit's sandbox can run here. WebKit starts two helpers at fixed paths itself,
// bubblewrap for the page process and, under bubblewrap too, xdg-dbus-proxy for its way to
// the session bus, and aborts the whole program when either fails: a kernel without the
// namespaces, a proxy whose socket path is too long, a runtime or cache folder on a full
// disk where bubblewrap cannot write its info file. The probe takes the same steps first,
// within a deadline, and leaves nothing behind. Plain POSIX and GIO, no GTK, so the doctor
// asks the same question.

#include <chrono>
#include <map>
#include <string>

#include "platform/ui.h"

namespace tarnwick::platform::gtk {

inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr const char* kBusProxy = "/usr/bin/xdg-dbus-proxy";
inline constexpr std::chrono::milliseconds kSandboxProbeDeadline{5000};

// What the probe needs of the process, read when it is made: it may then run on any thread
// while the main thread changes the environment.
struct SandboxProbeSetup {
    std::string bubblewrap = kBubblewrap;
    std::string busProxy = kBusProxy;
    // Where WebKit puts the proxy's socket and bubblewrap's info file: GLib's runtime
    // folder, which is the cache folder where XDG_RUNTIME_DIR is unset.
    std::string runtimeFolder;
    // The session bus WebKit would proxy; empty when there is none, and then WebKit starts
    // no proxy.
    std::string busAddress;
    // The environment the helpers get.
    std::map<std::string, std::string> environment;
    std::chrono::milliseconds deadline = kSandboxProbeDeadline;
};

// The setup from this process as it is now (call on the main thread, or where nothing else
// changes the environment).
SandboxProbeSetup currentSandboxProbeSetup();

// Starts bubblewrap with the namespaces WebKit asks for; then, where a session bus exists,
// the proxy under bubblewrap with its info file in <runtime>/.flatpak and its socket in
// <runtime>/webkitgtk, and says Hello to the bus through it. Whatever happens, the helpers'
// process group is gone and the files and folders the probe made are removed when it
// returns.
SandboxProbe probeSandboxHelpers(const SandboxProbeSetup& setup);

}  // namespace tarnwick::platform::gtk
