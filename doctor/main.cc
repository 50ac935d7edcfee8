// tarnwick-doctor [--json]: says what the desktop offers Tarnwick and what to do about what
// is missing. Exit status 1 when Tarnwick could not show its window or start its server
// here (display, bundle, data_folder or port), else 0.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "doctor/doctor.h"
#include "doctor/probes_linux.h"
#include "launcher/environment.h"
#include "platform/host.h"

// Not declared by <unistd.h> everywhere: Darwin leaves it to the program.
extern char** environ;

int main(int argc, char** argv) {
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else {
            std::fprintf(stderr, "usage: tarnwick-doctor [--json]\n");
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
    const auto lines = doctor::diagnose(doctor::gatherFacts(record()));
    const std::string out = json ? doctor::formatJson(lines) : doctor::formatText(lines);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return doctor::exitStatus(lines);
}
