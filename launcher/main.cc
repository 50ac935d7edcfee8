// The process entry: compute the environment record, filter the arguments, and either hand
// the process over to the packaged tool or run the desktop application.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "desktop/run.h"
#include "launcher/command_mode.h"
#include "launcher/data_folder.h"
#include "launcher/environment.h"
#include "platform/host.h"

// Not declared by <unistd.h> everywhere: Darwin leaves it to the program.
extern char** environ;

int main(int argc, char** argv) {
    using namespace tarnwick;

    EnvironmentMap env = snapshotEnvironment(environ);
    platform::installHost(&platform::nativeHost());

    auto computed = computeRecord(std::move(env), platform::host());
    if (!computed) {
        std::fputs("Tarnwick: Tarnwick.app has no resource folder. Reinstall Tarnwick.\n", stderr);
        return 70;
    }
    setRecord(std::move(*computed));

    const std::vector<std::string> rawArgs(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::vector<std::string> cliArgs = filterArguments(rawArgs);

    if (chooseMode(cliArgs, record().env) == LaunchMode::Command) runCommandMode(cliArgs);
    // Before the desktop backend is loaded, which is when GLib could first read it.
    useOwnCacheFolder();
    return runDesktop();
}
