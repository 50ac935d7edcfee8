#pragma once
// What the launcher needs to know about the machine and the bundle it runs from. Command
// mode uses only this, so it must not pull in a GUI toolkit or need a display or a bus.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// Values of the bundle's information dictionary that the program reads.
struct BundleInfo {
    std::optional<std::string> shortVersion;  // "CFBundleShortVersionString", when a string
    std::optional<std::string> identifier;    // "CFBundleIdentifier", when a string
    bool hasUpdateKey = false;                // the update public-key entry is present
    std::optional<std::string> updatePublicKey;  // "TarnwickUpdatePublicKey", when a string
    std::optional<std::string> updateFeedUrl;    // "TarnwickUpdateFeedURL", when a string
};

class Host {
public:
    virtual ~Host() = default;

    // The running executable's absolute path, symbolic links resolved.
    virtual std::optional<std::string> executablePath() const = 0;
    // The bundle's resource folder, an absolute path with no "." or ".." components.
    virtual std::optional<std::string> resourcesPath() const = 0;
    virtual BundleInfo bundleInfo() const = 0;
    // The information dictionary of another bundle, given its Contents folder (the updater
    // reads the one it has just unpacked). Empty where the platform cannot read one.
    virtual BundleInfo bundleInfoAt(const std::string& contentsFolder) const { return {}; }

    // The user's home, without a trailing separator.
    virtual std::string userHome(const std::map<std::string, std::string>& env) const = 0;
    // Where the data directory and the logs go when nothing overrides them.
    virtual std::string defaultDataDir(const std::map<std::string, std::string>& env,
                                       const std::string& userHome) const = 0;
    virtual std::string defaultLogDir(const std::map<std::string, std::string>& env,
                                      const std::string& userHome) const = 0;

    // The machine's hardware identifier, or nothing when it cannot be read.
    virtual std::optional<std::string> hardwareId() const = 0;
    virtual std::string hostName() const = 0;

    // One line for the system log, written as literal text.
    virtual void systemLog(std::string_view line) const = 0;
};

Host& host();
void installHost(Host* h);

// The host of the platform this program was built for, defined by that platform's host
// library (tarnwick_host on Linux). main installs it.
Host& nativeHost();

}  // namespace tarnwick::platform
