#pragma once
// What the launcher needs to know about the machine and the bundle it runs from. Command
// mode uses only this, so it must not pull in a GUI toolkit or need a display or a bus.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// Values of the bundle's information dictionary that the program reads.
struct BundleInfo {
    std::optional<std::string> shortVersion;  // "CFBundleShortVersionString", when a string
    std::optional<std::string> identifier;    // "CFBundleIdentifier", when a string
    bool hasUpdateKey = false;                // the update public-key entry is present
    std::optional<std::string> updatePublicKey;  // "TarnwickUpdatePublicKey", when a string
    std::optional<std::string> updateFeedUrl;    // "TarnwickUpdateFeedURL", when a string
};

// One TCP socket listening on the port asked about, as the kernel reports it.
struct TcpListener {
    bool ipv6 = false;
    // The bound address in network byte order: the first 4 bytes for IPv4, all 16 for IPv6.
    std::array<std::uint8_t, 16> address{};
    // Whether an IPv6 socket refuses IPv4 connections; nothing where the source does not say.
    std::optional<bool> v6Only;
    std::uint32_t uid = 0;
    // The socket's inode: the name its holders' descriptors link to ("socket:[N]"). Zero
    // where the source does not say.
    std::uint64_t inode = 0;
    // The kernel's cookie for the socket, unique while the machine runs and never reused, so
    // a listener closed and another bound in its place tell apart even with the same inode
    // number. Only the netlink source gives it.
    std::optional<std::uint64_t> cookie;
};

// A process that holds a socket, as far as this user may see.
struct SocketHolder {
    std::int64_t pid = 0;
    // The process's short name, as the kernel keeps it (at most 15 bytes on Linux).
    std::string name;
};

// A listener's socket as the kernel names it when it is destroyed: by its cookie alone, as it
// has left its file (and so its inode) by then. Nothing where events were lost.
struct ClosedListener {
    std::optional<std::uint64_t> cookie;
};

// Every listener on one TCP port, or why they could not be read.
struct TcpListeners {
    bool readable = false;
    // Where they were read from ("netlink", "/proc/net/tcp"), or why nothing could be.
    std::string source;
    std::vector<TcpListener> sockets;
};

// Watches one port for listening sockets that go away; the watch ends when this is destroyed.
class ListenerWatch {
public:
    virtual ~ListenerWatch() = default;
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

    // The sockets listening on TCP `port` of this machine, with the users who own them.
    // Unreadable where the platform cannot tell.
    virtual TcpListeners tcpListeners(std::uint16_t port) const {
        return {false, "this platform cannot tell who listens on a port", {}};
    }
    // The user this program runs as, in the numbering the listeners' owners use.
    virtual std::optional<std::uint32_t> userId() const { return std::nullopt; }
    // The account name of a user, when the system knows one.
    virtual std::optional<std::string> accountName(std::uint32_t uid) const { return std::nullopt; }
    // The processes of this user that hold the socket with `inode` (a listener's), in process
    // order. Other users' processes cannot be looked into, so a stranger's socket has none;
    // neither has one whose holders have all gone.
    virtual std::vector<SocketHolder> socketHolders(std::uint64_t inode) const { return {}; }
    // Calls `closed` on the main loop soon after a socket bound to TCP `port` without a peer
    // (a listener) is destroyed anywhere on this machine, or when such an event may have been
    // lost. Calls that pile up before the loop runs the first one are run once. `urgent`, when
    // given, runs first on the watch's own thread with the socket that went, for what cannot
    // wait for a busy main loop; it must be safe there. Null where the platform sends no such
    // events; the caller then has only its own checks.
    virtual std::unique_ptr<ListenerWatch> watchListenerCloses(
        std::uint16_t port, std::function<void()> closed,
        std::function<void(const ClosedListener&)> urgent = {}) const {
        return nullptr;
    }
};

Host& host();
Host* installHost(Host* h);  // hands back the host installed before

// The host of the platform this program was built for, defined by that platform's host
// library (tarnwick_host on Linux). main installs it.
Host& nativeHost();

}  // namespace tarnwick::platform
