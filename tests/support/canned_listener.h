#pragma once
// A tiny TCP listener on 127.0.0.1 (a free port) that answers each request with canned
// bytes, for tests of the real HTTP client and the probes.
//
//   tarnwick::test::CannedListener server;
//   server.route("/api/health", CannedListener::http(500, "oops"));
//   server.route("/api/version", {CannedListener::Behaviour::CloseAtOnce});
//   ... probe http://127.0.0.1:<server.port()>/api/health ...
//   EXPECT_EQ(server.requests("/api/health"), 1);
//
// Unrouted paths get a 404. Every answer closes its connection. Behaviours:
//   Answer       write `bytes` (anything: HTTP or not) and close;
//   CloseAtOnce  as the fallback: close every connection right after accepting it, without
//                reading (routes are then ignored); as a route it acts as CloseUnread;
//   CloseUnread  read the request, then close without a byte;
//   NeverAnswer  read the request and hold the connection open until the listener ends.
// requests() counts requests read per path; connections() counts accepted connections.
// freePort() gives a loopback port nothing listens on, kept from other programs for the
// rest of the run; a server that binds with SO_REUSEADDR can still listen there.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::test {

class CannedListener {
public:
    enum class Behaviour { Answer, CloseAtOnce, CloseUnread, NeverAnswer };
    struct Route {
        Behaviour behaviour = Behaviour::Answer;
        std::string bytes;
    };

    CannedListener();
    ~CannedListener();
    CannedListener(const CannedListener&) = delete;
    CannedListener& operator=(const CannedListener&) = delete;

    int port() const { return port_; }
    void route(const std::string& path, Route r);
    void fallback(Route r);  // for paths without a route (default: a 404)

    int requests(const std::string& path) const;
    int connections() const { return connections_.load(); }
    std::vector<std::string> rawRequests() const;

    // A complete HTTP/1.1 answer with a Content-Length and "Connection: close".
    static Route http(int status, const std::string& body,
                      const std::string& contentType = "application/json");
    static int freePort();

private:
    void serve();
    void handle(int fd);

    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    Route fallback_;
    std::map<std::string, int> counts_;
    std::vector<std::string> raw_;
    std::vector<int> held_;
    std::atomic<int> connections_{0};
};

}  // namespace tarnwick::test
