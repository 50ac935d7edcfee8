#include "platform/gtk/backend.h"

#include "platform/gtk/glib_loop.h"
#include "platform/gtk/posix_processes.h"
#include "platform/gtk/soup_http.h"

namespace tarnwick::platform::gtk {

// Never destroyed: reaper threads and pooled jobs may still use them while the process
// ends, and nothing is gained by tearing down a session at exit.

Loop& glibLoop() {
    static auto* loop = new GlibLoop();
    return *loop;
}

Http& soupHttp() {
    static auto* http = new SoupHttp(static_cast<GlibLoop&>(glibLoop()));
    return *http;
}

Processes& posixProcesses() {
    static auto* processes = new PosixProcesses();
    return *processes;
}

}  // namespace tarnwick::platform::gtk
