// The main loop while an update is downloaded, hashed and unpacked. A 1 ms repeating timer
// runs on the GLib main loop while the desktop's own helper client runs `tarnwick-update
// prepare` against a 50 MB release served on loopback, reading its progress lines as the
// dialog does; the figure is the longest gap between two ticks, less the 1 ms period.
//
//   tarnwick_update_bench <installed Tarnwick.app> <release archive> <private key PEM>
//
// The updater refuses to run as root, so as root the helper is started as nobody through
// setpriv (run.sh hands the staged files to nobody).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "launcher/environment.h"
#include "platform/gtk/backend.h"
#include "platform/task.h"
#include "update/helper_client.h"

// Measures how far a 1 ms timer on the main loop slips while the helper prepares a release. run
// first has the helper sign the archive for a loopback Server whose port is already known, then
// hands that Server the signed feed and the archive bytes and points the record's environment at
// the feed's address. An idle pass gives a baseline, and then each run drives the loop until the
// helper ends, keeping the longest gap between ticks. The worst stall over the runs, together with
// the count of runs that did not end in a prepared release, decides the exit status.
extern char** environ;

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keeps the fraction: a gap of 1,250,000 ns comes out as 1.25, where a cast to whole milliseconds
// would give 1.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A file that cannot be opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Serves two paths over plain blocking sockets on its own thread, one connection at a time.
class Server {
public:
    // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // port must be known before start, because the archive's URL goes into the feed that start is
    // given.
    Server() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 8);
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Both bodies are stored before the thread exists and are not changed afterwards, so the
    // thread reads them without a lock.
    void start(std::string feed, std::string archive) {
        feed_ = std::move(feed);
        archive_ = std::move(archive);
        std::thread([this] {
            while (true) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char buffer[4096];
                std::string request;
                // A request can arrive in several pieces, so reading goes on until the blank line
                // that ends its headers, or until the peer closes or an error occurs.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::read(c, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                // Only a request that begins with the feed's path gets the feed; whatever else is
                // asked for gets the archive.
                const std::string& body = request.find("GET /feed.json") == 0 ? feed_ : archive_;
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\nConnection: close\r\n\r\n";
                send(c, head);
                send(c, body);
                ::close(c);
            }
        }).detach();
    }

private:
    // write may take only part of a large body, so the view is advanced by what was accepted and
    // the rest is tried again. An error drops the remainder of the answer.
    static void send(int c, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(c, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::string feed_, archive_;
};

// Returns only what the command wrote to standard output. The exit status is not passed on, so a
// caller sees a failure as empty output, as does a popen that fails.
std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

int run(const std::string& app, const std::string& archivePath, const std::string& key) {
    auto& loop = platform::gtk::glibLoop();
    platform::installLoop(&loop);
    platform::installProcesses(&platform::gtk::posixProcesses());

    const std::string helper = app + "/Contents/MacOS/tarnwick-update";
    Server server;
    const std::string feed = capture("'" + helper + "' sign --key '" + key + "' --archive '" + archivePath +
                                     "' --url '" + server.url("/release.tar.gz") + "' --version 0.2.0");
    if (feed.empty()) {
        std::fprintf(stderr, "signing the release failed\n");
        return 1;
    }
    const std::string archive = readFile(archivePath);
    // Passed as copies: the archive's size is still needed for the report of each run.
    server.start(feed, archive);

    Environment e;
    e.env = snapshotEnvironment(environ);
    e.env["TARNWICK_UPDATE_FEED"] = server.url("/feed.json");
    setRecord(e);

    const std::string executable = helper;
    const std::vector<std::string> arguments = {"prepare"};

    // The same timer with nothing else going on: what the machine itself costs the loop.
    {
        bool idleDone = false;
        Clock::duration longest{};
        auto last = Clock::now();
        const auto until = last + 2s;
        // Each tick books the next one, so a blocked loop shows up as one long gap. Ticks at 0, 1,
        // 2 and 9 ms give a longest gap of 7 ms, reported as a 6 ms stall.
        std::function<void()> tick = [&] {
            const auto now = Clock::now();
            longest = std::max(longest, now - last);
            last = now;
            // The last tick returns without booking another, so no timer is left that refers to
            // this block's variables.
            if (now >= until) {
                idleDone = true;
                return;
            }
            loop.schedule(1ms, tick);
        };
        loop.schedule(1ms, tick);
        loop.runUntil([&] { return idleDone; });
        std::printf("idle main loop for comparison: longest stall %.2f ms over 2 s\n", std::max(0.0, ms(longest) - 1.0));
    }

    // Five runs unless the variable says otherwise; atoi turns text that does not start with a
    // number into 0, and then the loop body is not entered.
    const int runs = std::getenv("TARNWICK_BENCH_RUNS") ? std::atoi(std::getenv("TARNWICK_BENCH_RUNS")) : 5;
    double worst = 0;
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        bool ended = false;
        int lines = 0;
        // Stays as it is when the helper ends without reporting either a prepared release or an
        // error, and such a run counts as failed.
        std::string outcome = "no answer";
        Clock::duration longest{};
        auto last = Clock::now();
        const auto began = last;
        std::function<void()> tick = [&] {
            const auto now = Clock::now();
            longest = std::max(longest, now - last);
            last = now;
            if (!ended) loop.schedule(1ms, tick);
        };
        loop.schedule(1ms, tick);
        update::runHelper(
            executable, arguments,
            [&](const nlohmann::json& line) {
                // Every report line is counted, but only these two keys change the outcome, and a
                // later one replaces an earlier one.
                ++lines;
                if (line.contains("prepared")) outcome = "prepared " + line["prepared"].get<std::string>();
                if (line.contains("error")) outcome = "error: " + line["error"].get<std::string>();
            },
            [&] { ended = true; });
        loop.runUntil([&] { return ended; });
        const double total = ms(Clock::now() - began);
        const double stall = std::max(0.0, ms(longest) - 1.0);

        std::printf("run %d: %.1f MB archive downloaded, hashed, unpacked and checked in %.0f ms (%d report lines), longest stall %.2f ms: %s\n",
                    run + 1, static_cast<double>(archive.size()) / 1e6, total, lines, stall, outcome.c_str());
        worst = std::max(worst, stall);
        if (!outcome.starts_with("prepared ")) ++failures;
        // The prefix "prepared " is 9 characters long, so substr(9) leaves just the path the
        // helper reported. Removing it keeps unpacked releases from piling up over the runs; an
        // error while removing is ignored and does not fail the run.
        if (outcome.starts_with("prepared ")) {
            std::error_code ec;
            std::filesystem::remove_all(outcome.substr(9), ec);
        }
    }
    std::printf("main-loop stall while the updater prepares a release: worst %.2f ms over %d runs (target: < 5 ms)\n", worst, runs);
    // The idle figure plays no part here. A worst stall of 4.9 ms passes and one of exactly 5 ms
    // does not.
    return failures == 0 && worst < 5 ? 0 : 1;
}

}  // namespace
}  // namespace tarnwick

// Wrong usage exits with 2, which keeps it apart from the 1 that run returns for a failed or too
// slow benchmark.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <installed Tarnwick.app> <release archive> <private key PEM>\n", argv[0]);
        return 2;
    }
    return tarnwick::run(argv[1], argv[2], argv[3]);
}
