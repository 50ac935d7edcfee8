// The process-wide platform services. The backend installs them at start-up; tests install
// fakes. Kept apart from the interfaces so each header stays a pure declaration.
#include <cassert>
#include <utility>

#include "platform/host.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "platform/workspace.h"

namespace tarnwick::platform {

namespace {
Host* installedHost = nullptr;
Http* installedHttp = nullptr;
Processes* installedProcesses = nullptr;
Ui* installedUi = nullptr;
Workspace* installedWorkspace = nullptr;
}  // namespace

Host& host() {
    assert(installedHost && "no host installed");
    return *installedHost;
}
Host* installHost(Host* h) { return std::exchange(installedHost, h); }

Http& http() {
    assert(installedHttp && "no HTTP client installed");
    return *installedHttp;
}
Http* installHttp(Http* h) { return std::exchange(installedHttp, h); }

Processes& processes() {
    assert(installedProcesses && "no process launcher installed");
    return *installedProcesses;
}
Processes* installProcesses(Processes* p) { return std::exchange(installedProcesses, p); }

Ui& ui() {
    assert(installedUi && "no user interface installed");
    return *installedUi;
}
void installUi(Ui* u) { installedUi = u; }

Workspace& workspace() {
    assert(installedWorkspace && "no workspace installed");
    return *installedWorkspace;
}
Workspace* installWorkspace(Workspace* w) { return std::exchange(installedWorkspace, w); }

}  // namespace tarnwick::platform
