#pragma once
// The doctor's look at a Linux desktop: the display's socket, a GL context without a
// window, the session bus, the packaged files, the data folder, the port and PATH. It
// changes nothing: no bus call may start a service, and the access token never leaves the
// process.

#include "doctor/doctor.h"
#include "launcher/environment.h"

namespace tarnwick::doctor {

DoctorFacts gatherFacts(const Environment& record);

// The GL renderer's name from a context that needs no window and, where Mesa allows it, no
// display server at all; nothing when none can be made.
std::optional<std::string> glRendererName();

}  // namespace tarnwick::doctor
