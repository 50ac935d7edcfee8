// The card's toggle and placement, its new-window requests, and what a click on a
// notification does.

#include <string>
#include <vector>

#include "server/start_sequence.h"
#include "tests/menubar/menubar_fixture.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

const std::string cardPage = std::string("http://127.0.0.1:4747/?view=menubar#token=") + testToken;

TEST_F(MenuBarTest, TheCardIsMadeAtTheFirstClickAsTheServersPageWithoutTheBridge) {
    make();
    // Nothing of the card exists before anyone asks for it.
    EXPECT_EQ(tray.card, nullptr);
    EXPECT_TRUE(ui.webViews.empty());

    tray.item->click(platform::Point{900, 12});
    ASSERT_NE(tray.card, nullptr);
    EXPECT_EQ(tray.card->options.size.width, 380);
    EXPECT_EQ(tray.card->options.size.height, 480);
    ASSERT_EQ(ui.webViews.size(), 1u);
    const auto& options = ui.webViews[0]->options;
    EXPECT_EQ(options.userScript, "");
    EXPECT_EQ(options.messageHandler, "");
    EXPECT_EQ(options.relatedTo, &mainView);
    EXPECT_EQ(&tray.card->content, ui.webViews[0]);
}

// The card draws in the main view's web process: it takes the policy that view was made
// with, whatever the machine would say if asked again now.
TEST_F(MenuBarTest, TheCardDrawsAsTheMainViewWasToldWithoutAskingTheMachine) {
    for (const auto policy : {platform::AccelerationPolicy::Never, platform::AccelerationPolicy::EngineDefault}) {
        SCOPED_TRACE(platform::AccelerationPolicy::Never == policy ? "never" : "engine default");
        FakeWebView window{platform::WebViewOptions{.acceleration = policy}};
        ui.renderer.usableRenderNode = policy == platform::AccelerationPolicy::Never;  // it would say the other
        bar = makeMenuBar(testToken, [](const std::string&, const platform::Activation&) {}, &window);
        bar->toggle();
        ASSERT_FALSE(ui.webViews.empty());
        EXPECT_EQ(ui.webViews.back()->options.relatedTo, &window);
        EXPECT_EQ(ui.webViews.back()->options.acceleration, policy);
        bar.reset();  // before the window it points to
    }
    EXPECT_EQ(ui.rendererProbes, 0);
}

TEST_F(MenuBarTest, ClicksOpenAndCloseTheCardAndItsPageIsRequestedOnce) {
    make();
    tray.item->click(platform::Point{900, 12}, {"token-1", 0});
    ASSERT_NE(tray.card, nullptr);
    auto& card = *tray.card;
    auto& view = *ui.webViews[0];
    ASSERT_TRUE(card.shown());
    ASSERT_EQ(view.urls(), std::vector<std::string>{cardPage});
    EXPECT_EQ(view.loads[0].timeLimit, 60s);
    EXPECT_TRUE(bar->cardLoaded);
    ASSERT_TRUE(card.shows.back().below.has_value());
    EXPECT_EQ(card.shows.back().below->x, 900);
    EXPECT_EQ(card.shows.back().below->y, 12);
    EXPECT_EQ(card.shows.back().activation.token, "token-1");

    tray.item->click(platform::Point{900, 12});
    EXPECT_FALSE(card.shown());
    tray.item->click(platform::Point{900, 12});
    EXPECT_TRUE(card.shown());
    EXPECT_EQ(view.urls().size(), 1u);
}

TEST_F(MenuBarTest, WithoutAPointTheCardGoesToTheTopRight) {
    make();
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"a host that sends 0, 0", [&] { tray.item->click(platform::Point{0, 0}); }},
        {"a host that sends nothing", [&] { tray.item->click(std::nullopt); }},
        {"the menu entry before any click", [&] { tray.item->chooseMenuEntry("Show Agents", {"", 4242}); }},
    };
    for (const auto& c : cases) {
        c.act();
        ASSERT_TRUE(tray.card->shown()) << c.name;
        EXPECT_FALSE(tray.card->shows.back().below.has_value()) << c.name;
        tray.card->pressEscape();
    }
    EXPECT_EQ(tray.card->shows.back().activation.timestamp, 4242u);
}

