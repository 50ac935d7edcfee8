// The policy the App's web view is created with, from the environment and the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "launcher/renderer.h"
#include "menubar/menu_bar.h"
#include "tests/desktop/desktop_fixture.h"
#include "tests/support/fake_tray.h"

namespace tarnwick::test {
namespace {

using platform::AccelerationPolicy;

class RendererAppTest : public DesktopTest {
protected:
    RendererAppTest() { serveForeign(); }
};

TEST_F(RendererAppTest, WebViewIsCreatedWithThePolicyTheMachineCallsFor) {
    struct Case {
        EnvironmentMap env;
        bool renderNode;
        AccelerationPolicy expected;
        int probes;  // an explicit choice needs no look at the hardware
    };
    const std::vector<Case> cases = {
        {{}, false, AccelerationPolicy::Never, 1},
        {{}, true, AccelerationPolicy::EngineDefault, 1},
        {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, AccelerationPolicy::Never, 1},
        {{{"TARNWICK_RENDERER", "gpu"}}, false, AccelerationPolicy::EngineDefault, 0},
        {{{"TARNWICK_RENDERER", "cpu"}}, true, AccelerationPolicy::Never, 0},
        {{{"TARNWICK_RENDERER", "bogus"}}, false, AccelerationPolicy::Never, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        FakeUi caseUi;  // a fresh platform for each launch
        caseUi.renderer.usableRenderNode = c.renderNode;
        useRecord(c.env);
        auto caseApp = App::create();
        caseUi.run(*caseApp, record().bundleIdentifier);
        ASSERT_NE(caseUi.web, nullptr);
        EXPECT_EQ(caseUi.web->options.acceleration, c.expected) << "case " << i;
        EXPECT_EQ(caseUi.runPolicy, c.expected) << "case " << i << ": the platform hears it before the toolkit starts";
        EXPECT_EQ(caseUi.rendererProbes, c.probes) << "case " << i;
        loop.runUntil([&] { return !caseApp->serverBusy(); });
    }
}

// The monitor's card shares the window's web process, so it draws as the window does; the
// machine is looked at once per run, and the card's view waits for the first click.
TEST_F(DesktopTest, TheCardTakesTheWindowsPolicyAtTheFirstClick) {
    FakeTray tray;
    ui.trayPlatform = &tray;
    ui.renderer.usableRenderNode = false;
    up = true;
    serveOurs();
    writeToken(token);
    launch();
    runUntilUrls(1);
    ASSERT_NE(app->menuBar, nullptr);
    EXPECT_EQ(ui.webViews.size(), 1u) << "no card before anyone asks for it";
    ASSERT_NE(tray.item, nullptr);

    tray.item->click(std::nullopt);
    ASSERT_EQ(ui.webViews.size(), 2u);
    EXPECT_EQ(ui.webViews[1]->options.relatedTo, ui.web);
    EXPECT_EQ(ui.webViews[1]->options.acceleration, AccelerationPolicy::Never);
    EXPECT_EQ(ui.rendererProbes, 1);
    // The monitor's polls are still waiting for answers this server never gives; they end
    // within their time limit once the monitor has gone.
    app->menuBar.reset();
    loop.runFor(MenuBar::requestTimeLimit + std::chrono::seconds(1));
}

}  // namespace
}  // namespace tarnwick::test
