/*
 * Finds who listens on a TCP port, which processes hold a given socket, and when a listener goes
 * away. Listeners are read over netlink first and from the /proc/net tables when that fails; a
 * result is marked readable only once IPv4 and IPv6 are both dealt with, so an empty list with
 * `readable` false says nothing about the port. The inode of a listener is what the holder search
 * takes. The watch runs a thread of its own that calls `urgent` directly and passes `closed` to
 * the main loop, so the two callbacks run on different threads.
 */
#include "platform/gtk/listeners_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop.h"

#include "platform/unique_fd.h"

namespace tarnwick::platform {

namespace {

// The kernel's TCP_LISTEN state (include/net/tcp_states.h), the same in every ABI.
constexpr std::uint8_t tcpListen = 10;
// /proc/net/tcp holds one line per socket; a machine with very many of them still fits.
constexpr std::size_t procFileLimit = 64u << 20;

std::string errorText(int error) { return std::strerror(error); }

// One dump of `family`'s TCP listeners on `port`, appended to `out`. False with `why` set
// when the kernel refused or did not answer.
bool dumpFamily(int fd, std::uint8_t family, std::uint16_t port, std::uint32_t seq, std::vector<TcpListener>& out,
                std::string& why) {
    // The kernel expects the request body right behind the header, so both are sent as one block.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask by state number: 1 << 10 asks for listeners alone.
    request.body.idiag_states = 1u << tcpListen;
    // With the source port set the kernel skips every other port's listeners itself.
    request.body.id.idiag_sport = htons(port);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        why = "sending: " + errorText(errno);
        return false;
    }

    // A dump can span several datagrams, so reading goes on until NLMSG_DONE. The buffer is
    // aligned because message headers are read in place.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A receive timeout set by the caller ends up here as well, so a silent kernel makes
            // the dump fail instead of hang.
            why = "reading: " + errorText(errno);
            return false;
        }
        // Another process on the machine may send to our port id too; only the kernel's
        // word counts.
        if (fromLength < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;

        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            // The caller gives each dump its own number, 1 for IPv4 and 2 for IPv6, on one socket,
            // so leftovers of one are not taken for answers to the other.
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // The kernel sends the error number negated, so -13 is turned back into 13. The
                // field is read only if the message is long enough to hold it.
                why = h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) ? errorText(-e->error) : "a short error answer";
                return false;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->idiag_family != family || m->idiag_state != tcpListen || ntohs(m->id.idiag_sport) != port) continue;

            TcpListener l;
            l.ipv6 = family == AF_INET6;
            std::memcpy(l.address.data(), m->id.idiag_src, l.ipv6 ? 16 : 4);
            l.uid = m->idiag_uid;
            l.inode = m->idiag_inode;
            // Both halves all ones is the kernel's "no cookie".
            if (m->id.idiag_cookie[0] != INET_DIAG_NOCOOKIE || m->id.idiag_cookie[1] != INET_DIAG_NOCOOKIE) {
                // The kernel splits the 64-bit cookie in two, low half first: halves 5 and 1 give
                // 0x100000005. Widening comes before the shift, as a 32-bit value cannot be
                // shifted by 32.
                l.cookie = std::uint64_t{m->id.idiag_cookie[0]} | std::uint64_t{m->id.idiag_cookie[1]} << 32;
            }
            // What is left of the message after its fixed part. RTA_NEXT subtracts from it as the
            // loop moves on, and RTA_OK tests what remains.
            int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof *m));
            for (; RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
                if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
                    l.v6Only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
                }
            }
            out.push_back(l);
        }
    }
}

// Reads until end of file, since files in /proc do not tell their length beforehand. `error` is
// set only when nullopt is returned. Text read before a failure is discarded, so that a cut table
// is not taken for a whole one.
std::optional<std::string> readProcFile(const char* path, int& error) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > procFileLimit) {
            error = EFBIG;
            return std::nullopt;
        }
    }
}

// At most 8 digits fit 32 bits, so the shift loses nothing: "1F90" gives 8080. After false,
// `value` may hold a partial number.
bool hexValue(std::string_view text, std::uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    value = 0;
    for (const char c : text) {
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else {
            return false;
        }
    }
    return true;
}

