#pragma once
// tarnwick-doctor: what the desktop offers and what Tarnwick will do about it, one line per
// topic, each ending with what to do when it is not fine. The probes that ask the machine
// (the bus, GL, the port) fill DoctorFacts; everything said about them is decided here, so
// the verdicts and texts are the same on every platform and tested without one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/environment.h"
#include "platform/ui.h"
#include "server/listener_owner.h"

namespace tarnwick::doctor {

enum class DisplayKind { None, X11, Wayland };

struct DoctorFacts {
    // display: the one GTK would use (Wayland first), the name it was given, and whether
    // its socket accepted a connection.
    DisplayKind display = DisplayKind::None;
    std::string displayName;
    bool displayReachable = false;

    // renderer
    std::optional<std::string> glRenderer;  // GL_RENDERER, when a GL context could be made
    bool renderNode = false;                // a usable /dev/dri render node
    bool softwareForced = false;            // LIBGL_ALWAYS_SOFTWARE
    RendererChoice choice = RendererChoice::Auto;

    // sandbox: the web engine's own switch, and what starting its helpers found (nothing
    // when the switch made that pointless).
    bool sandboxTurnedOff = false;
    std::optional<platform::SandboxProbe> sandboxProbe;

    // The session bus, which the next three need.
    bool sessionBus = false;

    // tray
    bool trayWatcher = false;  // org.kde.StatusNotifierWatcher has an owner
    bool trayHost = false;     // and says a host is registered

    // notifications
    std::optional<std::string> notificationServer;  // its name, when one runs
    bool notificationActions = false;
    bool notificationBodyMarkup = false;

    // service_manager
    bool userManager = false;                // a systemd user manager on the session bus
    std::string unitName;                    // the background service's unit
    std::optional<std::string> unitState;    // GetUnitFileState, when the manager answered

    // bundle: the check's reason, nothing when it passed; a build without digests has
    // nothing to check.
    bool bundleHasDigests = true;
    std::optional<std::string> bundleReason;

    // data_folder
    std::string home;
    bool homeExists = false;
    bool homeIsFolder = false;
    bool homeWritable = false;       // or, when it does not exist, its nearest parent
    std::optional<unsigned> homeMode;
    std::optional<unsigned> tokenMode;  // nothing when there is no token file

    // port
    enum class PortState { Free, Ours, OtherTarnwick, Foreign, Unknown };
    std::int64_t port = 0;
    PortState portState = PortState::Unknown;
    std::optional<std::string> serverVersion;
    // Whose listeners hold the port, by the kernel's word; for another user, the name the
    // doctor gives them; where the listeners were read from, or why they could not be.
    PortHolder portHolder = PortHolder::Nobody;
    std::optional<std::string> portStranger;
    std::string portOwnerSource;

    // shim: where PATH finds a `tarnwick`, if anywhere.
    std::optional<std::string> shimOnPath;
};

struct DoctorLine {
    std::string name;
    bool ok = false;
    std::string detail;
};

// The lines in their fixed order: display, renderer, sandbox, tray, notifications,
// service_manager, bundle, data_folder, port, shim.
std::vector<DoctorLine> diagnose(const DoctorFacts& facts);

// "name  ok|fix  detail" per line, for people.
std::string formatText(const std::vector<DoctorLine>& lines);
// One JSON object keyed by the names, each {"ok": bool, "detail": string}.
std::string formatJson(const std::vector<DoctorLine>& lines);
// 1 when display, bundle, data_folder or port is not fine, else 0.
int exitStatus(const std::vector<DoctorLine>& lines);

// Whether a GL renderer's name is one of Mesa's software renderers.
bool isSoftwareRenderer(const std::string& glRenderer);

}  // namespace tarnwick::doctor
