#include "server/lease.h"

#include <algorithm>

#include "server/listener_owner.h"

namespace tarnwick {

namespace {

// The listeners a connection to 127.0.0.1 can reach, in the lease's form and order.
std::vector<LeasedListener> reaching(const platform::TcpListeners& listeners) {
    std::vector<LeasedListener> out;
    for (const auto& l : listeners.sockets) {
        if (!reachesLoopback(l)) continue;
        LeasedListener leased;
        leased.byCookie = l.cookie.has_value();
        leased.key = l.cookie ? *l.cookie : l.inode;
        leased.uid = l.uid;
        out.push_back(leased);
    }
    std::sort(out.begin(), out.end(), [](const LeasedListener& a, const LeasedListener& b) {
        if (a.byCookie != b.byCookie) return a.byCookie < b.byCookie;
        if (a.key != b.key) return a.key < b.key;
        return a.uid < b.uid;
    });
    return out;
}

}  // namespace

std::optional<Lease> leaseFrom(const platform::TcpListeners& listeners, std::optional<std::uint32_t> self) {
    if (judgeListeners(listeners, self).holder != PortHolder::User) return std::nullopt;
    return Lease{reaching(listeners)};
}

LeaseVerdict judgeLease(const Lease& lease, const platform::TcpListeners& now, std::optional<std::uint32_t> self) {
    if (!now.readable || !self) return LeaseVerdict::Unreadable;
    // Set equality: a listener gone, one of another cookie or owner, or one more beside them
    // (the kernel would hand it some of the connections) all end the lease.
    return reaching(now) == lease.listeners && !lease.listeners.empty() ? LeaseVerdict::Holds : LeaseVerdict::Changed;
}

bool leaseNames(const Lease& lease, const platform::ClosedListener& closed) {
    for (const auto& l : lease.listeners) {
        if (l.byCookie && closed.cookie == l.key) return true;
    }
    return false;
}

LeaseVerdict checkLease(const Lease& lease, std::int64_t port) {
    if (port < 1 || port > 65535) return LeaseVerdict::Unreadable;
    const auto& host = platform::host();
    return judgeLease(lease, host.tcpListeners(static_cast<std::uint16_t>(port)), host.userId());
}

}  // namespace tarnwick
