/*
 * Serves canned bytes on a loopback socket from one thread, which the constructor starts and the
 * destructor stops through a pipe. That thread takes one connection at a time: it reads the
 * request's head, looks up a route by path and then answers, closes or holds the connection. The
 * mutex guards the routes, counts and raw requests shared with the test's thread. A route must be
 * set before its request has been read, because the lookup happens then.
 */
#include "tests/support/canned_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

namespace tarnwick::test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// With port 0 the kernel picks a free port, which portOf reads back. The caller owns the
// descriptor; on failure nothing stays open and the result is -1.
int boundSocket(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before bind, where it takes effect. The ports kept by freePort depend on it: Linux lets
    // a second socket bind the same port only if both have this option.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    auto a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

CannedListener::CannedListener() : fallback_(http(404, "not found", "text/plain")) {
    listenFd_ = boundSocket(0);
    int wake[2];
    if (listenFd_ < 0 || ::listen(listenFd_, 64) != 0 || !platform::openPipe(wake)) {
        std::perror("CannedListener");
        std::abort();
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    port_ = portOf(listenFd_);
    // Started last, because serve() reads the descriptors set above. The socket is already
    // listening, so clients may connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
}

CannedListener::~CannedListener() {
    // One byte ends the poll in serve(). The join must come before the closes, since the thread
    // uses these descriptors and fills held_ without the lock.
    char c = 0;
    (void)!::write(wakeWrite_, &c, 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void CannedListener::route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
}

void CannedListener::fallback(Route r) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(r);
}

int CannedListener::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> CannedListener::rawRequests() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

CannedListener::Route CannedListener::http(int status, const std::string& body,
                                           const std::string& contentType) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
                       "Content-Type: " + contentType + "\r\n" +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                       "Connection: close\r\n\r\n";
    return Route{Behaviour::Answer, head + body};
}

int CannedListener::freePort() {
    // The socket stays bound, with SO_REUSEADDR and without listening, for the rest of the
    // test run. A port let go at once could be taken by any other program before a server
    // started on it binds it; a bound one is passed over by binds to port 0 and by outgoing
    // connections, while a server that binds with SO_REUSEADDR can still listen on it.
    static std::mutex mutex;
    // Holds the descriptors open until the process ends; closing one would give its port back.
    static std::vector<int> reserved;
    int fd = boundSocket(0);
    if (fd < 0) return 9;  // discard: nothing answers there on a test machine
    std::lock_guard lock(mutex);
    reserved.push_back(fd);
    return portOf(fd);
}

void CannedListener::serve() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked ahead of the listening socket, so connections still queued don't delay the end.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before any reading, so connections closed at once appear here though requests()
        // doesn't see them.
        ++connections_;
        handle(fd);
    }
}

void CannedListener::handle(int fd) {
    bool closeAtOnce;
    {
        // Only the fallback is consulted, as no path is known before the request is read.
        std::lock_guard lock(mutex_);
        closeAtOnce = fallback_.behaviour == Behaviour::CloseAtOnce;
    }
    if (closeAtOnce) {
        std::lock_guard lock(mutex_);
        ::close(fd);
        return;
    }

    std::string request;
    char buf[4096];
    // Searches all the text so far, because the blank line may be split between two reads. A body
    // is kept only as far as it arrived with the head.
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The 2000 ms apply to each wait, not the whole request. After a timeout or an early
        // close, whatever came is still recorded and routed, under an empty path if there is no
        // space in it.
        if (::poll(&p, 1, 2000) <= 0) break;
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    if (auto sp = request.find(' '); sp != std::string::npos) {
        auto end = request.find(' ', sp + 1);
        // For "GET /api/health HTTP/1.1", sp is 3 and end is 15, so 11 characters are taken from
        // position 4. A query string stays part of the path.
        path = request.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
    }

    Route r;
    {
        // Recorded before the answer goes out, so a client that has its answer finds the count
        // already raised. The route is copied so that sending needs no lock.
        std::lock_guard lock(mutex_);
        raw_.push_back(request);
        ++counts_[path];
        auto it = routes_.find(path);
        r = it == routes_.end() ? fallback_ : it->second;
    }
    switch (r.behaviour) {
        case Behaviour::Answer: {
            size_t off = 0;
            while (off < r.bytes.size()) {
                // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a
                // vanished client into an error instead of a SIGPIPE that would end the test
                // process.
                auto n = ::send(fd, r.bytes.data() + off, r.bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
            break;
        }
        case Behaviour::CloseAtOnce:
        case Behaviour::CloseUnread:
            ::close(fd);
            break;
        case Behaviour::NeverAnswer:
            // Left open on purpose; the destructor closes it after the join.
            held_.push_back(fd);
            break;
    }
}

}  // namespace tarnwick::test
