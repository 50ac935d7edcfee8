#pragma once

namespace tarnwick {

// Desktop mode: loads the desktop backend, creates the one App and runs the event loop.
// Returns the process's exit status.
int runDesktop();

}  // namespace tarnwick