bool decimalValue(std::string_view text, std::uint64_t& value) {
    // The largest number of 19 digits still fits 64 bits, so the sum cannot overflow; `value` is
    // written only on success.
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    value = v;
    return true;
}

bool decimalValue(std::string_view text, std::uint32_t& value) {
    std::uint64_t v = 0;
    // Ten digits can exceed 32 bits: "4294967295" passes, "4294967296" does not.
    if (text.size() > 10 || !decimalValue(text, v) || v > UINT32_MAX) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Runs of blanks count as one separator, so no field is empty. The views point into the text of
// `line` and are valid only as long as it is.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool parsePid(const char* name, std::int64_t& pid) {
    std::uint64_t value = 0;
    // Rejects entries that are not process numbers, such as "self" or "net", and 0 as well.
    if (!decimalValue(name, value) || value == 0 || value > INT32_MAX) return false;
    pid = static_cast<std::int64_t>(value);
    return true;
}

// What the watch's thread shares with the main loop. `closed` is touched on the main thread
// only; the thread only posts.
struct CloseWatchState {
    std::function<void()> closed;
    std::atomic<bool> posted{false};
};

void notifyMainLoop(const std::shared_ptr<CloseWatchState>& state) {
    // A burst of events (a server closing its listener and its connections) is one check.
    if (state->posted.exchange(true)) return;
    platform::loop().post([state] {
        // Cleared before the callback, so that an event arriving while `closed` runs posts a fresh
        // check. `closed` is empty once the watch is destroyed; the task holds the state itself,
        // so it can still run then and does nothing.
        state->posted = false;
        if (state->closed) state->closed();
    });
}

// The socket one message of a destroy group names, when it was bound to `port` and had no
// peer.
std::optional<ClosedListener> listenerEnd(const nlmsghdr* h, std::uint16_t port) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The connections a server accepted share its port, but each has a peer.
    if (ntohs(m->id.idiag_sport) != port || m->id.idiag_dport != 0) return std::nullopt;
    ClosedListener closed;
    if (m->id.idiag_cookie[0] != INET_DIAG_NOCOOKIE || m->id.idiag_cookie[1] != INET_DIAG_NOCOOKIE) {
        closed.cookie = std::uint64_t{m->id.idiag_cookie[0]} | std::uint64_t{m->id.idiag_cookie[1]} << 32;
    }
    return closed;
}

class TcpCloseWatch final : public ListenerWatch {
public:
    TcpCloseWatch(UniqueFd socket, UniqueFd wake, std::uint16_t port, std::function<void()> closed,
                  std::function<void(const ClosedListener&)> urgent)
        : socket_(std::move(socket)),
          wake_(std::move(wake)),
          urgent_(std::move(urgent)),
          state_(std::make_shared<CloseWatchState>()) {
        state_->closed = std::move(closed);
        thread_ = std::thread([this, port] { run(port); });
    }
    // Belongs on the main thread, since it clears `closed`. The write wakes the thread from poll,
    // and join waits for a running `urgent` to finish, after which neither callback runs again.
    // `urgent` must not destroy the watch: the thread would have to join itself.
    ~TcpCloseWatch() override {
        state_->closed = nullptr;
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }

private:
    void run(std::uint16_t port) {
        alignas(nlmsghdr) char buffer[32768];
        for (;;) {
            pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked first, so that a steady stream of events cannot delay the end.
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            sockaddr_nl from{};
            socklen_t fromLength = sizeof from;
            // Does not block: waiting here instead of in poll would leave the thread deaf to
            // `wake_`.
            const ssize_t n =
                ::recvfrom(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                // The kernel dropped events it had no room for: one of them may have been ours.
                if (errno == ENOBUFS) {
                    // An empty ClosedListener, with no cookie, says only that some close may have
                    // been missed.
                    if (urgent_) urgent_(ClosedListener{});
                    notifyMainLoop(state_);
                    continue;
                }
                return;
            }
            if (fromLength < sizeof from || from.nl_pid != 0) continue;
            int left = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (const auto closed = listenerEnd(h, port)) {
                    // `urgent` runs here on the watch's thread, without waiting for the main
                    // loop's turn. One match is enough for a datagram, hence the break.
                    if (urgent_) urgent_(*closed);
                    notifyMainLoop(state_);
                    break;
                }
            }
        }
    }

    UniqueFd socket_;
    UniqueFd wake_;
    const std::function<void(const ClosedListener&)> urgent_;
    std::shared_ptr<CloseWatchState> state_;
    std::thread thread_;
};

}  // namespace

