// What the kernel reports after the proof against the lease taken at the proof.
#include <gtest/gtest.h>

#include "server/lease.h"
#include "tests/support/fake_host.h"

namespace tarnwick::test {
namespace {

platform::TcpListener onAny6(std::uint32_t uid, std::uint64_t cookie, bool v6Only) {
    platform::TcpListener l;
    l.ipv6 = true;
    l.uid = uid;
    l.cookie = cookie;
    l.v6Only = v6Only;
    return l;
}

platform::TcpListener onIpv6Loopback(std::uint32_t uid, std::uint64_t cookie) {
    auto l = onAny6(uid, cookie, true);
    l.address[15] = 1;
    return l;
}

// The /proc source names a socket by its inode only.
platform::TcpListener fromProc(std::uint32_t uid, std::uint64_t inode) {
    auto l = onLoopback(uid);
    l.inode = inode;
    return l;
}

TEST(LeaseTest, HoldsOnlyWhileTheProvenListenersAloneTakeThePort) {
    const auto proven = listenersOf({leased(ownUid, 7), onAny6(ownUid, 8, false)});
    const auto lease = leaseFrom(proven, ownUid);
    ASSERT_TRUE(lease.has_value());

    const struct {
        const char* name;
        platform::TcpListeners now;
        std::optional<std::uint32_t> self;
        LeaseVerdict verdict;
    } cases[] = {
        {"the same listeners", proven, ownUid, LeaseVerdict::Holds},
        {"the same, reported in another order", listenersOf({onAny6(ownUid, 8, false), leased(ownUid, 7)}), ownUid,
         LeaseVerdict::Holds},
        {"one beside them that no connection to 127.0.0.1 reaches",
         listenersOf({leased(ownUid, 7), onAny6(ownUid, 8, false), onIpv6Loopback(strangerUid, 9)}), ownUid,
         LeaseVerdict::Holds},
        {"one of them gone", listenersOf({leased(ownUid, 7)}), ownUid, LeaseVerdict::Changed},
        {"another cookie in its place: closed and bound again",
         listenersOf({leased(ownUid, 7), onAny6(ownUid, 10, false)}), ownUid, LeaseVerdict::Changed},
        {"another owner with the same cookie", listenersOf({leased(strangerUid, 7), onAny6(ownUid, 8, false)}), ownUid,
         LeaseVerdict::Changed},
        {"one more beside them", listenersOf({leased(ownUid, 7), onAny6(ownUid, 8, false), leased(ownUid, 11)}),
         ownUid, LeaseVerdict::Changed},
        {"nobody", listenersOf({}), ownUid, LeaseVerdict::Changed},
        {"unreadable", unreadableListeners(), ownUid, LeaseVerdict::Unreadable},
        {"this user's id unknown", proven, std::nullopt, LeaseVerdict::Unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judgeLease(*lease, c.now, c.self), c.verdict);
    }
}

TEST(LeaseTest, IsTakenOnlyFromListenersThatAreAllTheUsers) {
    EXPECT_FALSE(leaseFrom(listenersOf({}), ownUid));
    EXPECT_FALSE(leaseFrom(listenersOf({leased(ownUid, 7), leased(strangerUid, 8)}), ownUid));
    EXPECT_FALSE(leaseFrom(unreadableListeners(), ownUid));
    EXPECT_FALSE(leaseFrom(listenersOf({leased(ownUid, 7)}), std::nullopt));
    // The IPv6-only listener on ::1 is no part of what 127.0.0.1 reaches.
    const auto lease = leaseFrom(listenersOf({leased(ownUid, 7), onIpv6Loopback(ownUid, 9)}), ownUid);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->listeners, (std::vector<LeasedListener>{{7, true, ownUid}}));
}

// Where netlink is refused the inode names the socket: the fallback tells a socket that
// went from one that stayed, though a number the kernel gave out again would look the same.
TEST(LeaseTest, TheProcSourceJudgesByInode) {
    const auto lease = leaseFrom(listenersOf({fromProc(ownUid, 5000)}), ownUid);
    ASSERT_TRUE(lease);
    EXPECT_EQ(judgeLease(*lease, listenersOf({fromProc(ownUid, 5000)}), ownUid), LeaseVerdict::Holds);
    EXPECT_EQ(judgeLease(*lease, listenersOf({fromProc(ownUid, 5001)}), ownUid), LeaseVerdict::Changed);
    // A cookie and an inode of the same number are different names.
    EXPECT_EQ(judgeLease(*lease, listenersOf({leased(ownUid, 5000)}), ownUid), LeaseVerdict::Changed);
}

// A destroy event names the socket that went; only one of the lease's own ends it at once.
TEST(LeaseTest, ADestroyedSocketIsTheLeasesOwnOnlyByItsCookie) {
    const auto byCookie = leaseFrom(listenersOf({leased(ownUid, 7), onAny6(ownUid, 8, false)}), ownUid);
    const auto byInode = leaseFrom(listenersOf({fromProc(ownUid, 5000)}), ownUid);
    ASSERT_TRUE(byCookie && byInode);
    const struct {
        const char* name;
        const Lease& lease;
        platform::ClosedListener closed;
        bool names;
    } cases[] = {
        {"a proven listener's cookie", *byCookie, {8}, true},
        {"another socket's cookie", *byCookie, {9}, false},
        {"events lost: nothing named", *byCookie, {}, false},
        // The lease of inodes waits for its reading of the kernel.
        {"a cookie of the inode's number", *byInode, {5000}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(leaseNames(c.lease, c.closed), c.names) << c.name;
}

}  // namespace
}  // namespace tarnwick::test
