#pragma once
// The monitor on the fake platform: a loop on a virtual clock (wall time starts at
// 2025-03-04T05:06:07Z), scripted answers for the two API paths, a recording tray and UI.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar/menu_bar.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_loop.h"
#include "tests/support/fake_tray.h"
#include "tests/support/fake_ui.h"
#include "tests/support/scripted_http.h"

namespace tarnwick::test {

inline constexpr const char* sessionsUrl = "http://127.0.0.1:4747/api/sessions";
inline constexpr const char* overviewUrl = "http://127.0.0.1:4747/api/agents/overview";
inline constexpr const char* testToken = "c0ffee00c0ffee00c0ffee00c0ffee00";

class MenuBarTest : public ::testing::Test {
protected:
    explicit MenuBarTest(FakeLoop::BackgroundMode mode = FakeLoop::BackgroundMode::Inline);
    ~MenuBarTest() override;

    // What the server answers from now on; nothing (refused) when unset.
    void serveSessions(std::optional<std::string> body, std::chrono::milliseconds latency = {});
    void serveOverview(std::optional<std::string> body);
    // Makes the monitor, and lets its first sessions poll and limits poll finish.
    void make();
    // One poll of each kind, run to the end.
    void pollSessions();
    void pollLimits();

    // An ISO text `seconds` away from the virtual wall clock's now.
    std::string isoAgo(int seconds) const;

    QuietPortHost host;
    FakeLoop loop;
    ScriptedHttp http;
    FakeUi ui;
    FakeTray tray;
    FakeWebView mainView{platform::WebViewOptions{}};
    std::unique_ptr<MenuBar> bar;
    // Every openMain call: the path and the activation.
    std::vector<std::pair<std::string, platform::Activation>> opened;

    std::optional<std::string> sessions;
    std::chrono::milliseconds sessionsLatency{0};
    std::optional<std::string> overview;
    int sessionsAnswered = 0;
};

}  // namespace tarnwick::test
