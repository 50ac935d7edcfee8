#pragma once
// The environment record: process-wide values computed once at the top of main, before the
// mode is chosen, and only read afterwards (so background threads read them without locks).

#include <cstdint>
#include <map>
#include <string>

namespace tarnwick {

struct Environment {
    std::map<std::string, std::string> env;  // snapshot of the process environment
    std::string userHome;
    std::string resources;   // Contents/Resources of the bundle, absolute and clean
    std::string appVersion;  // "0" when the bundle carries none
    std::int64_t port = 4747;
    std::string logDir;
    std::string cli;   // resources + "/bin/tarnwick"
    std::string home;  // the data directory handed to the server and the tool

    // Read from the bundle alongside the version, for the desktop side.
    std::string executablePath;  // empty when the platform reports none
    std::string bundleIdentifier;
    bool hasUpdateKey = false;
};

// The record. main fills it once; tests may set their own before exercising a subsystem.
const Environment& record();
void setRecord(Environment e);

}  // namespace tarnwick