TEST_F(MenuBarTest, TheClickThatTookTheFocusDoesNotReopenTheCard) {
    make();
    tray.item->click(platform::Point{900, 12});
    ASSERT_NE(tray.card, nullptr);
    auto& card = *tray.card;

    // A real host: the click moves the focus first, then reports itself.
    card.loseFocus();
    EXPECT_FALSE(card.shown());
    loop.runFor(100ms);
    tray.item->click(platform::Point{900, 12});
    EXPECT_FALSE(card.shown());

    // A later click opens it again.
    loop.runFor(2s);
    tray.item->click(platform::Point{900, 12});
    EXPECT_TRUE(card.shown());

    // Clicking somewhere else closes it, and a click on the icon long after opens it.
    card.loseFocus();
    loop.runFor(2s);
    tray.item->click(platform::Point{900, 12});
    EXPECT_TRUE(card.shown());

    // The menu entry and a notification's button are no clicks on the icon.
    card.loseFocus();
    ASSERT_TRUE(tray.item->chooseMenuEntry("Show Agents"));
    EXPECT_TRUE(card.shown());
}

TEST_F(MenuBarTest, TheTrayMenuSaysWhatEachRowDoesAndFollowsTheCard) {
    make();
    auto& item = *tray.item;
    const std::vector<std::string> closed = {"Open Tarnwick", "Show Agents", "-", "Quit Tarnwick"};
    const std::vector<std::string> open = {"Open Tarnwick", "Hide Agents", "-", "Quit Tarnwick"};
    EXPECT_EQ(item.menuLabels(), closed);
    EXPECT_EQ(item.menus.size(), 1u);  // polls that change nothing hand over no new menu
    for (const auto& entry : item.menus.back()) EXPECT_GT(entry.id, 0);

    // Every way the card opens and goes is seen in the toggle's label.
    struct Step {
        const char* what;
        std::function<void()> act;
        bool shown;
    };
    const std::vector<Step> steps = {
        {"a click on the icon", [&] { item.click(platform::Point{900, 12}); }, true},
        {"Escape", [&] { tray.card->pressEscape(); }, false},
        {"the menu's toggle", [&] { ASSERT_TRUE(item.chooseMenuEntry("Show Agents")); }, true},
        {"the menu's toggle again", [&] { ASSERT_TRUE(item.chooseMenuEntry("Hide Agents")); }, false},
        {"the menu's toggle once more", [&] { ASSERT_TRUE(item.chooseMenuEntry("Show Agents")); }, true},
        {"the focus going elsewhere", [&] { tray.card->loseFocus(); }, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(tray.card->shown(), step.shown);
        EXPECT_EQ(item.menuLabels(), step.shown ? open : closed);
    }
    // A menu row has no position: the card opened from it went where the click was.
    ASSERT_TRUE(tray.card->shows.back().below);
    EXPECT_EQ(tray.card->shows.back().below->x, 900);
    EXPECT_EQ(item.menus.size(), 1u + steps.size());

    ASSERT_TRUE(item.chooseMenuEntry("Open Tarnwick", {"", 77}));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, "");
    EXPECT_EQ(opened[0].second.timestamp, 77u);

    // Quit goes the way the main menu's Quit goes: the platform asks the App.
    EXPECT_EQ(ui.terminateRequests, 0);
    ASSERT_TRUE(item.chooseMenuEntry("Quit Tarnwick"));
    EXPECT_EQ(ui.terminateRequests, 1);
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(MenuBarTest, TheCardPageIsLoadedAgainAfterItsProcessEndedOrTheTokenChanged) {
    make();
    tray.item->click(std::nullopt);
    ASSERT_EQ(ui.webViews.size(), 1u);
    auto& view = *ui.webViews[0];
    tray.card->endWebProcess();
    tray.card->close();
    tray.item->click(std::nullopt);
    EXPECT_EQ(view.urls(), (std::vector<std::string>{cardPage, cardPage}));
    tray.card->close();

    bar->setToken("feedface");
    tray.item->click(std::nullopt);
    EXPECT_EQ(view.urls().back(), "http://127.0.0.1:4747/?view=menubar#token=feedface");
    tray.card->close();
    tray.item->click(std::nullopt);
    EXPECT_EQ(view.urls().size(), 3u);

    bar->setToken("feedface");  // the same token again changes nothing
    tray.card->close();
    tray.item->click(std::nullopt);
    EXPECT_EQ(view.urls().size(), 3u);
}

// Inside the card as in the window: a "localhost" link loads its numeric twin, and a server
// page is shown only while the user's own program holds the port.
TEST_F(MenuBarTest, TheCardsNavigationsStayOnTheUsersOwnServer) {
    make();
    // The card is made at the first click.
    tray.item->click(std::nullopt);
    ASSERT_NE(tray.card, nullptr);
    auto& view = static_cast<FakeWebView&>(tray.card->content);
    ASSERT_EQ(view.urls(), std::vector<std::string>{cardPage});
    const auto navigate = [&](const std::string& url) { return view.navigation.action({url, true}); };
    using platform::NavigationPolicy;

    EXPECT_EQ(navigate("http://localhost:4747/?view=menubar&tab=2"), NavigationPolicy::Cancel);
    ASSERT_EQ(view.urls(), (std::vector<std::string>{cardPage, "http://127.0.0.1:4747/?view=menubar&tab=2"}));
    EXPECT_EQ(navigate("http://127.0.0.1:4747/?view=menubar&tab=2"), NavigationPolicy::Allow);
    EXPECT_EQ(navigate("about:blank"), NavigationPolicy::Allow);

    host.listeners = listenersOf({onLoopback(strangerUid)});
    EXPECT_EQ(navigate("http://127.0.0.1:4747/?view=menubar"), NavigationPolicy::Cancel);
    host.listeners = listenersOf({});
    EXPECT_EQ(navigate("http://127.0.0.1:4747/?view=menubar"), NavigationPolicy::Cancel);
}

TEST_F(MenuBarTest, TheCardPageWaitsForAListenerOfTheUsersOwn) {
    make();
    host.listeners = listenersOf({});
    tray.item->click(std::nullopt);
    ASSERT_NE(tray.card, nullptr);
    auto& view = static_cast<FakeWebView&>(tray.card->content);
    EXPECT_TRUE(tray.card->shown());
    EXPECT_TRUE(view.urls().empty());
    tray.card->close();

    host.listeners = listenersOf({onLoopback(ownUid)});
    tray.item->click(std::nullopt);
    EXPECT_EQ(view.urls(), std::vector<std::string>{cardPage});
}

// Between a server's stop and the next proven handover the window takes the token back:
// the port may be anyone's then.
TEST_F(MenuBarTest, WithoutATokenInForceTheCardLoadsNothingAndThePollsSendNothing) {
    make();
    bar->setToken("");
    const int before = http.total();
    tray.item->click(std::nullopt);
    EXPECT_FALSE(bar->cardLoaded);
    EXPECT_EQ(runToCompletion(bar->get("/sessions")), std::nullopt);
    EXPECT_EQ(http.total(), before);
    if (tray.card) tray.card->close();

    bar->setToken(testToken);
    tray.item->click(std::nullopt);
    ASSERT_NE(tray.card, nullptr);
    EXPECT_EQ(static_cast<FakeWebView&>(tray.card->content).urls(), std::vector<std::string>{cardPage});
}

TEST_F(MenuBarTest, NewWindowRequestsGoToTheMainWindow) {
    make();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:4747/?t=123", "?t=123"},
        {"http://127.0.0.1:4747/tasks/9?t=123&x=1#frag", "?t=123&x=1"},
        {"http://127.0.0.1:4747/tasks/9", ""},
        {"http://127.0.0.1:4747/#a?b", ""},
        {"https://example.com/?q=1", "?q=1"},
    };
    for (const auto& [url, path] : cases) {
        tray.item->click(std::nullopt);
        tray.card->requestNewWindow(url);
        EXPECT_FALSE(tray.card->shown()) << url;
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(opened.back().first, path) << url;
    }
    EXPECT_EQ(opened.size(), cases.size());
}

