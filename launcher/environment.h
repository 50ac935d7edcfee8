#pragma once
// The environment record: process-wide values computed once at the top of main, before the
// mode is chosen, and only read afterwards (so background threads read them without locks).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

namespace platform {
class Host;
}

using EnvironmentMap = std::map<std::string, std::string>;

// The renderer TARNWICK_RENDERER asks for: the graphics hardware, the processor, or
// whatever suits the machine (Auto).
enum class RendererChoice { Auto, Gpu, Cpu };

struct Environment {
    EnvironmentMap env;  // snapshot of the process environment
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
    RendererChoice renderer = RendererChoice::Auto;
    // The update key's text as the bundle carries it (checked only when used), and the
    // feed address: TARNWICK_UPDATE_FEED when set, else the bundle's own.
    std::optional<std::string> updatePublicKey;
    std::string updateFeedUrl;
};

// The record. main fills it once; tests may set their own before exercising a subsystem.
const Environment& record();
void setRecord(Environment e);

// ---- The rules main applies, each a pure function of its inputs ---------------------------

// NAME=value pairs of an environ-style array. An entry without "=" is ignored; of two
// entries with one name the first counts, as it does for getenv.
EnvironmentMap snapshotEnvironment(char** envp);

// TARNWICK_PORT as a whole signed base-10 number, else 4747. A number that is no TCP port
// (0, negative, above 65535) also gives 4747: the probes and the server child would only
// fail on it later, and less clearly.
std::int64_t portFromEnvironment(const EnvironmentMap& env);

// TARNWICK_LOG_DIR when set and non-empty, else `defaultLogDir`.
std::string logDirFromEnvironment(const EnvironmentMap& env, const std::string& defaultLogDir);

// TARNWICK_HOME when set and non-empty. Otherwise `currentLocation`, unless a database
// exists under userHome + "/.tarnwick" and none under `currentLocation`: an installation
// that predates the current location keeps its data where it is.
std::string dataDirectoryFromEnvironment(const EnvironmentMap& env, const std::string& userHome,
                                         const std::string& currentLocation);

// The arguments without the ones the platform adds on a desktop launch ("-psn_...", and
// "-NS..." or "-Apple..." with the value that follows them).
std::vector<std::string> filterArguments(const std::vector<std::string>& rawArgs);

// TARNWICK_RENDERER: "gpu", "cpu" or "auto"; unset or anything else is Auto.
RendererChoice rendererFromEnvironment(const EnvironmentMap& env);

enum class LaunchMode { Command, Desktop };

// Command mode when arguments are left for the tool or TARNWICK_CLI is exactly "1".
LaunchMode chooseMode(const std::vector<std::string>& cliArgs, const EnvironmentMap& env);

// The whole record from the environment snapshot and the platform. Nothing when the bundle
// has no resource folder, which the program cannot run without.
std::optional<Environment> computeRecord(EnvironmentMap env, const platform::Host& host);

}  // namespace tarnwick
