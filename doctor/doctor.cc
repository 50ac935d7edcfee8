/*
 * Turns facts that were gathered beforehand into a readable diagnosis. Each check takes only the
 * DoctorFacts and returns one named line: a verdict and a detail that, on failure, also says what
 * to do. A check tests the most basic condition first and returns at the first failure, so the
 * advice fits the problem to solve first. diagnose puts the lines in a fixed order, formatText and
 * formatJson print them, and exitStatus picks out by name the ones that decide the process's
 * status.
 */
#include "doctor/doctor.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "launcher/renderer.h"
#include "launcher/sandbox.h"

namespace tarnwick::doctor {

namespace {

// The mask drops the file-type bits of a stat mode and keeps the permission, set-id and sticky
// bits: 0100644 becomes "0644". What remains has at most four octal digits, so the buffer cannot
// overflow.
std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// Shared by the tray, notification and service manager checks, which all depend on the session bus
// and test for it before anything else.
std::string noBus(const char* what) {
    return std::string("no session bus for ") + what + "; start Tarnwick from a desktop session, which provides one";
}

DoctorLine display(const DoctorFacts& f) {
    if (f.display == DisplayKind::None) {
        return {"display", false,
                "no display: neither WAYLAND_DISPLAY nor DISPLAY is set; run Tarnwick from a desktop "
                "session (commands such as `tarnwick status` work without one)"};
    }
    // None has returned above, and whatever is not Wayland is worded as X11 from here on, both in
    // the name and in the variable the advice mentions.
    const bool wayland = f.display == DisplayKind::Wayland;
    const std::string what = std::string(wayland ? "Wayland display " : "X11 display ") + f.displayName;
    if (!f.displayReachable) {
        return {"display", false,
                what + " does not answer; start Tarnwick from a running desktop session, or set " +
                    (wayland ? "WAYLAND_DISPLAY" : "DISPLAY") + " to a display that runs"};
    }
    return {"display", true, what};
}

DoctorLine renderer(const DoctorFacts& f) {
    const auto policy = accelerationPolicy(f.choice, f.softwareForced, {.usableRenderNode = f.renderNode});
    // Also false when there is no GL context at all, so the verdict below has to test for a
    // missing renderer separately.
    const bool software = f.glRenderer && isSoftwareRenderer(*f.glRenderer);
    std::string detail = f.glRenderer ? "GL renderer " + *f.glRenderer + (software ? " (software)" : " (hardware)")
                                      : std::string("no GL context could be made");
    detail += f.renderNode ? "; a usable render node" : "; no usable render node";
    // The overrides are listed because they can explain a policy that the renderer and render node
    // alone would not.
    if (f.softwareForced) detail += "; LIBGL_ALWAYS_SOFTWARE is set";
    if (f.choice == RendererChoice::Gpu) detail += "; TARNWICK_RENDERER=gpu";
    if (f.choice == RendererChoice::Cpu) detail += "; TARNWICK_RENDERER=cpu";
    detail += "; hardware acceleration: " + std::string(policyName(policy));
    // Only an override can send WebKit to GL that is missing or drawn by the processor.
    if (policy == platform::AccelerationPolicy::EngineDefault && (!f.glRenderer || software)) {
        return {"renderer", false, detail + "; set TARNWICK_RENDERER=cpu, or leave it unset to let Tarnwick choose"};
    }
    return {"renderer", true, detail};
}

// The three tests build on each other: without a bus no watcher can be found, and without a
// watcher no host can be registered. A watcher alone is not enough, as it keeps the list of items
// but a host draws them.
DoctorLine tray(const DoctorFacts& f) {
    if (!f.sessionBus) return {"tray", false, noBus("the tray icon")};
    if (!f.trayWatcher) {
        return {"tray", false,
                "no StatusNotifierWatcher on the session bus, so the tray icon will not show; on GNOME "
                "install and enable the AppIndicator extension (gnome-shell-extension-appindicator)"};
    }
    if (!f.trayHost) {
        return {"tray", false,
                "a StatusNotifierWatcher runs but no host is registered to show items; add a tray or "
                "status-notifier panel to the desktop"};
    }
    return {"tray", true, "a StatusNotifierWatcher with a host registered"};
}

DoctorLine notifications(const DoctorFacts& f) {
    if (!f.sessionBus) return {"notifications", false, noBus("notifications")};
    if (!f.notificationServer) {
        return {"notifications", false,
                "no notification server on the session bus; start the desktop's own, or one such as dunst"};
    }
    // Missing actions fail the check further down, because the buttons would be lost; missing
    // body-markup is only reported.
    std::string detail = "server " + *f.notificationServer + (f.notificationActions ? ", with actions" : ", without actions") +
                         (f.notificationBodyMarkup ? ", with body-markup" : ", without body-markup");
    if (!f.notificationActions) {
        return {"notifications", false,
                detail + "; notifications will have no buttons: use a notification server that offers actions"};
    }
    return {"notifications", true, detail};
}

DoctorLine serviceManager(const DoctorFacts& f) {
    if (!f.sessionBus) return {"service_manager", false, noBus("the background service")};
    if (!f.userManager) {
        return {"service_manager", false,
                "no systemd user manager on the session bus, so the background service cannot be turned "
                "on; log in to a session that systemd manages"};
    }
    // A unit that is not installed still passes, since the line asks whether the user manager is
    // there and the unit is not blocked. Only the two masked states fail; any other state is
    // simply shown in the detail.
    const std::string state = f.unitState.value_or("not installed");
    const std::string detail = "systemd user manager; " + f.unitName + ": " + state;
    if (state == "masked" || state == "masked-runtime") {
        return {"service_manager", false, detail + "; unmask it with `systemctl --user unmask " + f.unitName + "`"};
    }
    return {"service_manager", true, detail};
}

DoctorLine bundle(const DoctorFacts& f) {
    // A reason means the check of the bundle failed, so it is tested before the case without
    // digests, which passes because there is nothing to compare.
    if (f.bundleReason) {
        return {"bundle", false,
                "Tarnwick.app is damaged or has been modified (" + *f.bundleReason + "); reinstall Tarnwick"};
    }
    if (!f.bundleHasDigests) return {"bundle", true, "built without digests, so nothing is checked"};
    return {"bundle", true, "the packaged files match the digests built into Tarnwick"};
}

DoctorLine dataFolder(const DoctorFacts& f) {
    const std::string token = f.home + "/token";
    // A missing folder is normal before the first start. Here homeWritable tells whether the
    // folder could be created, while for an existing folder it tells whether it can be written to.
    if (!f.homeExists) {
        if (!f.homeWritable) {
            return {"data_folder", false,
                    f.home + " does not exist and cannot be created; set TARNWICK_HOME to a folder you can write"};
        }
        return {"data_folder", true, f.home + " does not exist yet; Tarnwick creates it at its first start"};
    }
    if (!f.homeIsFolder) {
        return {"data_folder", false, f.home + " is not a folder; move it away or set TARNWICK_HOME to another folder"};
    }
    std::string detail = f.home + (f.homeWritable ? ", writable" : ", not writable");
    // Both modes go into the detail before any verdict, so a failure line shows them even when its
    // advice concerns only one of them. A mode that is absent is skipped in the tests below.
    if (f.homeMode) detail += ", mode " + octal(*f.homeMode);
    detail += f.tokenMode ? ", token mode " + octal(*f.tokenMode) : std::string(", no token yet");
    if (!f.homeWritable) return {"data_folder", false, detail + "; make it writable for you, or set TARNWICK_HOME to a folder you can write"};
    // 022 is the write bit for group and others: 0755 passes, while 0775 leaves 020 and fails.
    // Others may read or list the folder without failing this test.
    if (f.homeMode && (*f.homeMode & 022)) {
        return {"data_folder", false, detail + "; others can change it: run `chmod go-w " + f.home + "`"};
    }
    // Stricter than the folder's test, as the token is a secret: any bit for group or others
    // fails. 0600 passes, 0640 leaves 040 and fails.
    if (f.tokenMode && (*f.tokenMode & 077)) {
        return {"data_folder", false, detail + "; others can read the access token: run `chmod 600 " + token + "`"};
    }
    return {"data_folder", true, detail};
}

DoctorLine port(const DoctorFacts& f) {
    const std::string p = std::to_string(f.port);
    // Tarnwick hands the token only to a listener the kernel says is the user's own, so an
    // owner that cannot be read or is someone else decides the line whatever answered.
    if (f.portHolder == PortHolder::Unknown) {
        return {"port", false,
                "who listens on port " + p + " cannot be read (" + f.portOwnerSource +
                    "), so Tarnwick hands its access token to no server there; allow reading /proc/net/tcp"};
    }
    if (f.portHolder == PortHolder::Stranger) {
        const std::string who = f.portStranger.value_or("unknown");
        // Added so the reader is not misled by a correct proof: another user's program can present
        // it too, so it does not change the verdict.
        const std::string proof = f.portState == DoctorFacts::PortState::Ours
                                      ? ", and answers with this data folder's instance proof (anyone on this "
                                        "computer can read it while the server runs)"
                                      : "";
        return {"port", false,
                "the program on port " + p + " belongs to another user of this computer, " + who + proof +
                    "; Tarnwick won't send it its access token: ask " + who +
                    " to quit it, or set TARNWICK_PORT to another port"};
    }
    // Unknown and Stranger have returned above, so the listener is the user's own or no holder was
    // named; in the latter case the text says nothing about an owner.
    const std::string owner = f.portHolder == PortHolder::User ? ", run by you" : "";
    // Only a free port and the server of this data folder pass. There is no default case, so a
    // compiler that warns about unhandled enumerators can point here when a state is added.
    switch (f.portState) {
    case DoctorFacts::PortState::Free:
        return {"port", true, "port " + p + " is free; Tarnwick starts its server there"};
    case DoctorFacts::PortState::Ours:
        return {"port", true,
                "Tarnwick's own server answers on port " + p + ", version " + f.serverVersion.value_or("unknown") +
                    owner};
    case DoctorFacts::PortState::OtherTarnwick:
        return {"port", false,
                "a Tarnwick server of another data folder answers on port " + p + ", version " +
                    f.serverVersion.value_or("unknown") + owner + "; quit it, or set TARNWICK_PORT to another port"};
    case DoctorFacts::PortState::Foreign:
        return {"port", false,
                "something else is listening on port " + p + owner +
                    "; quit it, or set TARNWICK_PORT to a free port"};
    // Leaves the switch for the failure line after it, which also catches a value outside the
    // enumerators.
    case DoctorFacts::PortState::Unknown: break;
    }
    return {"port", false, "port " + p + " could not be probed; check that loopback networking works"};
}

DoctorLine sandbox(const DoctorFacts& f) {
    // The choice says whether the page process is confined and, if not, why; its reason is used
    // only in the unconfined lines.
    const SandboxChoice choice = sandboxChoice(f.sandboxTurnedOff, f.sandboxProbe);
    if (choice.confined) {
        // An X server lets any of its clients read and send keys to every window; the page
        // process reaches the display as every toolkit program does.
        if (f.display == DisplayKind::X11) {
            // Still a pass: the sandbox works, and the shared display is a limit of X11 that the
            // line only mentions.
            return {"sandbox", true, "confined; shares the X display; a Wayland session keeps it apart"};
        }
        return {"sandbox", true, "the page process runs in WebKit's sandbox"};
    }
    // An unconfined process has two remedies: undo the setting when the user turned the sandbox
    // off, otherwise install or allow what it needs.
    if (f.sandboxTurnedOff) {
        return {"sandbox", false,
                "the page process runs unconfined: " + choice.reason + "; unset it unless you mean to"};
    }
    return {"sandbox", false,
            "the page process runs unconfined: " + choice.reason +
                "; install bubblewrap and xdg-dbus-proxy, or allow unprivileged user namespaces"};
}

// A missing command is reported as a failure but does not affect exitStatus, since the desktop
// does not depend on it.
DoctorLine shim(const DoctorFacts& f) {
    if (f.shimOnPath) return {"shim", true, "tarnwick on PATH: " + *f.shimOnPath};
    return {"shim", false,
            "no tarnwick on PATH; add " + f.home + "/bin to PATH (Tarnwick writes its shim there at every "
            "desktop start), or install the package"};
}

}  // namespace

// This order is the order of the output in both formats. A new check has to be added here to
// appear, and in exitStatus if its failure should count.
std::vector<DoctorLine> diagnose(const DoctorFacts& facts) {
    return {display(facts), renderer(facts),   sandbox(facts), tray(facts), notifications(facts),
            serviceManager(facts), bundle(facts), dataFolder(facts), port(facts), shim(facts)};
}

// The head is padded to 21 characters, 16 for the name, 3 for the verdict and two spaces, so the
// details line up; the longest name, service_manager, has 15. The detail is appended outside the
// fixed buffer because its length has no bound.
std::string formatText(const std::vector<DoctorLine>& lines) {
    std::string out;
    for (const auto& line : lines) {
        char head[40];
        std::snprintf(head, sizeof head, "%-16s %-3s ", line.name.c_str(), line.ok ? "ok" : "no");
        out += head;
        out += line.detail;
        out += '\n';
    }
    return out;
}

// Names become keys, so they must be unique: a repeated one would replace the earlier entry. The
// ordered type keeps the order of the lines, where the plain json type would sort the keys.
std::string formatJson(const std::vector<DoctorLine>& lines) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& line : lines) object[line.name] = {{"ok", line.ok}, {"detail", line.detail}};
    // A folder name need not be UTF-8; its stray bytes become U+FFFD rather than ending the run.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Returns 1 if one of the four named lines failed, otherwise 0, also for an empty list. The other
// lines can say no without changing the status. The names are matched as text, so renaming a line
// in its check without changing it here would silently stop it from counting.
int exitStatus(const std::vector<DoctorLine>& lines) {
    for (const auto& line : lines) {
        const bool counts = line.name == "display" || line.name == "bundle" || line.name == "data_folder" ||
                            line.name == "port";
        if (counts && !line.ok) return 1;
    }
    return 0;
}

// Looks for a known name anywhere in the string, because drivers add details around it: "llvmpipe
// (LLVM, 256 bits)" matches. The search is case-sensitive, so "SWR" does not cover "swrast" and
// both are listed. A name that matches nothing, even an empty one, counts as hardware.
bool isSoftwareRenderer(const std::string& glRenderer) {
    for (const char* name : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer", "SWR"}) {
        if (glRenderer.find(name) != std::string::npos) return true;
    }
    return false;
}

}  // namespace tarnwick::doctor
