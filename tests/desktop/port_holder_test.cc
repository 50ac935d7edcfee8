// The token goes only to a port the user's own program holds: the handover, every later load
// of the window and the card, and the monitor's polls ask the kernel first. Another user on
// the port takes the window to the port-in-use page; an empty port only fails a request.
#include <gtest/gtest.h>

#include "server/listener_owner.h"
#include "server/status_pages.h"
#include "tests/desktop/desktop_fixture.h"
#include "tests/support/fake_tray.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

const std::string serverPage = std::string("http://127.0.0.1:4747/#token=") + DesktopTest::token;
const std::string strangerPage = statusPage(portInUseBody(4747, "Primary+r", std::string("mallory")));

class PortHolderTest : public DesktopTest {
protected:
    PortHolderTest() { ui.trayPlatform = &tray; }

    // Our server answers, its page is loaded and the card has been opened once.
    void handOverAndOpenTheCard() {
        up = true;
        serveOurs();
        writeToken(token);
        launch();
        runUntilUrls(1);
        ASSERT_TRUE(app->loaded);
        tray.item->click(std::nullopt);
        ASSERT_EQ(card().urls().size(), 1u);
    }

    FakeWebView& card() { return *ui.webViews.at(1); }

    // Requests that carried the token as a bearer credential.
    std::size_t bearerRequests() const {
        std::size_t n = 0;
        for (const auto& r : http.requests()) {
            for (const auto& [name, value] : r.headers) n += name == "Authorization" ? 1 : 0;
        }
        return n;
    }

    FakeTray tray;
};

TEST_F(PortHolderTest, AReplayedProofFromAnotherUsersListenerGetsThePortInUsePageNamingThem) {
    up = true;
    serveOurs();  // the proof is right: it was read while our server ran
    writeToken(token);
    host.listeners = listenersOf({onLoopback(strangerUid)});
    host.accounts[strangerUid] = "<b>m&m</b>";
    launch();
    runUntilSettled();

    const auto page = ui.web->htmlLoads().back();
    EXPECT_EQ(page, statusPage(portInUseBody(4747, "Primary+r", std::string("<b>m&m</b>"))));
    EXPECT_NE(page.find("belongs to another user of this computer: &lt;b&gt;m&amp;m&lt;/b&gt;."), std::string::npos);
    EXPECT_TRUE(ui.web->urls().empty());
    EXPECT_FALSE(app->loaded);
    EXPECT_EQ(app->menuBar, nullptr);
    EXPECT_FALSE(anyRequestCarries(token));
}

TEST_F(PortHolderTest, TheUsersOwnForeignProgramGetsThePortInUsePageNamingIt) {
    serveForeign();
    writeToken(token);
    // /proc shows no process of the user's holding the socket (it went, or hides its fds).
    host.holders.clear();
    launch();
    runUntilSettled();
    EXPECT_EQ(ui.web->htmlLoads().back(), statusPage(portInUseBody(4747, "Primary+r", std::nullopt, std::vector<platform::SocketHolder>{})));
    EXPECT_NE(ui.web->htmlLoads().back().find("The program on port 4747 is a program that could not be identified."),
              std::string::npos);
}

// A program of the user's own that holds the port but does not answer as a server does (an
// ordinary file server answering 404): no child is started, which could only fail to listen;
// after the start's budget, in which a service of ours would have answered, the page names
// the program.
TEST_F(PortHolderTest, AListenerOfTheUsersOwnThatDoesNotAnswerStartsNoChildAndIsNamed) {
    http.answer("http://127.0.0.1:4747/api/health", ScriptedHttp::status(404, "File not found"));
    auto listener = onLoopback(ownUid);
    listener.inode = 31337;
    host.listeners = listenersOf({listener});
    host.holders[31337] = {{1234, "python3"}, {1240, "<sh>"}};
    launch();
    runUntilSettled();
    EXPECT_TRUE(procs.processes().empty());
    const auto page = ui.web->htmlLoads().back();
    EXPECT_EQ(page, statusPage(portInUseBody(4747, "Primary+r", std::nullopt, host.holders[31337])));
    EXPECT_NE(page.find("The programs on port 4747 are python3 (process 1234) and &lt;sh&gt; (process 1240)."),
              std::string::npos);
    EXPECT_TRUE(crashFiles().empty());
    EXPECT_FALSE(app->loaded);
}

// Another user's listener that does not answer: the page names them at once, no child.
TEST_F(PortHolderTest, AStrangersSilentListenerStartsNoChild) {
    http.answer("http://127.0.0.1:4747/api/health", ScriptedHttp::timedOut());
    host.listeners = listenersOf({onLoopback(strangerUid)});
    launch();
    runUntilSettled();
    EXPECT_TRUE(procs.processes().empty());
    EXPECT_EQ(ui.web->htmlLoads().back(), strangerPage);
}

