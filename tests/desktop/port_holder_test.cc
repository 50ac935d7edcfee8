// The token goes only to a port the user's own program holds: the handover, every later load
// of the window and the card, and the monitor's polls ask the kernel first. Another user on
// the port takes the window to the port-in-use page; an empty port only fails a request.
#include <gtest/gtest.h>

#include "server/listener_owner.h"
#include "server/start_sequence.h"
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

    // The card made by the last launch: its view is the last one made.
    FakeWebView& card() { return *ui.webViews.back(); }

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
// Naming a program means reading every process's descriptors: only the page that names one
// does it, never the handover, the card or the polls, which run on the main thread.
TEST_F(PortHolderTest, OnlyThePortInUsePageLooksForTheProgramsThatHoldThePort) {
    handOverAndOpenTheCard();
    loop.runFor(10s);
    EXPECT_EQ(host.holderLookups, 0);
}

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

// The proven listener gone and nobody on the port: the lease ends, the window and the card
// lose their pages, and the window says the server has stopped. A listener of the user's
// that comes back later gets nothing until Reload proves one again.
TEST_F(PortHolderTest, AnEmptyPortEndsTheLeaseOnTheNotStartedPage) {
    handOverAndOpenTheCard();
    const auto bearerBefore = bearerRequests();

    up = false;
    host.listeners = listenersOf({});
    loop.runFor(MenuBar::sessionsInterval);
    EXPECT_EQ(bearerRequests(), bearerBefore);
    EXPECT_FALSE(app->loaded);
    EXPECT_EQ(card().loads.back().kind, FakeWebView::Load::Kind::Html);
    EXPECT_NE(ui.web->htmlLoads().back().find("Tarnwick didn't start"), std::string::npos) << ui.web->htmlLoads().back();
    EXPECT_EQ(ui.web->reloads, 0);

    host.listeners = listenersOf({onLoopback(ownUid)});
    loop.runFor(3 * MenuBar::sessionsInterval);
    EXPECT_EQ(bearerRequests(), bearerBefore);
}

// The lease is the proven sockets, not the port's owner: whatever replaces them, even a
// listener of the user's own, ends it at the next check. The page and the card go at once,
// the page processes are told to cancel, and the window shows what holds the port.
TEST_F(PortHolderTest, WhateverReplacesTheProvenListenerEndsTheLease) {
    // The user's own program is described as the page can; another user's is named.
    const std::string ownPortInUse = "Something else is using port 4747";
    const std::string named = "belongs to another user of this computer: mallory.";
    const struct {
        const char* name;
        platform::TcpListeners now;
        bool answers;
        std::string page;
    } cases[] = {
        {"the user's own listener bound again", listenersOf({leased(ownUid, 99)}), true, ownPortInUse},
        {"another user's listener", listenersOf({leased(strangerUid, 98)}), true, named},
        {"another user's listener that does not answer", listenersOf({leased(strangerUid, 98)}), false, named},
        {"nobody", listenersOf({}), false, "Tarnwick didn't start"},
        {"a kernel that cannot be read", unreadableListeners(), true, ownPortInUse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.listeners = listenersOf({onLoopback(ownUid)});
        handOverAndOpenTheCard();
        ASSERT_EQ(ui.guardSwitches, std::vector<bool>{true});
        const auto pages = ui.web->htmlLoads().size();

        host.listeners = c.now;
        up = c.answers;
        loop.runFor(leaseCheckInterval);
        runUntilPages(pages + 2);
        const auto bearer = bearerRequests();

        EXPECT_FALSE(app->loaded);
        EXPECT_FALSE(app->tokenInForce());
        EXPECT_EQ(ui.guardSwitches, (std::vector<bool>{true, false}));
        EXPECT_EQ(ui.web->pageProcessEnds, 1) << "the page goes before the port can change hands";
        EXPECT_EQ(ui.web->htmlLoads()[pages], "");
        EXPECT_NE(ui.web->htmlLoads().back().find(c.page), std::string::npos) << ui.web->htmlLoads().back();
        EXPECT_EQ(card().loads.back().kind, FakeWebView::Load::Kind::Html);
        EXPECT_EQ(card().loads.back().content, "");

        // Nothing more with the token, from the polls or from opening the card again.
        loop.runFor(3 * MenuBar::sessionsInterval);
        tray.card->close();
        tray.item->click(std::nullopt);
        EXPECT_EQ(bearerRequests(), bearer);
        EXPECT_EQ(card().urls().size(), 1u);
        loop.runFor(MenuBar::requestTimeLimit + 1s);
        app.reset();
        ui.guardSwitches.clear();
    }
}

// The card stops with the window: no token, no page. Its view keeps to the server's pages
// and hands web links the user follows to the browser, as the main window does.
TEST_F(PortHolderTest, TheCardEmptiesWithTheTokenAndKeepsToTheServersPages) {
    handOverAndOpenTheCard();
    using platform::NavigationPolicy;
    const struct {
        const char* url;
        bool gesture;
        NavigationPolicy policy;
        bool opened;
    } cases[] = {
        {"http://127.0.0.1:4747/?view=menubar", false, NavigationPolicy::Allow, false},
        {"about:blank", false, NavigationPolicy::Allow, false},
        {"https://example.com/docs", true, NavigationPolicy::Cancel, true},
        {"http://example.com/", false, NavigationPolicy::Cancel, false},
        {"mailto:a@example.com", true, NavigationPolicy::Cancel, false},
        {"file:///etc/passwd", true, NavigationPolicy::Cancel, false},
        {"http://127.0.0.1:4748/", true, NavigationPolicy::Cancel, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto opened = workspace.opened.size();
        EXPECT_EQ(card().navigation.action({std::string(c.url), c.gesture}), c.policy);
        EXPECT_EQ(workspace.opened.size(), opened + (c.opened ? 1 : 0));
    }

    app->menuBar->setToken({});
    EXPECT_EQ(card().loads.back().kind, FakeWebView::Load::Kind::Html);
    EXPECT_EQ(card().loads.back().content, "");
    EXPECT_EQ(card().navigation.action({std::string("http://127.0.0.1:4747/?view=menubar"), false}),
              NavigationPolicy::Cancel);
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
        // Reload runs the start sequence again, which ends on the same page.
        runUntilSettled();
        EXPECT_EQ(ui.web->urls().size(), urls);
        EXPECT_EQ(ui.web->reloads, 0);
        EXPECT_FALSE(app->loaded);
        EXPECT_NE(ui.web->htmlLoads().back().find("belongs to another user of this computer: mallory."), std::string::npos)
            << ui.web->htmlLoads().back();
        // The monitor's first polls are still on their way; they end before the App goes.
        loop.runFor(MenuBar::requestTimeLimit + 1s);
        app.reset();
    }
}

}  // namespace
}  // namespace tarnwick::test
