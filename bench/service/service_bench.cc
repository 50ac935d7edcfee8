// How long switching the background service takes each way against a real systemd user
// manager, and the main thread's longest stall meanwhile. Each switch runs the steps the
// page's switch runs, with the same platform pieces: on, the server child is stopped, the
// unit is written, enabled and started (its start job awaited), and the service's server
// is waited for; off, the unit is stopped, disabled and removed, the port is waited on to go
// quiet, and the child is started again. A 1 ms repeating timer on the main loop measures
// the stall: the longest gap between two ticks, less the period.
//
//   tarnwick_service_bench <tool> <unit template> <unit folder> [switches]
//
// Needs DBUS_SESSION_BUS_ADDRESS to name the user manager's bus (run.sh starts one).
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "launcher/environment.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/gtk_login_service.h"
#include "platform/task.h"
#include "server/probes.h"
#include "server/server_child.h"
#include "services/service_state.h"

extern char** environ;

namespace tarnwick {
namespace {

using namespace bench;
using namespace std::chrono_literals;


using Done = std::function<void(std::optional<std::string>)>;

Task<bool> switchOn(std::shared_ptr<ServerChild> child, platform::LoginService& service) {
    co_await child->stopChild();
    std::function<void(Done)> registerCall = [&service](Done done) { service.registerService(std::move(done)); };
    const auto failed = co_await fromCallback<std::optional<std::string>>(std::move(registerCall));
    if (failed) {
        std::fprintf(stderr, "register failed: %s\n", failed->c_str());
        co_return false;
    }
    std::function<bool()> failing = [&service] { return service.failing(); };
    co_return co_await waitUntil(true, 15, std::move(failing));
}

Task<bool> switchOff(std::shared_ptr<ServerChild> child, platform::LoginService& service) {
    std::function<void(Done)> unregisterCall = [&service](Done done) { service.unregisterService(std::move(done)); };
    const auto failed = co_await fromCallback<std::optional<std::string>>(std::move(unregisterCall));
    if (failed) std::fprintf(stderr, "unregister failed: %s\n", failed->c_str());
    (void)co_await waitUntil(false, 10);
    if (co_await alive()) co_return false;
    co_return co_await child->startChild();
}

// Runs `task` while the 1 ms timer ticks; its time and the longest stall.
struct Measured {
    bool ok = false;
    double took = 0;
    double stall = 0;
};

Measured measure(Task<bool> task) {
    auto& loop = platform::loop();
    bool done = false;
    bool ok = false;
    Clock::duration longest{};
    auto last = Clock::now();
    platform::TimerId pending{};
    std::function<void()> tick = [&] {
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
        pending = loop.schedule(1ms, tick);
    };
    pending = loop.schedule(1ms, tick);
    const auto began = Clock::now();
    spawn([](Task<bool> t, bool& ok, bool& done) -> Task<void> {
        ok = co_await std::move(t);
        done = true;
    }(std::move(task), ok, done));
    loop.runUntil([&] { return done; });
    // The timer refers to this frame: it goes with it.
    loop.cancel(pending);
    return {ok, ms(Clock::now() - began), std::max(0.0, ms(longest) - 1.0)};
}

int run(const std::string& tool, const std::string& unitTemplate, const std::string& folder, int switches) {
    platform::installLoop(&platform::gtk::glibLoop());
    platform::installHttp(&platform::gtk::soupHttp());
    platform::installProcesses(&platform::gtk::posixProcesses());

    char pattern[] = "/tmp/tarnwick-service-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    Environment e;
    e.env = snapshotEnvironment(environ);
    e.env["TARNWICK_MACHINE_ID"] = std::string(64, 'a');
    e.appVersion = "bench";
    e.port = freePort();
    e.cli = tool;
    // The unit runs the bundle's executable in command mode, which becomes the tool beside it
    // (<bundle>/Contents/Resources/bin/tarnwick and <bundle>/Contents/MacOS/Tarnwick).
    e.executablePath =
        (std::filesystem::path(tool).parent_path().parent_path().parent_path() / "MacOS" / "Tarnwick").string();
    e.home = dir + "/home";
    e.logDir = dir + "/logs";
    setRecord(e);

    platform::gtk::LoginServiceSystemd service("tarnwick-bench.service", unitTemplate, folder);
    service.setDefinition(serviceDefinition());
    auto child = ServerChild::create();
    int failures = 0;
    if (!runToCompletion(child->startChild())) {
        std::fprintf(stderr, "the server child did not come up\n");
        return 1;
    }
    // The program has its session bus connection long before any switch; its first
    // connection is not part of a switch.
    (void)service.status();
    std::vector<double> onTimes, offTimes, onStalls, offStalls;
    for (int i = 0; i < switches; ++i) {
        const auto on = measure(switchOn(child, service));
        if (!on.ok) ++failures;
        onTimes.push_back(on.took);
        onStalls.push_back(on.stall);
        const auto off = measure(switchOff(child, service));
        if (!off.ok) ++failures;
        offTimes.push_back(off.took);
        offStalls.push_back(off.stall);
    }
    runToCompletion(child->stopChild());
    const auto a = summarise(onTimes), b = summarise(offTimes), c = summarise(onStalls), d = summarise(offStalls);
    std::printf("switching on (stop the child, write, enable and start the unit, its server answers): median %.0f ms, worst %.0f ms over %d\n",
                a.median, a.worst, switches);
    std::printf("switching off (stop, disable and remove the unit, port quiet, child answers): median %.0f ms, worst %.0f ms over %d\n",
                b.median, b.worst, switches);
    std::printf("main-thread stall while switching on: median %.1f ms, worst %.1f ms; off: median %.1f ms, worst %.1f ms (target: worst <= 20 ms)\n",
                c.median, c.worst, d.median, d.worst);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return failures == 0 && c.worst <= 20 && d.worst <= 20 ? 0 : 1;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <tool> <unit template> <unit folder> [switches]\n", argv[0]);
        return 2;
    }
    return tarnwick::run(argv[1], argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 5);
}
