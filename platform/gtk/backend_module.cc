// The desktop backend module's one entry point. Everything else in the module is hidden, so
// the executable and the module cannot bind to each other's symbols by accident.
#include "platform/backend.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/gtk_ui.h"
#include "platform/gtk/gtk_workspace.h"

extern "C" __attribute__((visibility("default"))) tarnwick::platform::DesktopBackend*
tarnwick_desktop_backend() {
    using namespace tarnwick::platform;
    // Built on the first call, which comes from the main thread; kept until the process
    // ends, since the loop, the HTTP client and the reapers may be used while it does.
    static DesktopBackend* backend = [] {
        auto* b = new DesktopBackend();
        b->loop = &gtk::glibLoop();
        b->http = &gtk::soupHttp();
        b->processes = &gtk::posixProcesses();
        b->ui = new gtk::UiGtk();
        b->workspace = new gtk::WorkspaceGtk();
        return b;
    }();
    return backend;
}
