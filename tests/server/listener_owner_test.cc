// Who holds the server's port: the decision on a set of listeners, and the Linux readers
// against the real kernel, with a listener of a second account made for the test.
#include <gtest/gtest.h>

#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/host_linux.h"
#include "platform/gtk/listeners_linux.h"
#include "server/listener_owner.h"
#include "tests/server/real_backend.h"
#include "tests/support/fake_host.h"

namespace tarnwick::test {
namespace {

using platform::TcpListener;
using platform::TcpListeners;

// Fills the first four bytes of the address array, where the IPv4 address is kept, and sets
// neither an inode nor a cookie. Tests that need a named socket add the inode themselves.
TcpListener v4(std::array<std::uint8_t, 4> address, std::uint32_t uid) {
    TcpListener l;
    std::copy(address.begin(), address.end(), l.address.begin());
    l.uid = uid;
    return l;
}

// The V6ONLY flag is optional because not every source can report it: true and false stand for
// what netlink tells, and no value for a row of /proc/net/tcp6, where the flag isn't shown.
TcpListener v6(std::array<std::uint8_t, 16> address, std::uint32_t uid, std::optional<bool> v6Only) {
    TcpListener l;
    l.ipv6 = true;
    l.address = address;
    l.uid = uid;
    l.v6Only = v6Only;
    return l;
}

constexpr std::array<std::uint8_t, 16> anyV6{};
constexpr std::array<std::uint8_t, 16> loopbackV6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<std::uint8_t, 16> mappedLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr std::uint32_t me = ownUid;
constexpr std::uint32_t other = strangerUid;

TEST(ListenerOwnerTest, EveryListenerThatTakesConnectionsTo127001MustBeTheUsers) {
    struct Case {
        const char* name;
        TcpListeners read;
        PortHolder holder;
        // Set only where the holder is Stranger; the other verdicts must carry no uid.
        std::optional<std::uint32_t> stranger;
    };
    const Case cases[] = {
        {"ours on 127.0.0.1", listenersOf({v4({127, 0, 0, 1}, me)}), PortHolder::User, std::nullopt},
        {"another uid on 127.0.0.1", listenersOf({v4({127, 0, 0, 1}, other)}), PortHolder::Stranger, other},
        {"none", listenersOf({}), PortHolder::Nobody, std::nullopt},
        {"another uid on the IPv4 wildcard", listenersOf({v4({0, 0, 0, 0}, other)}), PortHolder::Stranger, other},
        {"ours on the IPv4 wildcard", listenersOf({v4({0, 0, 0, 0}, me)}), PortHolder::User, std::nullopt},
        {"another uid on 127.0.0.2 only", listenersOf({v4({127, 0, 0, 2}, other)}), PortHolder::Nobody,
         std::nullopt},
        {"another uid on dual-stack ::", listenersOf({v6(anyV6, other, false)}), PortHolder::Stranger, other},
        {"another uid on v6-only ::, ours on 127.0.0.1",
         listenersOf({v6(anyV6, other, true), v4({127, 0, 0, 1}, me)}), PortHolder::User, std::nullopt},
        {"another uid on v6-only :: alone", listenersOf({v6(anyV6, other, true)}), PortHolder::Nobody, std::nullopt},
        // /proc/net/tcp6 does not show V6ONLY: such a listener counts.
        {"another uid on :: as /proc shows it", listenersOf({v6(anyV6, other, std::nullopt), v4({127, 0, 0, 1}, me)}),
         PortHolder::Stranger, other},
        {"another uid on ::1 beside ours", listenersOf({v6(loopbackV6, other, false), v4({127, 0, 0, 1}, me)}),
         PortHolder::User, std::nullopt},
        {"another uid on ::ffff:127.0.0.1", listenersOf({v6(mappedLoopback, other, false)}), PortHolder::Stranger,
         other},
        {"several, all ours", listenersOf({v4({127, 0, 0, 1}, me), v4({127, 0, 0, 1}, me), v6(anyV6, me, false)}),
         PortHolder::User, std::nullopt},
        {"several, one of another uid",
         listenersOf({v4({127, 0, 0, 1}, me), v4({127, 0, 0, 1}, other), v6(anyV6, me, false)}), PortHolder::Stranger,
         other},
        {"unreadable", unreadableListeners(), PortHolder::Unknown, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto holding = judgeListeners(c.read, me);
        EXPECT_EQ(holding.holder, c.holder);
        EXPECT_EQ(holding.strangerUid, c.stranger);
    }
    // Without knowing who this user is, no listener can be called the user's.
    EXPECT_EQ(judgeListeners(listenersOf({v4({127, 0, 0, 1}, me)}), std::nullopt).holder, PortHolder::Unknown);
}

// The fake host is installed for the whole process, so the former one has to be put back before
// this local object goes. The checks here are all EXPECT, not ASSERT, so a failed one can't return
// early and skip that.
TEST(ListenerOwnerTest, TheCheckNamesTheStrangerAndReadsNothingForAPortThatCannotBe) {
    QuietPortHost host;
    auto* const before = platform::installHost(&host);

    host.listeners = listenersOf({onLoopback(strangerUid)});
    auto check = checkListener(4747);
    EXPECT_EQ(check.holder, PortHolder::Stranger);
    // The label is the account's name while the host knows one. With the accounts cleared, the
    // same uid falls back to its number, so a stranger is named either way.
    EXPECT_EQ(check.strangerLabel(), "mallory");
    host.accounts.clear();
    EXPECT_EQ(checkListener(4747).strangerLabel(), "user ID 1001");

    host.listeners = listenersOf({onLoopback(ownUid)});
    EXPECT_TRUE(checkListener(4747).ours());
    EXPECT_EQ(checkListener(4747).strangerLabel(), std::nullopt);

    // Ports run from 1 to 65535. Comparing the read counter before and after shows that 0 and
    // 65536 are refused before the kernel is asked; cut to 16 bits, 65536 would turn into port 0.
    const int reads = host.listenerReads;
    EXPECT_EQ(checkListener(0).holder, PortHolder::Unknown);
    EXPECT_EQ(checkListener(65536).holder, PortHolder::Unknown);
    EXPECT_EQ(host.listenerReads, reads);

    platform::installHost(before);
}

// A service's server is one whose every reachable listener is held by a process of the
// service; here the service holds pid 10 only.
TEST(ListenerOwnerTest, AListenerBelongsToTheServiceOnlyWhenAProcessOfItHoldsIt) {
    // Takes the listener by value, so each row gets its own copy with the inode set.
    auto with = [](TcpListener l, std::uint64_t inode) {
        l.inode = inode;
        return l;
    };
    // Maps a socket's inode to the processes that have it open. Inode 3 has two, as after a fork:
    // one holder of the service is enough, even with python3 listed first.
    const std::map<std::uint64_t, std::vector<platform::SocketHolder>> holders{
        {1, {{10, "ruby"}}}, {2, {{20, "python3"}}}, {3, {{20, "python3"}, {10, "ruby"}}}};
    // An inode missing from the map gives an empty list, as when no visible process holds the
    // socket. The row with inode 9 takes this path and expects a reason of its own.
    const auto holdersOf = [&holders](std::uint64_t inode) {
        const auto it = holders.find(inode);
        return it == holders.end() ? std::vector<platform::SocketHolder>{} : it->second;
    };
    // Stands in for the service's membership test: pid 10 belongs to it, pid 20 does not.
    const auto inService = [](std::int64_t pid) { return pid == 10; };
    const struct {
        const char* name;
        TcpListeners listeners;
        // No value means that the listeners are the service's. Otherwise it is the exact sentence
        // given as the reason, so a change of wording has to be made here too.
        std::optional<std::string> why;
    } cases[] = {
        {"the service's", listenersOf({with(v4({127, 0, 0, 1}, me), 1)}), std::nullopt},
        {"shared by the service after a fork", listenersOf({with(v4({127, 0, 0, 1}, me), 3)}), std::nullopt},
        {"another program's", listenersOf({with(v4({127, 0, 0, 1}, me), 2)}),
         "the listening socket is held by python3 (pid 20), which is not the service's"},
        {"the service's beside another's on the wildcard",
         listenersOf({with(v4({127, 0, 0, 1}, me), 1), with(v4({0, 0, 0, 0}, me), 2)}),
         "the listening socket is held by python3 (pid 20), which is not the service's"},
        {"one on ::1 does not count", listenersOf({with(v4({127, 0, 0, 1}, me), 1), with(v6(loopbackV6, me, true), 2)}),
         std::nullopt},
        {"held by nobody visible", listenersOf({with(v4({127, 0, 0, 1}, other), 9)}),
         "no process of this user's holds the listening socket 9"},
        {"no inode", listenersOf({v4({127, 0, 0, 1}, me)}), "the kernel does not say which socket listens (test)"},
        {"nothing listens", listenersOf({}), "nothing listens on the port"},
        {"unreadable", unreadableListeners(),
         "the listeners cannot be read (netlink: refused; /proc/net/tcp: refused)"},
    };
    for (const auto& c : cases) EXPECT_EQ(listenersOutsideService(c.listeners, holdersOf, inService), c.why) << c.name;
}

// Both the checker's memory of having logged and the host's counters matter here: three checks
// make three reads but one line. The result is read afresh each time, and only the message is held
// back.
TEST(ListenerOwnerTest, AKernelThatCannotBeReadIsLoggedOnceNamingTheSource) {
    QuietPortHost host;
    auto* const before = platform::installHost(&host);
    host.listeners = unreadableListeners();

    ListenerChecker checker;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(checker.check(4747).holder, PortHolder::Unknown);
    EXPECT_EQ(host.listenerReads, 3);
    EXPECT_EQ(host.logged, std::vector<std::string>{
                               "Tarnwick: cannot tell who listens on port 4747 (netlink: refused; /proc/net/tcp: "
                               "refused); the access token is not sent there"});

    // Readable again, then not: still the one line. An unknown user id is unreadable too.
    host.listeners = listenersOf({onLoopback(ownUid)});
    // A good reading in between does not make the checker forget that it has logged, so the next
    // failure, now from the missing user id, leaves the count at one.
    EXPECT_TRUE(checker.check(4747).ours());
    host.uid = std::nullopt;
    EXPECT_EQ(checker.check(4747).holder, PortHolder::Unknown);
    EXPECT_EQ(host.logged.size(), 1u);

    // A checker that only reports, as the doctor's, writes nothing.
    ListenerChecker quiet(LogUnreadable::Never);
    // The silent checker still hands the cause back in `source`, so its caller can show it without
    // anything reaching the log.
    EXPECT_EQ(quiet.check(4747).source, "this user's id is unknown");
    EXPECT_EQ(host.logged.size(), 1u);

    platform::installHost(before);
}

// Captured from a machine: a listener of uid 1000 on 127.0.0.1:4747, one of uid 0 on the
// wildcard of another port, one of uid 65534 on 127.0.0.1:4747 that has a connection (not
// listening), and the IPv6 file with a dual-stack :: and a ::1 on 4747.
constexpr const char* procTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:128B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41221 1 0 100 0 0 10 0\n"
    "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17890 1 0 100 0 0 10 0\n"
    "   2: 0100007F:128B 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000 65534        0 52001 1 0 20 4 30 10 -1\n";
// The port is hexadecimal: 128B is 4096 + 512 + 128 + 11 = 4747. State 0A is a listening socket
// and 01 an established connection. Each address word is printed in the machine's byte order, so a
// last word of 01000000 is the bytes 0, 0, 0, 1, which makes ::1.
constexpr const char* procTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:128B 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000 65534        0 60001 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:128B 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 60002 1 0 100 0 0 10 0\n";

// The parser adds to the vector it is given, so two calls collect both families. From the IPv4
// text only row 0 stays: row 1 has port 0016, which is 22, and row 2 is not listening. The two
// IPv6 rows follow, which makes three, in the order of the files.
TEST(ProcNetTcpTest, ReadsTheListenersOfOnePortWithTheirOwners) {
    std::vector<TcpListener> found;
    ASSERT_TRUE(platform::parseProcNetTcp(procTcp, false, 4747, found));
    ASSERT_TRUE(platform::parseProcNetTcp(procTcp6, true, 4747, found));
    ASSERT_EQ(found.size(), 3u);
    // The words are printed as this (little-endian) machine reads them.
    EXPECT_FALSE(found[0].ipv6);
    // 0100007F read back as little-endian gives the bytes 7F, 00, 00, 01, that is 127.0.0.1. Only
    // four of the bytes are compared, since an IPv4 address takes no more.
    EXPECT_EQ(std::vector<std::uint8_t>(found[0].address.begin(), found[0].address.begin() + 4),
              (std::vector<std::uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(found[0].uid, 1000u);
    EXPECT_EQ(found[0].inode, 41221u);
    // The file has no cookie column, so the field must stay without a value and not become 0,
    // which would read as a real name for the socket.
    EXPECT_EQ(found[0].cookie, std::nullopt);
    EXPECT_EQ(found[2].inode, 60002u);
    EXPECT_TRUE(found[1].ipv6);
    EXPECT_EQ(found[1].address, anyV6);
    EXPECT_EQ(found[1].uid, 65534u);
    // Unknown must stay distinct from false here: the parser reports what the file shows and
    // leaves it to the judgement to count such a listener.
    EXPECT_EQ(found[1].v6Only, std::nullopt);
    EXPECT_EQ(found[2].address, loopbackV6);

    EXPECT_EQ(judgeListeners(listenersOf(found), 1000).holder, PortHolder::Stranger);
}

// One malformed row fails the whole text. If it were dropped instead, a listener could vanish from
// the result and the port would look free or wholly the user's. The rows cover an address without
// its colon, a uid and an inode that are not numbers, and a line that ends before the inode.
TEST(ProcNetTcpTest, TextNotLaidOutAsTheFileIsIsRefused) {
    const char* broken[] = {
        "",
        "garbage\n",
        "  sl  local_address rem_address   st\n   0: 0100007F:128B\n",
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F128B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1\n",
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:128B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  x1000        0 1\n",
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:128B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0\n",
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:128B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4x1\n",
    };
    for (const char* text : broken) {
        std::vector<TcpListener> found;
        EXPECT_FALSE(platform::parseProcNetTcp(text, false, 4747, found)) << text;
    }
}

// A listening socket made by a forked child, as another account when `uid` is given; it
// stays until the object goes.
class Listener {
public:
    // The child makes the socket and sends its port back over the `ready` pipe, then blocks on the
    // `hold` pipe until the parent closes its end. Port 0 lets the kernel pick a free one. The
    // constructor returns only after the child has reported or exited, so a nonzero port() means
    // the socket already listens.
    Listener(int family, const char* address, std::optional<uid_t> uid, std::optional<bool> v6Only = std::nullopt,
             std::uint16_t port = 0) {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: the test process has threads.
            ::close(ready[0]);
            ::close(hold[1]);
            // The group ids go first: once the user id is no longer root's, the process may not
            // change its groups. A failure ends the child before it writes a port.
            if (uid && (::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0)) ::_exit(2);
            // The result is not checked until the bind below; the calls in between merely fail on
            // a bad descriptor.
            const int fd = ::socket(family, SOCK_STREAM, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_storage storage{};
            socklen_t length = 0;
            if (family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&storage);
                a->sin_family = AF_INET;
                a->sin_port = htons(port);
                ::inet_pton(AF_INET, address, &a->sin_addr);
                length = sizeof *a;
            } else {
                // Set explicitly for both values, since the default for new sockets is a system
                // setting, and before the bind, after which Linux refuses the change.
                const int only = v6Only.value_or(false) ? 1 : 0;
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
                auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
                a->sin6_family = AF_INET6;
                a->sin6_port = htons(port);
                ::inet_pton(AF_INET6, address, &a->sin6_addr);
                length = sizeof *a;
            }
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 4) != 0) {
                ::_exit(3);
            }
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
            // With port 0 the number is known only after the bind, hence the getsockname. Both
            // address structures keep it in network byte order, so it is converted before it is
            // sent.
            const std::uint16_t bound = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                                          : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port;
            const std::uint16_t value = ntohs(bound);
            if (::write(ready[1], &value, sizeof value) != sizeof value) ::_exit(4);
            // Nothing is ever written to this pipe: the read returns 0 once the last copy of its
            // write end is closed. That also happens when the test process dies, so the child
            // doesn't outlive it.
            char c;
            while (::read(hold[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        std::uint16_t value = 0;
        // If the child exits early, its write end closes and this read returns 0, leaving port_ at
        // 0. This depends on the parent having closed its own copy of that end first; otherwise
        // the read would wait forever.
        if (::read(ready[0], &value, sizeof value) == sizeof value) port_ = value;
        ::close(ready[0]);
    }
    // Closing the pipe lets the child leave, so it must come before the wait. After the wait the
    // child's socket is closed too, and tests may read the port straight away. A later Listener's
    // child inherits this write end, so the later object has to go first, as locals of one scope
    // do.
    ~Listener() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // The object owns a descriptor and a child process; a copy would close the one and wait for
    // the other a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // 0 when the socket could not be made.
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    // These defaults mark what was never made. When the pipes or the fork fail, the destructor
    // skips the matching step and port() gives 0.
    pid_t pid_ = -1;
    int hold_ = -1;
    std::uint16_t port_ = 0;
};

constexpr uid_t nobody = 65534;

TEST(KernelListenersTest, BothReadersNameTheOwnerOfEachListenerOnThePort) {
    if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to make";
    const Listener theirs(AF_INET, "127.0.0.1", nobody);
    ASSERT_NE(theirs.port(), 0);
    const Listener mine(AF_INET, "127.0.0.2", std::nullopt, std::nullopt, theirs.port());

    const std::uint16_t port = theirs.port();
    // The same expectations run over both sources, so netlink and /proc have to agree on what they
    // report.
    for (const auto& read : {platform::readTcpListenersNetlink(port), platform::readTcpListenersProc(port)}) {
        SCOPED_TRACE(read.source);
        ASSERT_TRUE(read.readable);
        ASSERT_EQ(read.sockets.size(), mine.port() ? 2u : 1u);
        for (const auto& l : read.sockets) {
            EXPECT_FALSE(l.ipv6);
            EXPECT_EQ(l.uid, l.address[3] == 1 ? nobody : 0u);
        }
        EXPECT_EQ(judgeListeners(read, 0).holder, PortHolder::Stranger);
        EXPECT_EQ(judgeListeners(read, 0).strangerUid, nobody);
    }

    const platform::LinuxHost host;
    EXPECT_EQ(host.userId(), 0u);
    EXPECT_EQ(host.accountName(nobody), "nobody");
    EXPECT_EQ(host.accountName(4000000000u), std::nullopt);
    // The host asks netlink first, so `source` shows that the /proc fallback was not needed.
    EXPECT_EQ(host.tcpListeners(theirs.port()).source, "netlink");
}

// Each listener has a port of its own, chosen by the kernel, so each reading finds exactly one
// socket and the flag is the only difference that matters to the judgement.
TEST(KernelListenersTest, NetlinkTellsAnIpv6OnlyWildcardFromADualStackOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to make";
    const Listener only(AF_INET6, "::", nobody, true);
    if (only.port() == 0) GTEST_SKIP() << "no IPv6 here";
    const Listener dual(AF_INET6, "::", nobody, false);
    ASSERT_NE(dual.port(), 0);

    const auto onlyRead = platform::readTcpListenersNetlink(only.port());
    ASSERT_TRUE(onlyRead.readable);
    ASSERT_EQ(onlyRead.sockets.size(), 1u);
    EXPECT_EQ(onlyRead.sockets[0].v6Only, true);
    EXPECT_EQ(judgeListeners(onlyRead, 0).holder, PortHolder::Nobody);

    const auto dualRead = platform::readTcpListenersNetlink(dual.port());
    ASSERT_EQ(dualRead.sockets.size(), 1u);
    EXPECT_EQ(dualRead.sockets[0].v6Only, false);
    EXPECT_EQ(dualRead.sockets[0].uid, nobody);
    EXPECT_EQ(judgeListeners(dualRead, 0).holder, PortHolder::Stranger);

    // /proc cannot see the flag, so there the v6-only one counts as well.
    EXPECT_EQ(judgeListeners(platform::readTcpListenersProc(only.port()), 0).holder, PortHolder::Stranger);
}

TEST(KernelListenersTest, ListenersCarryTheirInodeAndCookieAndTheUsersHoldersAreFound) {
    // Kept outside the inner block because the cookie is compared after the first listener has
    // gone.
    std::uint64_t firstCookie = 0;
    std::uint16_t port = 0;
    {
        const Listener mine(AF_INET, "127.0.0.1", std::nullopt);
        ASSERT_NE(mine.port(), 0);
        port = mine.port();
        const auto netlink = platform::readTcpListenersNetlink(port);
        const auto proc = platform::readTcpListenersProc(port);
        ASSERT_EQ(netlink.sockets.size(), 1u);
        ASSERT_EQ(proc.sockets.size(), 1u);
        const auto& l = netlink.sockets[0];
        EXPECT_NE(l.inode, 0u);
        // Both sources describe the same socket, so the inode is what links a netlink entry to a
        // /proc one and to the processes that hold it.
        EXPECT_EQ(proc.sockets[0].inode, l.inode);
        ASSERT_TRUE(l.cookie.has_value());
        firstCookie = *l.cookie;

        const auto holders = platform::findSocketHolders(l.inode);
        // Exactly one holder, because the child made the socket after the fork and the test
        // process never had it open.
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].pid, mine.pid());
        EXPECT_FALSE(holders[0].name.empty());
        EXPECT_EQ(platform::LinuxHost().socketHolders(l.inode).size(), 1u);
    }

    // A listener bound again in the same place is another socket, whatever number its inode
    // happens to get.
    const Listener again(AF_INET, "127.0.0.1", std::nullopt, std::nullopt, port);
    // The port is asked for by number this time, and another program may have bound it since the
    // first listener closed. That is no fault of the reader, so the test is skipped.
    if (again.port() == 0) GTEST_SKIP() << "the port was taken in between";
    const auto read = platform::readTcpListenersNetlink(port);
    ASSERT_EQ(read.sockets.size(), 1u);
    EXPECT_NE(read.sockets[0].cookie, firstCookie);

    // No socket has inode 0, so this must find nobody and not match descriptors at random.
    EXPECT_TRUE(platform::findSocketHolders(0).empty());
}

// Runs as root, which could look into any process, so the empty result comes from the search
// limiting itself to the user's own processes. The listener itself is still reported by netlink.
TEST(KernelListenersTest, AnotherAccountsHoldersAreNotLookedInto) {
    if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to make";
    const Listener theirs(AF_INET, "127.0.0.1", nobody);
    ASSERT_NE(theirs.port(), 0);
    const auto read = platform::readTcpListenersNetlink(theirs.port());
    ASSERT_EQ(read.sockets.size(), 1u);
    EXPECT_TRUE(platform::findSocketHolders(read.sockets[0].inode).empty());
}

// The destructor has waited for the child by the end of the inner block, so the socket is gone
// before the read. The reading must succeed and be empty: Nobody is a different answer from
// Unknown.
TEST(KernelListenersTest, AnEmptyPortHasNoListeners) {
    std::uint16_t port = 0;
    {
        const Listener gone(AF_INET, "127.0.0.1", std::nullopt);
        port = gone.port();
    }
    ASSERT_NE(port, 0);
    const auto read = platform::readTcpListeners(port);
    ASSERT_TRUE(read.readable);
    EXPECT_EQ(judgeListeners(read, static_cast<std::uint32_t>(::geteuid())).holder, PortHolder::Nobody);
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

// The kernel's destroy events reach the watch of the port whose listener closed, whoever's
// it was; a connection accepted on the port and closed is no listener's end.
TEST(KernelListenersTest, TheWatchHearsAListenerOfThePortClose) {
    RealBackend backend;
    std::vector<std::optional<uid_t>> owners{std::nullopt};
    // Only root can make a listener of another account; without it the test still covers the
    // user's own.
    if (::geteuid() == 0) owners.push_back(nobody);
    for (const auto& owner : owners) {
        SCOPED_TRACE(owner ? "another account's listener" : "the user's own listener");
        auto listener = std::make_unique<Listener>(AF_INET, "127.0.0.1", owner);
        ASSERT_NE(listener->port(), 0);
        int heard = 0;
        // Read while the socket is open, since its cookie can't be looked up after the close. The
        // urgent callback keeps its own copy to compare with.
        const auto before = platform::readTcpListenersNetlink(listener->port());
        ASSERT_EQ(before.sockets.size(), 1u);
        // These two are written on the watch's thread and read on the test's, hence atomic.
        // `heard` is a plain int because its callback runs within runUntil, on the test's thread.
        std::atomic<int> urgent{0};
        std::atomic<bool> named{false};
        // Declared after everything its callbacks refer to, so it is destroyed before them at the
        // end of each round.
        const auto watch = platform::LinuxHost().watchListenerCloses(
            listener->port(), [&] { ++heard; },
            [&, socket = before.sockets[0]](const platform::ClosedListener& closed) {
                // Once true it stays true, so a further event with another cookie can't undo the
                // match.
                named = named || closed.cookie == socket.cookie;
                ++urgent;
            });
        ASSERT_NE(watch, nullptr) << "the destroy groups could not be joined";
        // Ends the child and with it the socket. It has to come after the watch is in place, or
        // the event would pass unheard.
        listener.reset();
        EXPECT_TRUE(RealBackend::runUntil([&] { return heard > 0; }, std::chrono::seconds(60)));
        // The watch's own thread ran the urgent part before it posted, naming the very socket.
        EXPECT_GT(urgent.load(), 0);
        EXPECT_TRUE(named.load());
    }
}

}  // namespace
}  // namespace tarnwick::test
