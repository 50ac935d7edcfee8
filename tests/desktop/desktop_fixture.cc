/*
 * Puts the App on fakes for one test. The constructor installs the host, answers its port probe
 * from the last scripted health request and publishes a default Environment; useRecord can replace
 * that before launch, which reads the record. serveOurs or serveForeign then decides what answers
 * on the port, and the runUntil methods turn the loop until the App has got far enough. The
 * serveOurs handler reads members such as `up` and `serverToken` at each request, so a test may
 * change them mid-run.
 */
#include "tests/desktop/desktop_fixture.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "server/probes.h"

namespace tarnwick::test {

DesktopTest::DesktopTest() {
    platform::installHost(&host);
    // A port whose health probe was refused has no listener for the kernel either.
    host.open = [this] { return !http.refusedLast("http://127.0.0.1:4747/api/health"); };
    dir.write("resources/app/VERSION", "1.4.2\n");
    useRecord();
}

DesktopTest::~DesktopTest() {
    // Nothing the test left running may outlive it: a held child would keep its frame.
    for (const auto& p : procs.processes()) p->exit(0);
    // A start still under way holds the App in its frame; let it reach its end.
    if (app && app->serverBusy()) runUntilSettled();
    // The App goes while the host is still installed, so its own teardown can still reach the
    // platform.
    app.reset();
    platform::installHost(nullptr);
}

void DesktopTest::useRecord(EnvironmentMap env, bool hasUpdateKey) {
    Environment e;
    e.env = std::move(env);
    e.userHome = dir / "user";
    e.resources = dir / "resources";
    e.appVersion = version;
    e.port = port;
    e.logDir = logDir();
    e.cli = dir / "resources/bin/tarnwick";
    e.home = home();
    e.executablePath = "/opt/Tarnwick.app/Contents/MacOS/Tarnwick";
    e.bundleIdentifier = "org.tarnwick.Tarnwick";
    e.hasUpdateKey = hasUpdateKey;
    // Reads e.env because `env` was moved from above.
    e.renderer = rendererFromEnvironment(e.env);
    setRecord(std::move(e));
}

void DesktopTest::launch() {
    app = App::create();
    ui.run(*app, record().bundleIdentifier);
}

void DesktopTest::serveOurs() {
    http.setHandler([this](const platform::HttpRequest& r) -> std::optional<ScriptedHttp::Reply> {
        if (r.url != "http://127.0.0.1:4747/api/health") return std::nullopt;
        const auto n = static_cast<std::size_t>(healthRequests++);
        // With latencies {0, 50} ms, requests 0, 1 and 2 take 0, 50 and 50. The list needs at
        // least one entry: on an empty one size() - 1 wraps and the index runs past the end.
        const auto latency = healthLatencies[std::min(n, healthLatencies.size() - 1)];
        if (!up) return ScriptedHttp::Reply(ScriptedHttp::refused(), latency);
        nlohmann::json body = {{"instance", instanceProof(serverToken)}};
        if (serverVersion) body["version"] = *serverVersion;
        return ScriptedHttp::Reply(ScriptedHttp::status(200, body.dump()), latency);
    });
}

void DesktopTest::serveForeign() {
    http.answer("http://127.0.0.1:4747/api/health", ScriptedHttp::status(200, R"({"status":"ok"})"));
}

void DesktopTest::writeToken(const std::string& text) { dir.write("home/token", text); }

void DesktopTest::runUntilUrls(std::size_t count) {
    loop.runUntil([&] { return ui.web && ui.web->urls().size() >= count; });
}

void DesktopTest::runUntilPages(std::size_t count) {
    loop.runUntil([&] { return ui.web && ui.web->htmlLoads().size() >= count; });
}

void DesktopTest::runUntilSettled() {
    // Without an App the condition stays false, so launch() comes first.
    loop.runUntil([&] { return app && !app->serverBusy(); });
}

std::vector<std::string> DesktopTest::crashFiles() const { return dir.list("home/crashes"); }

// A case-sensitive substring search through URLs, header names and header values.
bool DesktopTest::anyRequestCarries(const std::string& text) const {
    for (const auto& r : http.requests()) {
        if (r.url.find(text) != std::string::npos) return true;
        for (const auto& [name, value] : r.headers) {
            if (name.find(text) != std::string::npos || value.find(text) != std::string::npos) return true;
        }
    }
    return false;
}

}  // namespace tarnwick::test
