#pragma once
// The desktop backend: everything desktop mode needs from the platform, handed over in one
// piece. On Linux it lives in a module loaded only in desktop mode, because GTK and WebKit
// take about a hundred milliseconds just to be mapped and relocated, and command mode must
// stay far below that. The module links nothing of the core; it only carries out these
// interfaces, and the core installs what it hands back.

#include <string>

namespace tarnwick::platform {

class Loop;
class Http;
class Processes;
class Ui;  // the application object, windows, web views, menus (platform/ui.h)
class Workspace;  // panels, the file manager, default applications (platform/workspace.h)

struct DesktopBackend {
    Loop* loop = nullptr;
    Http* http = nullptr;
    Processes* processes = nullptr;
    Ui* ui = nullptr;
    Workspace* workspace = nullptr;
};

// Loads the backend and installs its loop, HTTP client and process launcher. On failure
// returns null with a reason in `error`.
DesktopBackend* loadDesktopBackend(std::string* error);

}  // namespace tarnwick::platform

// The one symbol the Linux module exports.
extern "C" tarnwick::platform::DesktopBackend* tarnwick_desktop_backend();