// Returns null when the socket, the subscription or the wake descriptor cannot be had, so callers
// have to check. The larger receive buffer is only a wish: if it is refused, drops come sooner,
// and `run` treats each as a possible close.
std::unique_ptr<ListenerWatch> watchTcpListenerCloses(std::uint16_t port, std::function<void()> closed,
                                                      std::function<void(const ClosedListener&)> urgent) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return nullptr;
    // Every TCP socket destroyed on the machine is reported; room for a busy moment's worth.
    const int room = 1 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = (1u << (SKNLGRP_INET_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET6_TCP_DESTROY - 1));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return nullptr;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    if (wake.get() < 0) return nullptr;
    return std::make_unique<TcpCloseWatch>(std::move(fd), std::move(wake), port, std::move(closed), std::move(urgent));
}

// Appends to `out` as it goes, so after false it may hold entries from earlier lines, which the
// caller has to drop. This route fills in neither `cookie` nor `v6Only`; both keep their initial
// values.
bool parseProcNetTcp(std::string_view text, bool ipv6, std::uint16_t port, std::vector<TcpListener>& out) {
    const std::size_t addressDigits = ipv6 ? 32 : 8;
    bool header = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto f = fields(line);
        if (header) {
            // "sl local_address rem_address st tx_queue rx_queue tr tm->when retrnsmt uid
            // timeout inode": the header names fewer columns than the lines hold.
            if (f.size() < 8 || f[1] != "local_address" || f[3] != "st") return false;
            header = false;
            continue;
        }
        if (f.empty()) continue;
        // In a line, field 3 is the state, 7 the user id and 9 the inode, so ten fields are the
        // least that will do.
        if (f.size() < 10) return false;
        const auto local = f[1];
        const auto colon = local.find(':');
        // The port adds a colon and 4 digits: "0100007F:1F90" has 8 + 5 characters.
        if (colon != addressDigits || local.size() != addressDigits + 5) return false;
        std::uint32_t localPort = 0, state = 0, uid = 0;
        std::uint64_t inode = 0;
        if (!hexValue(local.substr(colon + 1), localPort) || !hexValue(f[3], state) || !decimalValue(f[7], uid) ||
            !decimalValue(f[9], inode)) {
            return false;
        }
        if (state != tcpListen || localPort != port) continue;

        TcpListener l;
        l.ipv6 = ipv6;
        // The kernel prints each 32-bit word of the address as the number this machine reads
        // from its bytes, so writing the number back gives the bytes in their order.
        for (std::size_t word = 0; word < addressDigits / 8; ++word) {
            // On a little-endian machine "0100007F" reads as 0x0100007F and is stored as 7F 00 00
            // 01, that is 127.0.0.1.
            std::uint32_t value = 0;
            if (!hexValue(local.substr(word * 8, 8), value)) return false;
            std::memcpy(l.address.data() + word * 4, &value, 4);
        }
        l.uid = uid;
        l.inode = inode;
        out.push_back(l);
    }
    return !header;
}

