// Two figures of server supervision, against the real demo server:
//
// 1. How soon waitUntil(true, 15) notices the server once it answers. A separate thread
//    polls the health path with plain blocking sockets every millisecond and notes when
//    the first 200 comes back; the figure is the time from then until waitUntil returns on
//    the main loop. The poller's own cost is a connect and a few hundred bytes per
//    millisecond, small beside the server's start-up.
// 2. The main thread's longest stall while a child is being stopped. A 1 ms repeating timer
//    runs on the main loop while stopChild stops a server that ignores SIGTERM (so the stop
//    takes the whole grace and ends with SIGKILL); the figure is the longest gap between
//    two ticks, less the 1 ms period.
// 3. How long the check of who holds the port takes (it runs on the main thread before
//    every load and request that carries the token): checkListener against a listener of
//    this process, through netlink, and the /proc/net/tcp reader alone for comparison.
//
//   tarnwick_server_bench <tool> [starts] [stops]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "launcher/environment.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/listeners_linux.h"
#include "platform/host.h"
#include "platform/task.h"
#include "server/listener_owner.h"
#include "server/probes.h"
#include "server/server_child.h"

extern char** environ;

namespace tarnwick {
namespace {

using namespace bench;
using namespace std::chrono_literals;

// One GET of the health path; true on a 200.
bool healthAnswers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[32] = {};
            auto n = ::recv(fd, buf, sizeof buf - 1, 0);
            ok = n >= 12 && std::string(buf, 12) == "HTTP/1.1 200";
        }
    }
    ::close(fd);
    return ok;
}

Environment benchRecord(const std::string& tool, const std::string& dir, int port) {
    Environment e;
    e.env = snapshotEnvironment(environ);
    // A fixed identifier, so no hardware is asked on every start.
    e.env["TARNWICK_MACHINE_ID"] = std::string(64, 'a');
    e.appVersion = "bench";
    e.port = port;
    e.cli = tool;
    e.home = dir + "/home";
    e.logDir = dir + "/logs";
    return e;
}


int run(const std::string& tool, int starts, int stops) {
    auto& loop = platform::gtk::glibLoop();
    platform::installLoop(&loop);
    platform::installHttp(&platform::gtk::soupHttp());
    platform::installProcesses(&platform::gtk::posixProcesses());

    char pattern[] = "/tmp/tarnwick-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    int failures = 0;

    // 1. Noticing a server that starts answering.
    std::vector<double> notice;
    for (int i = 0; i < starts; ++i) {
        const int port = freePort();
        setRecord(benchRecord(tool, dir, port));
        auto child = ServerChild::create();

        std::atomic<bool> stopPolling{false};
        std::atomic<Clock::rep> firstAnswer{0};
        std::thread poller([&] {
            while (!stopPolling) {
                if (healthAnswers(port)) {
                    firstAnswer = Clock::now().time_since_epoch().count();
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        const bool up = runToCompletion(child->startChild());
        const auto noticed = Clock::now();
        // A server that answered will answer the poller too, within a poll or so.
        if (!up) stopPolling = true;
        poller.join();
        if (!up || firstAnswer == 0) {
            std::fprintf(stderr, "start %d: the server did not come up\n", i);
            ++failures;
        } else {
            notice.push_back(ms(noticed - Clock::time_point(Clock::duration(firstAnswer.load()))));
        }
        runToCompletion(child->stopChild());
    }
    const auto n = summarise(notice);
    std::printf("waitUntil(true, 15) notices the server after its first answer: median %.1f ms, worst %.1f ms over %zu starts (target: worst <= 300 ms)\n",
                n.median, n.worst, notice.size());

    // 2. The main loop while a stubborn child is stopped.
    std::vector<double> stalls;
    double longestStop = 0;
    for (int i = 0; i < stops; ++i) {
        auto e = benchRecord(tool, dir, freePort());
        e.env["TARNWICK_DEMO_IGNORE_TERM"] = "1";
        setRecord(e);
        auto child = ServerChild::create();
        child->setStopTimings(1500ms, ServerChild::defaultPoll);
        if (!runToCompletion(child->startChild())) {
            std::fprintf(stderr, "stop %d: the server did not come up\n", i);
            ++failures;
            runToCompletion(child->stopChild());
            continue;
        }

        bool stopped = false;
        Clock::duration longest{};
        auto last = Clock::now();
        std::function<void()> tick = [&] {
            const auto now = Clock::now();
            longest = std::max(longest, now - last);
            last = now;
            if (!stopped) loop.schedule(1ms, tick);
        };
        loop.schedule(1ms, tick);
        const auto began = Clock::now();
        spawn([](std::shared_ptr<ServerChild> c, bool& done) -> Task<void> {
            co_await c->stopChild();
            done = true;
        }(child, stopped));
        loop.runUntil([&] { return stopped; });
        longestStop = std::max(longestStop, ms(Clock::now() - began));
        stalls.push_back(std::max(0.0, ms(longest) - 1.0));
    }
    const auto s = summarise(stalls);
    std::printf("main-thread stall while stopChild stops a child (%.0f ms each, SIGKILL after the grace): median %.1f ms, worst %.1f ms over %zu stops (target: worst <= 20 ms)\n",
                longestStop, s.median, s.worst, stalls.size());

    // 3. The port's holder, as every token-bearing request asks it.
    platform::installHost(&platform::nativeHost());
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    const int port = ntohs(a.sin_port);
    std::vector<double> checks, procReads;
    bool allOurs = true;
    for (int i = 0; i < 1000; ++i) {
        const auto began = Clock::now();
        allOurs = checkListener(port).ours() && allOurs;
        checks.push_back(ms(Clock::now() - began));
        const auto procBegan = Clock::now();
        (void)platform::readTcpListenersProc(static_cast<std::uint16_t>(port));
        procReads.push_back(ms(Clock::now() - procBegan));
    }
    ::close(listener);
    const auto c = summarise(checks);
    const auto p = summarise(procReads);
    std::printf("who holds the port (checkListener, netlink): median %.3f ms, worst %.3f ms over %zu checks%s; "
                "the /proc/net/tcp reader alone: median %.3f ms, worst %.3f ms\n",
                c.median, c.worst, checks.size(), allOurs ? "" : " (NOT ALL OURS)", p.median, p.worst);
    if (!allOurs) ++failures;

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    const bool met = failures == 0 && n.worst <= 300 && s.worst <= 20;
    return met ? 0 : 1;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <tool> [starts] [stops]\n", argv[0]);
        return 2;
    }
    const int starts = argc > 2 ? std::atoi(argv[2]) : 20;
    const int stops = argc > 3 ? std::atoi(argv[3]) : 5;
    return tarnwick::run(argv[1], starts, stops);
}
