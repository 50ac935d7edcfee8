#include "tests/menubar/menubar_fixture.h"

#include <ctime>

#include "launcher/environment.h"

namespace tarnwick::test {

MenuBarTest::MenuBarTest(FakeLoop::BackgroundMode mode) : loop(mode) {
    platform::installHost(&host);
    Environment e;
    e.port = 4747;
    e.home = "/nonexistent/home";
    setRecord(std::move(e));
    ui.trayPlatform = &tray;
    http.setHandler([this](const platform::HttpRequest& r) -> std::optional<ScriptedHttp::Reply> {
        if (r.url == sessionsUrl) {
            ++sessionsAnswered;
            if (!sessions) return ScriptedHttp::Reply(ScriptedHttp::refused());
            return ScriptedHttp::Reply(ScriptedHttp::status(200, *sessions), sessionsLatency);
        }
        if (r.url == overviewUrl) {
            if (!overview) return ScriptedHttp::Reply(ScriptedHttp::refused());
            return ScriptedHttp::Reply(ScriptedHttp::status(200, *overview));
        }
        return std::nullopt;
    });
}

MenuBarTest::~MenuBarTest() {
    bar.reset();
    // Requests still on their way end within their time limit; their polls then finish and
    // free themselves.
    loop.runFor(MenuBar::requestTimeLimit + std::chrono::seconds(1));
    platform::installHost(nullptr);
}

void MenuBarTest::serveSessions(std::optional<std::string> body, std::chrono::milliseconds latency) {
    sessions = std::move(body);
    sessionsLatency = latency;
}

void MenuBarTest::serveOverview(std::optional<std::string> body) { overview = std::move(body); }

void MenuBarTest::make() {
    bar = makeMenuBar(
        testToken, [this](const std::string& path, const platform::Activation& a) { opened.emplace_back(path, a); },
        &mainView);
    // The start-up task polls the sessions, then the limits; both are answered at once, so
    // running what is due now sees both to their end.
    loop.runFor(std::chrono::milliseconds(0));
}

void MenuBarTest::pollSessions() { runToCompletion(bar->poll()); }
void MenuBarTest::pollLimits() { runToCompletion(bar->pollLimits()); }

std::string MenuBarTest::isoAgo(int seconds) const {
    const auto t = std::chrono::system_clock::to_time_t(loop.wallNow()) - seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace tarnwick::test
