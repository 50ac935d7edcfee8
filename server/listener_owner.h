#pragma once
// Who holds the server's port. The instance proof shows that a listener knows the token, but
// anyone on the machine can read that proof while the server runs and answer with it later;
// only the kernel can say whose program listens. Every load or request that carries the token
// asks here first, right before it goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace tarnwick {

enum class PortHolder {
    User,      // every listener a connection to 127.0.0.1 can reach belongs to this user
    Stranger,  // at least one of them belongs to another user
    Nobody,    // nothing listens there (a restore or a switch leaves the port empty)
    Unknown,   // the listeners could not be read, or this user's id is unknown
};

struct PortHolding {
    PortHolder holder = PortHolder::Unknown;
    // The first listener's owner that is not this user, for a stranger.
    std::optional<std::uint32_t> strangerUid;
};

// Whether `listener` receives connections made to 127.0.0.1 on its port: bound to 127.0.0.1
// or 0.0.0.0, to "::" while it also takes IPv4 (or nobody says it does not), or to the
// IPv4-mapped forms of those two.
bool reachesLoopback(const platform::TcpListener& listener);

// The decision on what the kernel said. Listeners that a connection to 127.0.0.1 cannot
// reach (on ::1, on another address) are left out; of the others every one must be `self`'s.
PortHolding judgeListeners(const platform::TcpListeners& listeners, std::optional<std::uint32_t> self);

// Whether what listens where a connection to 127.0.0.1 goes belongs to one service: every
// such listener is held by a process of this user's that `inService` counts as the
// service's (`holders` names the processes holding a socket, by its inode). Nothing when
// so, otherwise why not, for the log.
std::optional<std::string> listenersOutsideService(
    const platform::TcpListeners& listeners,
    const std::function<std::vector<platform::SocketHolder>(std::uint64_t inode)>& holders,
    const std::function<bool(std::int64_t pid)>& inService);

// The holding of `port` as the host reads it now, with the stranger's account name when the
// system knows it.
struct ListenerCheck {
    PortHolder holder = PortHolder::Unknown;
    std::optional<std::uint32_t> strangerUid;
    std::optional<std::string> strangerName;
    // Where the listeners were read from, or why they could not be.
    std::string source;
    // For a listener of this user's own, when asked for (`Holders::Name`): the processes
    // that hold it, each once (none where they could not be found).
    std::vector<platform::SocketHolder> holders;

    bool ours() const { return holder == PortHolder::User; }
    // The name the port-in-use page gives the other user: the account name, or its number.
    std::optional<std::string> strangerLabel() const;
};
// Tarnwick logs a port it cannot read once per process; the doctor only reports it.
enum class LogUnreadable { Once, Never };
// Whether a check names the processes that hold a listener of the user's own. Finding them
// reads every process's descriptors, tens of milliseconds on a busy desktop, so only the
// page that names them asks; the checks before each token handover and each poll do not.
enum class Holders { Skip, Name };

// Reads who holds a port, and says once in the system log when it cannot tell: every poll
// asks again, and one line is enough. The program keeps one for its whole run; a test
// makes its own, so it starts with nothing logged yet.
class ListenerChecker {
public:
    explicit ListenerChecker(LogUnreadable log = LogUnreadable::Once) : log_(log) {}
    ListenerChecker(const ListenerChecker&) = delete;
    ListenerChecker& operator=(const ListenerChecker&) = delete;

    // Safe from any thread.
    ListenerCheck check(std::int64_t port, Holders holders = Holders::Skip);

private:
    const LogUnreadable log_;
    std::atomic<bool> logged_{false};
};

// The program's checker for `Once`; a fresh one that logs nothing for `Never`.
ListenerCheck checkListener(std::int64_t port, LogUnreadable log = LogUnreadable::Once,
                            Holders holders = Holders::Skip);

}  // namespace tarnwick