TEST_F(MenuBarTest, WhatAClickOnANotificationDoes) {
    serveSessions(std::nullopt);
    make();
    auto post = [&](std::string identifier, std::string category, std::map<std::string, std::string> info) {
        platform::Notification n;
        n.identifier = std::move(identifier);
        n.category = std::move(category);
        n.userInfo = std::move(info);
        tray.centre.post(n);
    };
    post("ask-1", "permission", {{"id", "1"}, {"ticket", "abc"}});
    post("ask-2", "permission", {{"id", "2"}, {"ticket", "x&view=menubar"}});
    post("ask-3", "permission", {{"id", "3"}, {"ticket", ""}});
    post("ask-4", "permission", {{"id", "4"}});
    post("group-1.5", "group", {});
    post("limit-a::", "limit", {});
    post("odd", "other", {});

    enum class Effect { None, Open, Toggle };
    struct Case {
        const char* identifier;
        const char* action;
        Effect effect;
        std::string path;  // for Open
    };
    const std::vector<Case> cases = {
        {"ask-1", "open", Effect::Open, "?t=abc"},
        {"ask-2", "open", Effect::Open, "?t=x%26view%3Dmenubar"},
        {"ask-3", "open", Effect::Open, ""},
        {"ask-4", "open", Effect::Open, ""},
        {"ask-1", "answer", Effect::Toggle, ""},
        {"ask-1", "default", Effect::Toggle, ""},
        {"group-1.5", "answer", Effect::Toggle, ""},
        {"group-1.5", "default", Effect::Toggle, ""},
        {"limit-a::", "later", Effect::None, ""},
        {"limit-a::", "agents", Effect::Open, ""},
        {"limit-a::", "default", Effect::Open, ""},
        {"odd", "whatever", Effect::Open, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.identifier) + " " + c.action);
        const auto opens = opened.size();
        // The card is made at the first answer that opens it.
        const auto cardShown = [&] { return tray.card && tray.card->shown(); };
        const bool wasShown = cardShown();
        tray.centre.respond(c.identifier, c.action, {"act-" + std::string(c.action), 0});
        switch (c.effect) {
            case Effect::None:
                EXPECT_EQ(opened.size(), opens);
                EXPECT_EQ(cardShown(), wasShown);
                break;
            case Effect::Open:
                ASSERT_EQ(opened.size(), opens + 1);
                EXPECT_EQ(opened.back().first, c.path);
                EXPECT_EQ(opened.back().second.token, "act-" + std::string(c.action));
                break;
            case Effect::Toggle:
                EXPECT_EQ(opened.size(), opens);
                EXPECT_NE(cardShown(), wasShown);
                if (cardShown()) {
                    EXPECT_EQ(tray.card->shows.back().activation.token, "act-" + std::string(c.action));
                }
                break;
        }
    }
}

TEST(TicketAddress, AnEncodedTicketStaysOneQueryValue) {
    // What openMain makes of the path: the encoded ticket cannot add a parameter.
    const auto url = serverPathUrl(4747, "?t=" + encodeQueryValue("x&view=menubar#y"), "tok");
    EXPECT_EQ(url, "http://127.0.0.1:4747/?t=x%26view%3Dmenubar%23y#token=tok");
}

}  // namespace
}  // namespace tarnwick::test
