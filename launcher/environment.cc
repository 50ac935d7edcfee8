/*
 * Turns the process environment, the command line and what the platform reports about the bundle
 * into the settings the launcher runs on. computeRecord gathers them into one Environment, using
 * the small rule functions above it for each value that has a fallback. The result reaches the
 * rest of the program through setRecord, and record hands out a reference to that single shared
 * object. Nothing here locks, so the record has to be set before other threads read it.
 * filterArguments and chooseMode work apart from the record, the second expecting the list the
 * first returns.
 */
#include "launcher/environment.h"

#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/host.h"
#include "server/contract.h"

namespace tarnwick {

namespace {

// Built on first use, so a call to record() before setRecord sees the member defaults: port 4747
// and empty strings.
Environment& theRecord() {
    static Environment e;
    return e;
}

std::optional<std::string> nonEmpty(const EnvironmentMap& env, const std::string& name) {
    const auto it = env.find(name);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// The error_code overload does not throw: a path that cannot be examined, for lack of permission
// for instance, counts as absent.
bool entryExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::optional<std::int64_t> parseWholeInteger(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // Checking each character here rejects a second sign, spaces and trailing text: "+-5" and
    // "80a" both give nothing.
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a minus sign but no plus sign.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits passes the digit check and is turned down here.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

const Environment& record() { return theRecord(); }

// Assigns into the same object, so references obtained earlier from record() see the new values.
void setRecord(Environment e) { theRecord() = std::move(e); }

EnvironmentMap snapshotEnvironment(char** envp) {
    EnvironmentMap env;
    for (char** p = envp; p && *p; ++p) {
        const std::string_view entry(*p);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        // Splitting at the first "=" keeps later ones in the value: "A=b=c" gives "A" and "b=c".
        // emplace leaves an existing name untouched.
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

std::int64_t portFromEnvironment(const EnvironmentMap& env) {
    const auto text = nonEmpty(env, "TARNWICK_PORT");
    if (!text) return contract::defaultPort;
    const auto value = parseWholeInteger(*text);
    if (!value || *value < 1 || *value > 65535) return contract::defaultPort;
    return *value;
}

std::string logDirFromEnvironment(const EnvironmentMap& env, const std::string& defaultLogDir) {
    return nonEmpty(env, "TARNWICK_LOG_DIR").value_or(defaultLogDir);
}

std::string dataDirectoryFromEnvironment(const EnvironmentMap& env, const std::string& userHome,
                                         const std::string& currentLocation) {
    if (auto home = nonEmpty(env, std::string(contract::homeVariable))) return *home;
    const std::string legacyLocation = userHome + "/.tarnwick";
    const std::string database = "/" + std::string(contract::databaseFileName);
    // When both places hold a database, the current location wins.
    if (entryExists(legacyLocation + database) && !entryExists(currentLocation + database)) {
        return legacyLocation;
    }
    return currentLocation;
}

std::vector<std::string> filterArguments(const std::vector<std::string>& rawArgs) {
    std::vector<std::string> cliArgs;
    std::size_t argIdx = 0;
    while (argIdx < rawArgs.size()) {
        const std::string& a = rawArgs[argIdx];
        if (a.starts_with("-psn_")) {
            argIdx += 1;
        } else if (a.starts_with("-NS") || a.starts_with("-Apple")) {
            // A next argument starting with "-" is not taken as the value: "-NSx YES serve" leaves
            // "serve", while "-NSx -v" leaves "-v".
            const bool valueFollows =
                argIdx + 1 < rawArgs.size() && !rawArgs[argIdx + 1].starts_with("-");
            argIdx += valueFollows ? 2 : 1;
        } else {
            cliArgs.push_back(a);
            argIdx += 1;
        }
    }
    return cliArgs;
}

RendererChoice rendererFromEnvironment(const EnvironmentMap& env) {
    const auto it = env.find("TARNWICK_RENDERER");
    if (it == env.end()) return RendererChoice::Auto;
    // The match is exact, so "GPU" falls through to Auto.
    if (it->second == "gpu") return RendererChoice::Gpu;
    if (it->second == "cpu") return RendererChoice::Cpu;
    return RendererChoice::Auto;
}

LaunchMode chooseMode(const std::vector<std::string>& cliArgs, const EnvironmentMap& env) {
    // Expects filtered arguments; a leftover "-psn_" one would turn a desktop launch into command
    // mode.
    if (!cliArgs.empty()) return LaunchMode::Command;
    const auto it = env.find("TARNWICK_CLI");
    if (it != env.end() && it->second == "1") return LaunchMode::Command;
    return LaunchMode::Desktop;
}

std::optional<Environment> computeRecord(EnvironmentMap env, const platform::Host& host) {
    Environment e;
    // The map is moved from here on, so every later step must read e.env.
    e.env = std::move(env);
    e.userHome = host.userHome(e.env);
    const auto resources = host.resourcesPath();
    if (!resources) return std::nullopt;
    e.resources = *resources;
    const platform::BundleInfo info = host.bundleInfo();
    e.appVersion = info.shortVersion.value_or("0");
    e.port = portFromEnvironment(e.env);
    e.logDir = logDirFromEnvironment(e.env, host.defaultLogDir(e.env, e.userHome));
    e.cli = e.resources + std::string(contract::toolPathSuffix);
    e.home = dataDirectoryFromEnvironment(e.env, e.userHome, host.defaultDataDir(e.env, e.userHome));
    e.executablePath = host.executablePath().value_or("");
    e.bundleIdentifier = info.identifier.value_or("");
    e.hasUpdateKey = info.hasUpdateKey;
    e.renderer = rendererFromEnvironment(e.env);
    e.updatePublicKey = info.updatePublicKey;
    // The override only changes where to look; without the bundle's key nothing is trusted
    // from any address, so it never creates an updater.
    e.updateFeedUrl = nonEmpty(e.env, "TARNWICK_UPDATE_FEED").value_or(info.updateFeedUrl.value_or(""));
    return e;
}

}  // namespace tarnwick
