// Loads the desktop backend module from the bundle and installs what it carries. Command
// mode never gets here, so it never pays for mapping GTK and WebKit.
#include <dlfcn.h>

#include <string>

#include "platform/backend.h"
#include "platform/host.h"
#include "platform/http.h"
#include "platform/loop.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "platform/workspace.h"

namespace tarnwick::platform {

namespace {

constexpr const char* kModule = "/../Frameworks/libtarnwick-gtk.so";
constexpr const char* kEntry = "tarnwick_desktop_backend";

std::string lastDlError() {
    const char* e = dlerror();
    return e ? e : "unknown error";
}

}  // namespace

DesktopBackend* loadDesktopBackend(std::string* error) {
    auto fail = [error](std::string reason) -> DesktopBackend* {
        if (error) *error = std::move(reason);
        return nullptr;
    };
    auto executable = host().executablePath();
    if (!executable) return fail("the executable's path is unknown");
    auto slash = executable->rfind('/');
    std::string folder = slash == std::string::npos ? "." : executable->substr(0, slash);
    std::string path = folder + kModule;

    // Never closed: the backend's loop and threads live until the process ends.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return fail("cannot load " + path + ": " + lastDlError());
    dlerror();
    void* entry = dlsym(module, kEntry);
    if (!entry) return fail(std::string("no ") + kEntry + " in " + path + ": " + lastDlError());

    auto* backend = reinterpret_cast<DesktopBackend* (*)()>(entry)();
    if (!backend || !backend->loop || !backend->http || !backend->processes || !backend->ui ||
        !backend->workspace) {
        return fail(path + " handed over an incomplete backend");
    }
    installLoop(backend->loop);
    installHttp(backend->http);
    installProcesses(backend->processes);
    installUi(backend->ui);
    installWorkspace(backend->workspace);
    return backend;
}

}  // namespace tarnwick::platform
