// Stands in until the desktop application is built: desktop mode says so and stops.
#include <cstdio>

#include "desktop/run.h"

namespace tarnwick {

int runDesktop() {
    std::fputs("Tarnwick: the desktop window is not built yet; run with a command, e.g. help\n", stderr);
    return 1;
}

}  // namespace tarnwick
