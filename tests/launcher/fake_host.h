/*
 * Answers the launcher's questions about the platform from plain public fields, so a test needs
 * neither a bundle nor a particular machine. A test changes the fields before the call it makes
 * and can read the counters afterwards.
 */
#pragma once
// A host with values set by the test, counting how often the hardware source is asked.

#include <string>

#include "platform/host.h"

namespace tarnwick::testing {

class FakeHost : public platform::Host {
public:
    // Resetting this or resources plays a host that can't find the path in question.
    std::optional<std::string> executable = "/opt/Tarnwick.app/Contents/MacOS/Tarnwick";
    std::optional<std::string> resources = "/opt/Tarnwick.app/Contents/Resources";
    platform::BundleInfo info;
    std::string home = "/home/tester";
    std::string dataDir = "/home/tester/.local/share/Tarnwick";
    std::string logDir = "/home/tester/.local/state/Tarnwick";
    // Starts without a value, like a machine that has no hardware identifier to offer.
    std::optional<std::string> hardware;
    std::string host = "example-host";
    // Mutable because the overrides that count are const.
    mutable int hardwareQueries = 0;
    mutable int hostNameQueries = 0;

    std::optional<std::string> executablePath() const override { return executable; }
    std::optional<std::string> resourcesPath() const override { return resources; }
    platform::BundleInfo bundleInfo() const override { return info; }
    std::string userHome(const std::map<std::string, std::string>&) const override { return home; }
    // Ignores the environment and home passed in, so XDG variables have no effect on this host.
    std::string defaultDataDir(const std::map<std::string, std::string>&,
                               const std::string&) const override {
        return dataDir;
    }
    std::string defaultLogDir(const std::map<std::string, std::string>&,
                              const std::string&) const override {
        return logDir;
    }
    std::optional<std::string> hardwareId() const override {
        ++hardwareQueries;
        return hardware;
    }
    std::string hostName() const override {
        ++hostNameQueries;
        return host;
    }
    // Discards the text, so tests write nothing to the system's log.
    void systemLog(std::string_view) const override {}
};

}  // namespace tarnwick::testing
