#include "server/listener_owner.h"

#include <atomic>

namespace tarnwick {

namespace {

bool allZero(const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

bool isLoopbackOrAny(const std::uint8_t* v4) {
    return allZero(v4, 4) || (v4[0] == 127 && v4[1] == 0 && v4[2] == 0 && v4[3] == 1);
}

}  // namespace

bool reachesLoopback(const platform::TcpListener& l) {
    const std::uint8_t* a = l.address.data();
    if (!l.ipv6) return isLoopbackOrAny(a);
    // "::" takes IPv4 connections too unless the socket is IPv6-only. Where the reader cannot
    // see that flag, the listener is counted: one too many is safe, one too few is not.
    if (allZero(a, 16)) return !l.v6Only.value_or(false);
    // ::ffff:a.b.c.d is an IPv4 address seen from an IPv6 socket.
    const bool mapped = allZero(a, 10) && a[10] == 0xff && a[11] == 0xff;
    return mapped && isLoopbackOrAny(a + 12);
}

PortHolding judgeListeners(const platform::TcpListeners& listeners, std::optional<std::uint32_t> self) {
    if (!listeners.readable || !self) return {PortHolder::Unknown, std::nullopt};
    bool any = false;
    for (const auto& l : listeners.sockets) {
        if (!reachesLoopback(l)) continue;
        any = true;
        // Several listeners can share a port (SO_REUSEPORT, a wildcard beside 127.0.0.1); the
        // kernel picks one per connection, so a single stranger among them is enough.
        if (l.uid != *self) return {PortHolder::Stranger, l.uid};
    }
    return {any ? PortHolder::User : PortHolder::Nobody, std::nullopt};
}

std::optional<std::string> listenersOutsideService(
    const platform::TcpListeners& listeners,
    const std::function<std::vector<platform::SocketHolder>(std::uint64_t inode)>& holders,
    const std::function<bool(std::int64_t pid)>& inService) {
    if (!listeners.readable) return "the listeners cannot be read (" + listeners.source + ")";
    bool any = false;
    for (const auto& l : listeners.sockets) {
        if (!reachesLoopback(l)) continue;
        any = true;
        if (l.inode == 0) return "the kernel does not say which socket listens (" + listeners.source + ")";
        const auto held = holders(l.inode);
        if (held.empty()) return "no process of this user's holds the listening socket " + std::to_string(l.inode);
        bool ours = false;
        for (const auto& h : held) ours = ours || inService(h.pid);
        if (!ours) {
            const auto& h = held.front();
            return "the listening socket is held by " + (h.name.empty() ? std::string("a process") : h.name) +
                   " (pid " + std::to_string(h.pid) + "), which is not the service's";
        }
    }
    if (!any) return std::string("nothing listens on the port");
    return std::nullopt;
}

std::optional<std::string> ListenerCheck::strangerLabel() const {
    if (holder != PortHolder::Stranger) return std::nullopt;
    if (strangerName && !strangerName->empty()) return strangerName;
    if (strangerUid) return "user ID " + std::to_string(*strangerUid);
    return std::nullopt;
}

ListenerCheck ListenerChecker::check(std::int64_t port, Holders holders) {
    ListenerCheck check;
    const auto& host = platform::host();
    if (port < 1 || port > 65535) {
        check.source = "no such port";
        return check;
    }
    const auto listeners = host.tcpListeners(static_cast<std::uint16_t>(port));
    const auto self = host.userId();
    const auto holding = judgeListeners(listeners, self);
    check.holder = holding.holder;
    check.strangerUid = holding.strangerUid;
    check.source = self ? listeners.source : std::string("this user's id is unknown");
    if (holding.strangerUid) check.strangerName = host.accountName(*holding.strangerUid);
    if (check.holder == PortHolder::User && holders == Holders::Name) {
        for (const auto& l : listeners.sockets) {
            if (!reachesLoopback(l) || l.inode == 0) continue;
            for (auto& holder : host.socketHolders(l.inode)) {
                bool known = false;
                for (const auto& h : check.holders) known = known || h.pid == holder.pid;
                if (!known) check.holders.push_back(std::move(holder));
            }
        }
    }

    if (check.holder == PortHolder::Unknown && log_ == LogUnreadable::Once) {
        // Every poll asks again; one line says it, not one every three seconds.
        if (!logged_.exchange(true)) {
            host.systemLog("Tarnwick: cannot tell who listens on port " + std::to_string(port) + " (" + check.source +
                           "); the access token is not sent there");
        }
    }
    return check;
}

ListenerCheck checkListener(std::int64_t port, LogUnreadable log, Holders holders) {
    if (log == LogUnreadable::Never) return ListenerChecker(LogUnreadable::Never).check(port, holders);
    // Made on first use and never destroyed: a poll on another thread may still ask at exit.
    static auto* const program = new ListenerChecker(LogUnreadable::Once);
    return program->check(port, holders);
}

}  // namespace tarnwick
