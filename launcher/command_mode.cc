#include "launcher/command_mode.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/bundle_integrity.h"
#include "launcher/data_folder.h"
#include "launcher/environment.h"
#include "launcher/machine_id.h"
#include "server/contract.h"

namespace tarnwick {

namespace {

// One write per message, so the line is never interleaved with another process's output.
void reportLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void runCommandMode(const std::vector<std::string>& cliArgs) {
    const Environment& e = record();
    ::unsetenv("TARNWICK_CLI");

    if (const auto reason = verifyBundleIntegrity()) {
        reportLine("Tarnwick.app is damaged or has been modified (" + *reason +
                   "). Reinstall Tarnwick.\n");
        std::exit(damagedBundleStatus);
    }
    // The tool would keep its database and the server its token in another account's
    // folder: refused like a damaged bundle, before anything is started or written.
    if (const auto& refused = dataFolderRefusal()) {
        reportLine("Tarnwick: " + refusalSentence(*refused) + "\n");
        std::exit(damagedBundleStatus);
    }

    // The names are literals, so their views end in a NUL.
    ::setenv(contract::desktopVariable.data(), "1", 1);
    ::setenv(contract::machineIdVariable.data(), machineId().c_str(), 1);
    ::setenv(contract::homeVariable.data(), e.home.c_str(), 1);

    // The copies are never freed: the process image is replaced or the process exits.
    std::vector<char*> argv;
    argv.reserve(cliArgs.size() + 2);
    argv.push_back(::strdup(e.cli.c_str()));
    for (const auto& a : cliArgs) argv.push_back(::strdup(a.c_str()));
    argv.push_back(nullptr);

    ::execv(e.cli.c_str(), argv.data());

    const int error = errno;
    reportLine("Tarnwick: couldn't exec " + e.cli + ": " + std::strerror(error) + "\n");
    std::exit(1);
}

}  // namespace tarnwick
