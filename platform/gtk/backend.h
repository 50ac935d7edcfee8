#pragma once
// The Linux carriers of the loop, HTTP and process interfaces. Each is created on first use
// and lives until the process ends; the first call must come from the main thread, which
// then is the thread that runs GLib's default main context. No GTK is needed for any of
// them, so tests use them without a display.

#include "platform/http.h"
#include "platform/loop.h"
#include "platform/process.h"

namespace tarnwick::platform::gtk {

Loop& glibLoop();
Http& soupHttp();  // uses glibLoop()
Processes& posixProcesses();

}  // namespace tarnwick::platform::gtk
