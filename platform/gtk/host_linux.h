#pragma once
// The Linux host: the bundle found from /proc/self/exe, the information dictionary read
// with libplist, XDG locations, /etc/machine-id, syslog, and the kernel's word on who
// listens on a port. No GUI toolkit and no GLib, so command mode starts fast and works
// over ssh without a display or a bus.

#include <optional>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace tarnwick::platform {

class LinuxHost final : public Host {
public:
    LinuxHost() = default;
    // A host for a given executable path, as if /proc/self/exe named it.
    explicit LinuxHost(std::string executable) : executableOverride_(std::move(executable)) {}

    std::optional<std::string> executablePath() const override;
    std::optional<std::string> resourcesPath() const override;
    BundleInfo bundleInfo() const override;
    BundleInfo bundleInfoAt(const std::string& contentsFolder) const override;
    std::string userHome(const std::map<std::string, std::string>& env) const override;
    std::string defaultDataDir(const std::map<std::string, std::string>& env,
                               const std::string& userHome) const override;
    std::string defaultLogDir(const std::map<std::string, std::string>& env,
                              const std::string& userHome) const override;
    std::optional<std::string> hardwareId() const override;
    std::string hostName() const override;
    void systemLog(std::string_view line) const override;
    TcpListeners tcpListeners(std::uint16_t port) const override;
    std::optional<std::uint32_t> userId() const override;
    std::optional<std::string> accountName(std::uint32_t uid) const override;
    std::vector<SocketHolder> socketHolders(std::uint64_t inode) const override;
    std::unique_ptr<ListenerWatch> watchListenerCloses(
        std::uint16_t port, std::function<void()> closed,
        std::function<void(const ClosedListener&)> urgent) const override;

private:
    std::optional<std::string> executableOverride_;
};

// The values the program reads from an Info.plist's bytes (XML or binary).
BundleInfo bundleInfoFromPlist(std::string_view bytes);

// An XDG base directory: the variable when it holds an absolute path, else userHome +
// `fallback`; without a trailing separator.
std::string xdgBaseDir(const std::map<std::string, std::string>& env, const std::string& variable,
                       const std::string& userHome, std::string_view fallback);

// The contents of a machine-id file, trimmed; nothing when that leaves it empty.
std::optional<std::string> machineIdFromFile(std::string_view contents);

}  // namespace tarnwick::platform