// The loader's floor gives the port time to change hands after the proof: the kernel is
// asked again right before the page is requested.
TEST_F(PortHolderTest, TheKernelIsAskedAgainRightBeforeTheServerPageIsRequested) {
    up = true;
    serveOurs();
    writeToken(token);
    launch();
    loop.schedule(1s, [this] { host.listeners = listenersOf({onLoopback(strangerUid)}); });
    runUntilSettled();

    EXPECT_EQ(ui.web->htmlLoads().back(), strangerPage);
    EXPECT_TRUE(ui.web->urls().empty());
    EXPECT_FALSE(app->loaded);
}

TEST_F(PortHolderTest, AStrangerWhoTakesThePortLaterGetsNoPollAndUnloadsBothPages) {
    handOverAndOpenTheCard();
    const auto bearerBefore = bearerRequests();
    ASSERT_GT(bearerBefore, 0u);

    host.listeners = listenersOf({onLoopback(strangerUid)});
    loop.runFor(MenuBar::sessionsInterval);

    EXPECT_EQ(bearerRequests(), bearerBefore);
    EXPECT_FALSE(app->loaded);
    EXPECT_EQ(ui.web->htmlLoads().back(), strangerPage);
    ASSERT_FALSE(card().loads.empty());
    EXPECT_EQ(card().loads.back().kind, FakeWebView::Load::Kind::Html);
    EXPECT_EQ(card().loads.back().content, "");

    // Later polls find the same stranger and change nothing further.
    const auto pages = ui.web->htmlLoads().size();
    const auto cardLoads = card().loads.size();
    loop.runFor(3 * MenuBar::sessionsInterval);
    EXPECT_EQ(ui.web->htmlLoads().size(), pages);
    EXPECT_EQ(card().loads.size(), cardLoads);
    EXPECT_EQ(bearerRequests(), bearerBefore);

    // Opening the card asks again and loads nothing for the stranger.
    tray.card->close();
    tray.item->click(std::nullopt);
    EXPECT_EQ(card().urls().size(), 1u);
}

TEST_F(PortHolderTest, AnEmptyPortOnlyFailsThePollsMadeMeanwhile) {
    handOverAndOpenTheCard();
    const auto bearerBefore = bearerRequests();

    // Reload on an empty port starts the server again (see the reload cases); the polls
    // only skip their turn.
    host.listeners = listenersOf({});
    loop.runFor(MenuBar::sessionsInterval);
    EXPECT_EQ(bearerRequests(), bearerBefore);
    EXPECT_TRUE(app->loaded);
    EXPECT_EQ(ui.web->htmlLoads().size(), 1u);  // the loader only
    EXPECT_EQ(card().loads.size(), 1u);

    host.listeners = listenersOf({onLoopback(ownUid)});
    loop.runFor(MenuBar::sessionsInterval);
    EXPECT_GT(bearerRequests(), bearerBefore);
    ui.findItem("Reload")->action();
    loop.runUntil([&] { return ui.web->reloads == 1; });
}

// Every other way the token leaves for the port, with another user holding it now.
TEST_F(PortHolderTest, EachLoadThatCarriesTheTokenAsksFirst) {
    struct Case {
        const char* name;
        std::function<void(App&)> act;
    };
    const Case cases[] = {
        {"Reload while the server page shows", [this](App&) { ui.findItem("Reload")->action(); }},
        {"the reload after a lost web process",
         [this](App&) {
             ui.web->endWebProcess(platform::WebProcessEnd::Crashed);
             loop.runFor(0ms);
         }},
        {"open-main with a ticket", [](App& a) { a.menuBar->openMain("?t=7", {}); }},
        {"a server page the window would show",
         [this](App&) {
             EXPECT_EQ(ui.web->navigation.action({std::string("http://127.0.0.1:4747/board"), true}),
                       platform::NavigationPolicy::Cancel);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.listeners = listenersOf({onLoopback(ownUid)});
        up = true;
        serveOurs();
        writeToken(token);
        launch();
        runUntilUrls(1);
        const auto urls = ui.web->urls().size();

        host.listeners = listenersOf({onLoopback(strangerUid)});
        c.act(*app);
        EXPECT_EQ(ui.web->urls().size(), urls);
        EXPECT_EQ(ui.web->reloads, 0);
        EXPECT_FALSE(app->loaded);
        EXPECT_EQ(ui.web->htmlLoads().back(), strangerPage);
        // The monitor's first polls are still on their way; they end before the App goes.
        loop.runFor(MenuBar::requestTimeLimit + 1s);
        app.reset();
    }
}

}  // namespace
}  // namespace tarnwick::test
