#pragma once
// What a test's host says about the server's port: by default one listener of the test's own
// user on 127.0.0.1, as a server of ours would have. Tests replace `listeners` to stage
// another user's program, an empty port or a kernel that cannot be read.
//
//   host.listeners = listenersOf({onLoopback(strangerUid)});

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/host.h"

namespace tarnwick::test {

inline constexpr std::uint32_t ownUid = 1000;
inline constexpr std::uint32_t strangerUid = 1001;

inline platform::TcpListener onLoopback(std::uint32_t uid) {
    platform::TcpListener l;
    l.address = {127, 0, 0, 1};
    l.uid = uid;
    l.inode = 41221;
    return l;
}

// A listener on 127.0.0.1 as the netlink source reports it, with its socket cookie.
inline platform::TcpListener leased(std::uint32_t uid, std::uint64_t cookie) {
    auto l = onLoopback(uid);
    l.cookie = cookie;
    l.inode = cookie + 1000;
    return l;
}

inline platform::TcpListeners listenersOf(std::vector<platform::TcpListener> sockets) {
    return {true, "test", std::move(sockets)};
}

inline platform::TcpListeners unreadableListeners() { return {false, "netlink: refused; /proc/net/tcp: refused", {}}; }

class PortHost : public platform::Host {
public:
    platform::TcpListeners listeners = listenersOf({onLoopback(ownUid)});
    std::optional<std::uint32_t> uid = ownUid;
    std::map<std::uint32_t, std::string> accounts{{strangerUid, "mallory"}};
    mutable int listenerReads = 0;
    // Whether anything listens now; unset, `listeners` always holds. A port where nothing
    // answers is empty for the kernel too.
    std::function<bool()> open;
    // What /proc says holds each socket: by default one process holds the default listener's.
    std::map<std::uint64_t, std::vector<platform::SocketHolder>> holders{{41221, {{4242, "ruby"}}}};
    // How often /proc was asked, which reads every process's descriptors on a real host.
    mutable int holderLookups = 0;

    platform::TcpListeners tcpListeners(std::uint16_t) const override {
        ++listenerReads;
        if (open && !open()) return listenersOf({});
        return listeners;
    }
    std::vector<platform::SocketHolder> socketHolders(std::uint64_t inode) const override {
        ++holderLookups;
        const auto it = holders.find(inode);
        return it == holders.end() ? std::vector<platform::SocketHolder>{} : it->second;
    }
    std::optional<std::uint32_t> userId() const override { return uid; }
    std::optional<std::string> accountName(std::uint32_t id) const override {
        const auto it = accounts.find(id);
        if (it == accounts.end()) return std::nullopt;
        return it->second;
    }
};

// A whole host for tests that need nothing else of it.
class QuietPortHost final : public PortHost {
public:
    std::optional<std::string> executablePath() const override { return std::nullopt; }
    std::optional<std::string> resourcesPath() const override { return std::nullopt; }
    platform::BundleInfo bundleInfo() const override { return {}; }
    std::string userHome(const std::map<std::string, std::string>&) const override { return "/home/test"; }
    std::string defaultDataDir(const std::map<std::string, std::string>&, const std::string&) const override {
        return {};
    }
    std::string defaultLogDir(const std::map<std::string, std::string>&, const std::string&) const override {
        return {};
    }
    std::optional<std::string> hardwareId() const override { return std::nullopt; }
    std::string hostName() const override { return "test-host"; }
    void systemLog(std::string_view line) const override { logged.emplace_back(line); }
    // Every system-log line, in order.
    mutable std::vector<std::string> logged;
};

}  // namespace tarnwick::test
