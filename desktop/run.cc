#include "desktop/run.h"

#include <cstdio>
#include <memory>
#include <string>

#include "desktop/app.h"
#include "launcher/environment.h"
#include "platform/backend.h"
#include "platform/ui.h"

namespace tarnwick {

int runDesktop() {
    std::string error;
    if (!platform::loadDesktopBackend(&error)) {
        std::fprintf(stderr, "Tarnwick: %s\n", error.c_str());
        return 1;
    }
    // The App lives until the process ends: freeing it after the event loop would tear
    // down widgets behind the toolkit's back.
    auto* app = new std::shared_ptr<App>(App::create());
    const int status = platform::ui().run(**app, record().bundleIdentifier);
    (*app)->finishLaunchChecks();
    return status;
}

}  // namespace tarnwick