std::vector<SocketHolder> findSocketHolders(std::uint64_t inode, std::string_view procRoot) {
    std::vector<SocketHolder> holders;
    if (inode == 0) return holders;
    const std::string root(procRoot);
    // A socket's descriptor is a link whose text is "socket:[12345]" for inode 12345, so holders
    // are found by comparing link texts.
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    const uid_t self = ::geteuid();

    std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir(root.c_str()), ::closedir);
    if (!processes) return holders;
    while (const dirent* entry = ::readdir(processes.get())) {
        std::int64_t pid = 0;
        if (!parsePid(entry->d_name, pid)) continue;
        const std::string dir = root + "/" + entry->d_name;
        // Only the user's own processes: another account's descriptors are not ours to read,
        // and root, who may read them, is asking about its own programs too.
        struct stat info {};
        if (::stat(dir.c_str(), &info) != 0 || info.st_uid != self) continue;

        std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((dir + "/fd").c_str()), ::closedir);
        if (!fds) continue;
        bool holds = false;
        char target[64];
        while (const dirent* fd = ::readdir(fds.get())) {
            if (fd->d_name[0] == '.') continue;
            const std::string link = dir + "/fd/" + fd->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            // readlink adds no NUL, so the lengths are compared first. A target cut at 64 bytes
            // cannot match, as `wanted` is at most 29 long.
            if (n > 0 && static_cast<std::size_t>(n) == wanted.size() && wanted.compare(0, wanted.size(), target, n) == 0) {
                holds = true;
                break;
            }
        }
        if (!holds) continue;

        SocketHolder holder;
        holder.pid = pid;
        int error = 0;
        // The process may have ended by now; it is then still listed, only without a name read for
        // it.
        if (auto comm = readProcFile((dir + "/comm").c_str(), error)) {
            while (!comm->empty() && comm->back() == '\n') comm->pop_back();
            holder.name = std::move(*comm);
        }
        holders.push_back(std::move(holder));
    }
    std::sort(holders.begin(), holders.end(), [](const SocketHolder& a, const SocketHolder& b) { return a.pid < b.pid; });
    return holders;
}

TcpListeners readTcpListenersNetlink(std::uint16_t port) {
    TcpListeners result;
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) {
        result.source = "netlink: " + errorText(errno);
        return result;
    }
    // The kernel answers at once; the limit only keeps a wedged answer from holding the
    // main thread.
    timeval limit{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    std::string why;
    // Both families have to succeed. A failure in the second also discards what the first found,
    // so that half an answer is not taken for the whole.
    if (!dumpFamily(fd.get(), AF_INET, port, 1, result.sockets, why) ||
        !dumpFamily(fd.get(), AF_INET6, port, 2, result.sockets, why)) {
        result.sockets.clear();
        result.source = "netlink: " + why;
        return result;
    }
    result.readable = true;
    result.source = "netlink";
    return result;
}

TcpListeners readTcpListenersProc(std::uint16_t port) {
    TcpListeners result;
    int error = 0;
    const auto v4 = readProcFile("/proc/net/tcp", error);
    if (!v4) {
        result.source = "/proc/net/tcp: " + errorText(error);
        return result;
    }
    if (!parseProcNetTcp(*v4, false, port, result.sockets)) {
        result.sockets.clear();
        result.source = "/proc/net/tcp: not laid out as expected";
        return result;
    }
    const auto v6 = readProcFile("/proc/net/tcp6", error);
    // A kernel without IPv6 has no such file, and no IPv6 listener either.
    if (!v6 && error != ENOENT) {
        result.sockets.clear();
        result.source = "/proc/net/tcp6: " + errorText(error);
        return result;
    }
    // `v6` is missing here only with ENOENT, where the IPv4 listeners are the whole answer.
    if (v6 && !parseProcNetTcp(*v6, true, port, result.sockets)) {
        result.sockets.clear();
        result.source = "/proc/net/tcp6: not laid out as expected";
        return result;
    }
    result.readable = true;
    result.source = "/proc/net/tcp";
    return result;
}

TcpListeners readTcpListeners(std::uint16_t port) {
    auto fromNetlink = readTcpListenersNetlink(port);
    if (fromNetlink.readable) return fromNetlink;
    auto fromProc = readTcpListenersProc(port);
    // Keeps the reason for the fallback: the source then reads like "/proc/net/tcp (netlink:
    // ...)", whether or not the tables could be read.
    fromProc.source = fromProc.source + " (" + fromNetlink.source + ")";
    return fromProc;
}

}  // namespace tarnwick::platform
