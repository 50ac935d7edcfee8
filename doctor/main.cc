// tarnwick-doctor [--json]: says what the desktop offers Tarnwick and what to do about what
// is missing. Exit status 1 when Tarnwick could not show its window or start its server
// here (display, bundle, data_folder or port), else 0. --help and --version answer on
// standard output with 0; an option it does not know is a usage error (2).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "doctor/doctor.h"
#include "doctor/probes_linux.h"
#include "launcher/environment.h"
#include "platform/host.h"

// Not declared by <unistd.h> everywhere: Darwin leaves it to the program.
extern char** environ;

namespace {

constexpr const char* usage =
    "Usage: tarnwick-doctor [--json]\n"
    "       tarnwick-doctor --help | --version\n"
    "\n"
    "Says what this desktop offers Tarnwick (display, renderer, tray, notifications,\n"
    "service manager) and whether its bundle, data folder, port and command are sound,\n"
    "one line each with what to do when one is not. Changes nothing.\n"
    "\n"
    "  --json     one JSON object keyed by the lines' names\n"
    "  --help     this text\n"
    "  --version  the version of this Tarnwick\n";

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--version") {
            version = true;
        } else {
            std::fprintf(stderr, "tarnwick-doctor: unknown option \"%s\"\n%s", a.c_str(), usage);
            return 2;
        }
    }
    using namespace tarnwick;
    platform::installHost(&platform::nativeHost());
    auto computed = computeRecord(snapshotEnvironment(environ), platform::host());
    if (!computed) {
        std::fprintf(stderr, "tarnwick-doctor: the bundle has no Contents/Resources folder; reinstall Tarnwick\n");
        return 1;
    }
    setRecord(std::move(*computed));
    if (version) {
        std::printf("tarnwick-doctor %s\n", record().appVersion.c_str());
        return 0;
    }
    const auto lines = doctor::diagnose(doctor::gatherFacts(record()));
    const std::string out = json ? doctor::formatJson(lines) : doctor::formatText(lines);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return doctor::exitStatus(lines);
}
