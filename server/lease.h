#pragma once
// The lease of the access token in force. The proof shows that the listeners on the port knew
// the token at that moment; the lease is what was proven: the kernel's identity of every
// listener a connection to 127.0.0.1 reached then, with its owner. It holds exactly as long
// as those same sockets, and no others, take the port's connections. A listener closed and
// another bound in its place, even by the same program, ends it: the token was proven to the
// old one only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace tarnwick {

// One proven listener: the kernel's name for the socket and the user it belongs to.
struct LeasedListener {
    // The socket cookie where the source gives one, else its inode: both are what the kernel
    // reports, and a socket made later never has the same cookie.
    std::uint64_t key = 0;
    bool byCookie = false;
    std::uint32_t uid = 0;

    bool operator==(const LeasedListener&) const = default;
};

struct Lease {
    std::vector<LeasedListener> listeners;  // sorted, so two leases compare as sets
};

// The lease `listeners` would give: nothing unless every listener there that takes
// connections to 127.0.0.1 is `self`'s and there is at least one.
std::optional<Lease> leaseFrom(const platform::TcpListeners& listeners, std::optional<std::uint32_t> self);

enum class LeaseVerdict {
    Holds,       // the same listeners, and only they, take the port's connections
    Changed,     // one of them went, or another socket (of anyone's) took connections too
    Unreadable,  // the kernel could not be read: nothing may be sent on the old proof
};

// Whether `lease` still holds on what the kernel reports now.
LeaseVerdict judgeLease(const Lease& lease, const platform::TcpListeners& now, std::optional<std::uint32_t> self);

// The same, as the host reads the port now.
LeaseVerdict checkLease(const Lease& lease, std::int64_t port);

// Whether the socket a destroy event names is one of the lease's own: then the lease has
// ended, and no reading of the kernel is needed to know it. Only a lease of cookies can say;
// one read from /proc knows inodes, which a destroyed socket no longer has.
bool leaseNames(const Lease& lease, const platform::ClosedListener& closed);

}  // namespace tarnwick
