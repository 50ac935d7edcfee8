// The window after its web process is lost: the page shown again, a status page when the
// process fails again within a minute, and nothing when the program ended it or is quitting.
#include "desktop/web_process_loss.h"

#include <gtest/gtest.h>

#include "server/status_pages.h"
#include "tests/desktop/desktop_fixture.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using platform::WebProcessEnd;

TEST(WebProcessLossRule, ShowsAgainOnceThenGivesUpWithinTheMinute) {
    // An hour past the clock's epoch, so that taking off the longest gap below, ten minutes, still
    // gives a time after it.
    const platform::Clock::time_point t0{std::chrono::hours(1)};
    struct Case {
        WebProcessEnd end;
        bool quitting;
        std::optional<platform::Clock::duration> sincePrevious;
        LossResponse expected;
    };
    // The limit itself is outside the minute: a gap of 59s gives up, one of exactly 60s shows the
    // page again. An end by the program, or any end while quitting, is ignored even 1s after a
    // loss.
    const std::vector<Case> cases = {
        {WebProcessEnd::Crashed, false, std::nullopt, LossResponse::ShowAgain},
        {WebProcessEnd::MemoryLimit, false, std::nullopt, LossResponse::ShowAgain},
        {WebProcessEnd::Crashed, false, 59s, LossResponse::ShowLostPage},
        {WebProcessEnd::MemoryLimit, false, 1s, LossResponse::ShowLostPage},
        {WebProcessEnd::Crashed, false, 60s, LossResponse::ShowAgain},
        {WebProcessEnd::Crashed, false, 10min, LossResponse::ShowAgain},
        {WebProcessEnd::EndedByUs, false, std::nullopt, LossResponse::Ignore},
        {WebProcessEnd::EndedByUs, false, 1s, LossResponse::Ignore},
        {WebProcessEnd::Crashed, true, std::nullopt, LossResponse::Ignore},
        {WebProcessEnd::MemoryLimit, true, 1s, LossResponse::Ignore},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::optional<platform::Clock::time_point> previous;
        // With a gap of 59s the previous loss lies at 59 min 1 s and this one at 60 min; without a
        // gap, previous stays empty and the loss is a first one.
        if (c.sincePrevious) previous = t0 - *c.sincePrevious;
        EXPECT_EQ(respondToWebProcessEnd(c.end, c.quitting, previous, t0), c.expected) << "case " << i;
    }
}

class WebProcessLossTest : public DesktopTest {
protected:
    // Launches against a server of ours and waits for its page.
    void launchToServerPage() {
        // Set before the launch, with the token written too, so the start finds a server already
        // answering and needs no child.
        up = true;
        serveOurs();
        writeToken(token);
        launch();
        runUntilUrls(1);
        runUntilSettled();
    }

    // Running the loop for 0s handles what is due without adding time, so the gap between two
    // losses is what the test itself lets pass.
    void loseAndSettle(WebProcessEnd end) {
        ui.web->endWebProcess(end);
        loop.runFor(0s);
    }
};

TEST_F(WebProcessLossTest, ServerPageIsReloadedThenASecondLossShowsTheStatusPage) {
    launchToServerPage();
    ASSERT_TRUE(app->loaded);
    const auto pagesBefore = ui.web->htmlLoads().size();

    loseAndSettle(WebProcessEnd::Crashed);
    EXPECT_EQ(ui.web->reloads, 1);
    EXPECT_EQ(ui.web->htmlLoads().size(), pagesBefore);
    EXPECT_TRUE(app->loaded);

    // Half a minute keeps the next loss inside the limit, and its different kind shows that a
    // crash and a memory end count together.
    loop.runFor(30s);
    loseAndSettle(WebProcessEnd::MemoryLimit);
    EXPECT_EQ(ui.web->reloads, 1);
    ASSERT_EQ(ui.web->htmlLoads().size(), pagesBefore + 1);
    EXPECT_EQ(ui.web->htmlLoads().back(), statusPage(webProcessLostBody("Primary+r")));
    EXPECT_FALSE(app->loaded);

    // Reload from there runs the start sequence, which finds the server and its page again.
    ui.findItem("Reload")->action();
    // The list of URLs keeps the one from the launch, so the new start's request is the second.
    runUntilUrls(2);
    EXPECT_TRUE(app->loaded);
    EXPECT_EQ(ui.web->urls().back(), ui.web->urls().front());
}

TEST_F(WebProcessLossTest, LossesAMinuteApartEachShowThePageAgain) {
    launchToServerPage();
    loseAndSettle(WebProcessEnd::Crashed);
    // Counted from the loss just before, 61s is past the limit, so this one is treated as a first
    // loss again.
    loop.runFor(61s);
    loseAndSettle(WebProcessEnd::Crashed);
    EXPECT_EQ(ui.web->reloads, 2);
    EXPECT_TRUE(app->loaded);
}

TEST_F(WebProcessLossTest, StatusPageIsLoadedAgainNotReloaded) {
    serveForeign();
    writeToken(token);
    launch();
    runUntilSettled();
    const auto shown = ui.web->htmlLoads().back();
    ASSERT_EQ(shown, statusPage(portInUseBody(port, "Primary+r", std::nullopt, defaultHolders)));

    loseAndSettle(WebProcessEnd::Crashed);
    EXPECT_EQ(ui.web->reloads, 0);
    ASSERT_GE(ui.web->htmlLoads().size(), 2u);
    EXPECT_EQ(ui.web->htmlLoads().back(), shown);
}

TEST_F(WebProcessLossTest, EndsTheProgramCausedChangeNothing) {
    launchToServerPage();
    // Counts status pages and server pages alike, but not reloads, which have their own counter:
    // the one reload below leaves this number unchanged.
    const auto loadsBefore = ui.web->loads.size();

    loseAndSettle(WebProcessEnd::EndedByUs);
    EXPECT_EQ(ui.web->reloads, 0);
    // Not counted either: the next real loss is a first one.
    loseAndSettle(WebProcessEnd::Crashed);
    EXPECT_EQ(ui.web->reloads, 1);

    // Puts the last loss outside the minute, where it would otherwise bring a second reload; that
    // none comes is then due to the quitting alone.
    loop.runFor(61s);
    ui.requestTerminate();
    loseAndSettle(WebProcessEnd::Crashed);
    EXPECT_EQ(ui.web->reloads, 1);
    EXPECT_EQ(ui.web->loads.size(), loadsBefore);
}

}  // namespace
}  // namespace tarnwick::test
