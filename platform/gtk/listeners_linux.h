#pragma once
// Who listens on a TCP port, read from the kernel: one NETLINK_SOCK_DIAG dump per address
// family, which returns only that port's listeners with their owners and, for IPv6, whether
// they take IPv4 too. Where netlink is refused (a filter, a kernel without the diag module),
// /proc/net/tcp and /proc/net/tcp6 stand in; they show the owner but not IPv6-only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace tarnwick::platform {

TcpListeners readTcpListeners(std::uint16_t port);

// The two readers on their own, for tests.
TcpListeners readTcpListenersNetlink(std::uint16_t port);
TcpListeners readTcpListenersProc(std::uint16_t port);

// The listening sockets on `port` in the text of /proc/net/tcp (or tcp6 when `ipv6`),
// appended to `out`. Answers false when the text is not laid out as that file is.
bool parseProcNetTcp(std::string_view text, bool ipv6, std::uint16_t port, std::vector<TcpListener>& out);

// Joins the kernel's sock_diag destroy groups for TCP over IPv4 and IPv6 (an ordinary user
// may) and calls `closed` through the main loop for every destroyed socket bound to `port`
// with no peer, and when the kernel dropped events for want of room. A thread of its own waits
// on the socket, so nothing runs on the main loop for the machine's other connections. Null
// when the groups cannot be joined.
// `urgent` runs on that thread before each post, with the socket that went.
std::unique_ptr<ListenerWatch> watchTcpListenerCloses(std::uint16_t port, std::function<void()> closed,
                                                      std::function<void(const ClosedListener&)> urgent = {});

// The processes of this user whose descriptors hold the socket with `inode`, found by reading
// every `<procRoot>/<pid>/fd` this user may read. A process that exits during the walk is
// passed over.
std::vector<SocketHolder> findSocketHolders(std::uint64_t inode, std::string_view procRoot = "/proc");

}  // namespace tarnwick::platform
