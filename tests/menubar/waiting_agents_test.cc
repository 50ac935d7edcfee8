// The sessions poller against the recording notification centre, on the virtual clock.

#include <string>
#include <vector>

#include "tests/menubar/menubar_fixture.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// A waiting session as the server lists it. It carries no activity_at, so the age rule does not
// hold it back and the first poll announces it. The approval's id is what the monitor remembers
// and what "ask-<id>" is built from.
Json session(std::int64_t id, const std::string& provider = "claude") {
    return {{"state", "permission"}, {"provider", provider}, {"approval", {{"id", id}, {"summary", "Run tests"}}}};
}

std::string body(const std::vector<Json>& list) { return Json{{"sessions", list}}.dump(); }

// The notification fields compared one by one in OnePollFromAFreshStart.
struct Expected {
    std::string identifier;
    std::string title;
    std::string subtitle;
    std::string body;
    std::string category;
    std::map<std::string, std::string> userInfo;
};

// The virtual clock does not move between cases: make() runs only what is due now. "Now" therefore
// stays at 2025-03-04T05:06:07Z, which is the 1741064767 in the group identifiers.
TEST_F(MenuBarTest, OnePollFromAFreshStart) {
    struct Case {
        const char* name;
        std::string body;
        std::string label;                  // what the item shows afterwards
        std::optional<Expected> announced;  // nothing when nothing is posted
    };
    // The activity is 67 seconds old, past the 30 seconds a request has to rest before it is
    // announced. The variants below each alter one part of this session, so a differing result
    // points at that part.
    const Json full = {{"state", "permission"},
                       {"provider", "claude"},
                       {"project", "tarnwick"},
                       {"cwd", "/home/me/tarnwick"},
                       {"ticket", {{"title", "Fix the tray"}, {"id", "TW-14"}}},
                       {"activity_at", "2025-03-04T05:05:00Z"},
                       {"approval", {{"id", 7}, {"summary", "Edit main.cc"}}}};
    Json cwdOnly = full;
    cwdOnly.erase("project");
    // Without a provider the title begins with a space: the empty name is still put before " is
    // waiting for you".
    Json bare = {{"state", "permission"}, {"approval", {{"id", 9}}}};
    Json numberTicket = full;
    // This replaces the whole ticket, so the title goes too. The number is not turned into text:
    // subtitle and ticket both end up empty.
    numberTicket["ticket"] = {{"id", 14}};
    Json malformedTime = full;
    malformedTime["activity_at"] = "soon";
    Json numberTime = full;
    // This number is exactly the virtual now. Read as a time it would make the activity 0 seconds
    // old and hold the request back, so the announcement shows that a number is ignored.
    numberTime["activity_at"] = 1741064767;
    Json recent = full;
    recent["activity_at"] = "2025-03-04T05:05:57Z";  // 10 seconds before now
    Json future = full;
    // An age below zero is also below 30 seconds, so the request is counted in the label but not
    // announced.
    future["activity_at"] = "2025-03-04T06:00:00Z";
    Json ancient = full;
    // Years 1 and 9999 lie outside what a 64-bit count of nanoseconds around 1970 can hold
    // (roughly 1677 to 2262). A wrapped value could swap old and future, so the two cases expect
    // opposite results.
    ancient["activity_at"] = "0001-01-01T00:00:00Z";
    Json distant = full;
    distant["activity_at"] = "9999-12-31T23:59:59Z";
    Json noId = full;
    // A request without a usable id still counts as waiting, but there is nothing to remember it
    // by, so nothing is posted.
    noId["approval"] = {{"summary", "x"}};
    Json floatId = full;
    // Written out as 7.0, this comes back from the parser as a floating-point number, and is
    // refused as an id although its value is whole.
    floatId["approval"]["id"] = 7.0;
    Json idle = full;
    // The approval stays in place, so the state alone must keep this session out of the count.
    idle["state"] = "running";

    const Expected single{"ask-7", "Claude Code is waiting for you", "Fix the tray", "Edit main.cc \u00B7 tarnwick",
                          "permission", {{"id", "7"}, {"ticket", "TW-14"}}};
    Expected withCwd = single;
    withCwd.body = "Edit main.cc \u00B7 /home/me/tarnwick";
    Expected withoutTicket = single;
    withoutTicket.subtitle = "";
    withoutTicket.userInfo["ticket"] = "";

    // A single newcomer gets its own "ask-" notification, several share one "group-". The group
    // body names providers sorted and without repeats: codex, claude, codex gives "Claude Code,
    // Codex", while the title still counts 3.
    const std::vector<Case> cases = {
        {"no sessions", body({}), "", std::nullopt},
        {"a session that does not wait", body({idle}), "", std::nullopt},
        {"a full request", body({full}), " 1", single},
        {"cwd when project is absent", body({cwdOnly}), " 1", withCwd},
        {"no summary, project or cwd", body({bare}), " 1",
         Expected{"ask-9", " is waiting for you", "", "", "permission", {{"id", "9"}, {"ticket", ""}}}},
        {"a ticket id that is a number", body({numberTicket}), " 1", withoutTicket},
        {"an unparseable activity_at", body({malformedTime}), " 1", single},
        {"an activity_at that is a number", body({numberTime}), " 1", single},
        {"activity 10 seconds ago", body({recent}), " 1", std::nullopt},
        {"activity in the future", body({future}), " 1", std::nullopt},
        {"activity in the year 1", body({ancient}), " 1", single},
        {"activity in the year 9999", body({distant}), " 1", std::nullopt},
        {"no integer id", body({noId}), " 1", std::nullopt},
        {"an id with a fraction", body({floatId}), " 1", std::nullopt},
        {"two claude sessions", body({session(1), session(2)}), " 2",
         Expected{"group-1741064767.0", "2 agents are waiting for you", "", "Claude Code", "group", {}}},
        {"codex and claude, sorted", body({session(1, "codex"), session(2, "claude"), session(3, "codex")}), " 3",
         Expected{"group-1741064767.0", "3 agents are waiting for you", "", "Claude Code, Codex", "group", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serveSessions(c.body);
        // With the limits refused, whatever is posted comes from the sessions poll.
        serveOverview(std::nullopt);
        make();
        EXPECT_EQ(tray.item->label(), c.label);
        EXPECT_EQ(tray.item->needsAttention(), !c.label.empty());
        // Has to stop the test on a mismatch, as posted[0] is read next.
        ASSERT_EQ(tray.centre.posted.size(), c.announced ? 1u : 0u);
        if (c.announced) {
            const auto& n = tray.centre.posted[0];
            EXPECT_EQ(n.identifier, c.announced->identifier);
            EXPECT_EQ(n.title, c.announced->title);
            EXPECT_EQ(n.subtitle, c.announced->subtitle);
            EXPECT_EQ(n.body, c.announced->body);
            EXPECT_EQ(n.category, c.announced->category);
            EXPECT_EQ(n.userInfo, c.announced->userInfo);
            EXPECT_TRUE(n.defaultAction);
            std::vector<std::string> actions;
            for (const auto& a : n.actions) actions.push_back(a.identifier + "=" + a.title);
            if (n.category == "permission") {
                // The task button needs one task to open. A group has no ticket in its userInfo,
                // so it offers the answer button alone.
                EXPECT_EQ(actions, (std::vector<std::string>{"answer=Answer", "open=Open task"}));
            } else {
                EXPECT_EQ(actions, (std::vector<std::string>{"answer=Answer"}));
            }
        }
        // Most cases reuse id 7. A monitor that lived on would remember it and stay silent, and
        // the notification centre belongs to the fixture, so it has to be emptied by hand.
        bar.reset();
        tray.centre.posted.clear();
    }
}

// An answer is taken whole or not at all. If the list with the stray 5 were used up to that point,
// id 2 would look answered: the label would fall to " 1" and "ask-2" would be withdrawn.
TEST_F(MenuBarTest, WrongShapesChangeNothing) {
    serveSessions(body({session(1), session(2)}));
    make();
    ASSERT_EQ(tray.item->label(), " 2");
    const auto labels = tray.item->labels.size();
    // An accepted answer makes a withdraw call even when its list is empty, so an unchanged count
    // shows that a rejected answer never gets that far.
    const auto withdraws = tray.centre.withdrawn.size();

    const std::vector<std::string> bad = {
        "[]",
        R"({"sessions":{}})",
        R"({"sessions":[{"state":"permission","approval":{"id":1}}, 5]})",  // one element spoils it
        R"({"other":[]})",
        "not json",
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (const auto& b : bad) {
        serveSessions(b);
        pollSessions();
        // The nested case is 200000 characters long; the cut keeps a failure message readable.
        EXPECT_EQ(tray.item->label(), " 2") << b.substr(0, 40);
    }
    // No answer differs from an empty list: it says nothing about who waits, so the label and the
    // remembered ids stay.
    serveSessions(std::nullopt);  // the server stops answering
    pollSessions();
    EXPECT_EQ(tray.item->labels.size(), labels);
    EXPECT_EQ(tray.centre.withdrawn.size(), withdraws);
    EXPECT_EQ(bar->seen, (std::unordered_set<std::int64_t>{1, 2}));
    EXPECT_EQ(tray.centre.posted.size(), 1u);
}

TEST_F(MenuBarTest, AnnouncedOnceTheActivityIsThirtySecondsOld) {
    Json s = session(5);
    // The text is fixed here while the virtual clock runs on, so the activity ages from poll to
    // poll. A request held back for its age must not be remembered as announced, or it would stay
    // silent for good.
    s["activity_at"] = isoAgo(10);
    serveSessions(body({s}));
    make();
    EXPECT_TRUE(tray.centre.posted.empty());

    // Polls every 3 seconds: at 18 seconds the activity is 28 seconds old, at 21 it is 31.
    loop.runFor(18s);
    EXPECT_TRUE(tray.centre.posted.empty());
    // One poll at the start and six more at 3, 6, 9, 12, 15 and 18 seconds.
    EXPECT_EQ(sessionsAnswered, 7);
    loop.runFor(3s);
    ASSERT_EQ(tray.centre.identifiers(), std::vector<std::string>{"ask-5"});
    loop.runFor(30s);
    EXPECT_EQ(tray.centre.posted.size(), 1u);
}

// Withdrawal goes by request id, even for requests announced together: both arrive in one group,
// yet leave as "ask-1" and "ask-2". Leaving also removes the id from the remembered set, which is
// why 1 can be announced a second time.
TEST_F(MenuBarTest, AnsweredRequestsAreWithdrawnAndAnIdThatComesBackIsAnnouncedAgain) {
    serveSessions(body({session(1), session(2)}));
    make();
    serveSessions(body({session(2)}));
    pollSessions();
    EXPECT_EQ(tray.centre.withdrawn.back(), std::vector<std::string>{"ask-1"});
    EXPECT_EQ(tray.item->label(), " 1");

    serveSessions(body({}));
    pollSessions();
    EXPECT_EQ(tray.centre.withdrawn.back(), std::vector<std::string>{"ask-2"});
    EXPECT_EQ(tray.item->label(), "");
    EXPECT_FALSE(tray.item->needsAttention());
    EXPECT_TRUE(bar->seen.empty());

    // Nothing left to withdraw: the call is still made, with an empty list.
    pollSessions();
    EXPECT_TRUE(tray.centre.withdrawn.back().empty());

    serveSessions(body({session(1)}));
    pollSessions();
    EXPECT_EQ(tray.centre.posted.back().identifier, "ask-1");
    // The group from the start and the new "ask-1"; the poll that left 2 waiting alone posted
    // nothing.
    EXPECT_EQ(tray.centre.posted.size(), 2u);
}

TEST_F(MenuBarTest, AServerThatStopsAndComesBackAnnouncesNothingTwice) {
    serveSessions(body({session(1), session(2)}));
    make();
    serveSessions(std::nullopt);
    // About ten refused polls. The remembered ids must outlast them, or 2 would be announced again
    // on return.
    loop.runFor(30s);
    EXPECT_EQ(tray.item->label(), " 2");

    // Meanwhile 1 was answered and 3 arrived.
    serveSessions(body({session(2), session(3)}));
    loop.runFor(3s);
    EXPECT_EQ(tray.centre.withdrawn.back(), std::vector<std::string>{"ask-1"});
    // Two agents wait, but 3 is the sole newcomer, so it gets a notification of its own and not a
    // group.
    EXPECT_EQ(tray.centre.identifiers(), (std::vector<std::string>{"group-1741064767.0", "ask-3"}));
}

TEST_F(MenuBarTest, OverlappingPollsAnnounceOnce) {
    serveSessions(body({}));
    make();
    // A slow server: three polls wait at once, and every answer shows the request.
    serveSessions(body({session(4)}), 8s);
    loop.runFor(20s);
    // The counter goes up when a request is taken, before its latency has passed. If polls waited
    // for one another, at most three of 8 seconds could start within 20, giving 4 with the first.
    EXPECT_GE(sessionsAnswered, 6);
    EXPECT_EQ(tray.centre.identifiers(), std::vector<std::string>{"ask-4"});
}

TEST_F(MenuBarTest, TheItemIsToldOnlyWhatChanged) {
    serveSessions(body({session(1)}));
    make();
    loop.runFor(9s);
    serveSessions(body({session(1), session(2)}));
    loop.runFor(9s);
    EXPECT_EQ(tray.item->labels, (std::vector<std::string>{" 1", " 2"}));
    EXPECT_EQ(tray.item->toolTips,
              (std::vector<std::string>{"1 agent is waiting for you", "2 agents are waiting for you"}));
    // Attention was already on when the second agent came, so it is not handed over again.
    EXPECT_EQ(tray.item->attention, std::vector<bool>{true});
    EXPECT_EQ(tray.item->options.title, "Tarnwick");
}

// Nothing is served here, so both paths are refused; the timers must keep going regardless. In 60
// seconds that makes 1 + 60/3 = 21 session requests and 1 + 60/60 = 2 for the limits.
TEST_F(MenuBarTest, PollsRightAfterConstructionThenEvery3And60Seconds) {
    make();
    EXPECT_EQ(http.count(sessionsUrl), 1);
    EXPECT_EQ(http.count(overviewUrl), 1);
    const auto first = http.requests();
    EXPECT_EQ(first[0].url, sessionsUrl);
    EXPECT_EQ(first[1].url, overviewUrl);
    loop.runFor(60s);
    EXPECT_EQ(http.count(sessionsUrl), 21);
    EXPECT_EQ(http.count(overviewUrl), 2);
}

TEST_F(MenuBarTest, WithoutATrayNothingIsPolled) {
    // Has to come before make(), because start-up itself would already send a request.
    ui.trayPlatform = nullptr;
    make();
    loop.runFor(10s);
    EXPECT_EQ(http.total(), 0);
}

TEST_F(MenuBarTest, AnAnswerAfterTheMonitorIsGoneTouchesNothing) {
    serveSessions(body({}));
    make();
    serveSessions(body({session(1)}), 2s);
    loop.runFor(3s);  // a poll is on its way
    // The request left at 3 seconds and its answer is due at 5, so it arrives when the monitor is
    // already destroyed. The poll must notice that before it uses any of the monitor's state.
    bar.reset();
    loop.runFor(5s);
    EXPECT_TRUE(tray.centre.posted.empty());
}

// Background parsing that finishes out of order.
class MenuBarHeldTest : public MenuBarTest {
protected:
    // Background jobs pile up until the test releases them by position, which lets it choose the
    // order in which parsing ends.
    MenuBarHeldTest() : MenuBarTest(FakeLoop::BackgroundMode::Held) {}
};

TEST_F(MenuBarHeldTest, DecisionsFollowTheOrderTheAnswersArrivedIn) {
    serveSessions(body({session(1)}));
    bar = makeMenuBar(testToken, [](const std::string&, const platform::Activation&) {}, &mainView);
    loop.runFor(0ms);
    ASSERT_EQ(loop.heldJobs(), 1u);

    // The next answer says the request was answered meanwhile; it is parsed first.
    serveSessions(body({}));
    loop.runFor(3s);
    ASSERT_EQ(loop.heldJobs(), 2u);
    // Position 1 is the younger answer, the empty list. Its result has to wait for the older one,
    // so nothing may show yet.
    loop.releaseHeld(1);
    loop.runFor(0ms);
    EXPECT_TRUE(tray.item->labels.empty());
    EXPECT_TRUE(tray.centre.posted.empty());

    loop.releaseHeld(0);
    loop.runFor(0ms);
    // Both decisions now run in arrival order: request 1 appears, then goes. Applied in parsing
    // order, the older answer would come last and leave " 1" and a stale notification behind.
    EXPECT_EQ(tray.item->labels, (std::vector<std::string>{" 1", ""}));
    EXPECT_EQ(tray.centre.identifiers(), std::vector<std::string>{"ask-1"});
    EXPECT_EQ(tray.centre.withdrawn.back(), std::vector<std::string>{"ask-1"});

    bar.reset();
    // A poll waiting on a held job can finish only once that job is released. The fixture's
    // destructor merely lets time pass, so the jobs are drained here.
    while (loop.heldJobs() > 0) {
        loop.releaseHeld(0);
        loop.runFor(0ms);
    }
}


TEST_F(MenuBarTest, WaitingAgentsComeAndGoInTheTrayMenuWithRowsOfTheirOwn) {
    Json claude = session(7);
    claude["ticket"] = {{"id", "TW-14"}, {"title", "Fix the tray"}};
    Json codex = session(8, "codex");
    codex["project"] = "tarnwick";
    Json bare = session(9, "");
    Json noId = session(0);
    noId["approval"] = {{"summary", "x"}};
    Json late = session(10, "claude");
    late["ticket"] = {{"id", "TW-15"}, {"title", std::string("Line one\nline two ") + std::string(80, 'x')}};

    // The repeated codex session gives one row, and the request without an id gives none.
    serveSessions(body({claude, codex, noId, codex}));
    make();
    auto& item = *tray.item;
    const std::string claudeRow = "Claude Code \u00B7 Fix the tray";
    const std::string codexRow = "Codex \u00B7 tarnwick";
    EXPECT_EQ(item.menuLabels(),
              (std::vector<std::string>{"Open Tarnwick", "Show Agents", claudeRow, codexRow, "-", "Quit Tarnwick"}));
    const auto firstMenus = item.menus.size();
    auto idOf = [&](const std::string& label) {
        for (const auto& e : item.menus.back()) {
            if (e.label == label) return e.id;
        }
        return 0;
    };
    const int claudeId = idOf(claudeRow);
    const int codexId = idOf(codexRow);
    // Agent rows are numbered from firstAgentEntry up, apart from the menu's fixed entries.
    EXPECT_GE(claudeId, MenuBar::firstAgentEntry);
    EXPECT_NE(claudeId, codexId);

    // The same answer again is no new menu.
    pollSessions();
    EXPECT_EQ(item.menus.size(), firstMenus);

    // A newcomer gets a row of its own; the others keep theirs. Its title is one line, cut.
    serveSessions(body({late, claude, codex, bare}));
    pollSessions();
    ASSERT_EQ(item.menus.size(), firstMenus + 1);
    const auto labels = item.menuLabels();
    ASSERT_EQ(labels.size(), 8u);
    // The line break becomes a space, and the title is cut to 50 characters: 18 of text, 31 of the
    // x's and the ellipsis. The provider's name is not part of that count.
    EXPECT_EQ(labels[2], "Claude Code \u00B7 Line one line two " + std::string(31, 'x') + "\u2026");
    EXPECT_EQ(labels[5], "An agent");  // no provider, no ticket, no project
    // The newcomer was put above these rows, so an id follows the request and not its position in
    // the menu.
    EXPECT_EQ(idOf(claudeRow), claudeId);
    EXPECT_EQ(idOf(codexRow), codexId);

    // A row opens its task as the notification's "Open task" does.
    ASSERT_TRUE(item.chooseMenuEntry(claudeRow, {"", 31}));
    ASSERT_TRUE(item.chooseMenuEntry("An agent"));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].first, "?t=TW-14");
    EXPECT_EQ(opened[0].second.timestamp, 31u);
    EXPECT_EQ(opened[1].first, "");

    // An answered request takes its row with it, and its id is not given out again.
    serveSessions(body({codex}));
    pollSessions();
    EXPECT_EQ(item.menuLabels(),
              (std::vector<std::string>{"Open Tarnwick", "Show Agents", codexRow, "-", "Quit Tarnwick"}));
    EXPECT_EQ(idOf(codexRow), codexId);
    serveSessions(body({claude}));
    pollSessions();
    // Request 7 is back after its row was gone, and is numbered afresh. It does not take the codex
    // row's id either, though that row left in this same poll.
    EXPECT_NE(idOf(claudeRow), claudeId);
    EXPECT_NE(idOf(claudeRow), codexId);
}

TEST_F(MenuBarTest, TheCountIsDrawnOverThePictureInAFewCharacters) {
    const std::vector<std::pair<int, std::string>> cases = {{0, ""}, {1, "1"}, {9, "9"}, {10, "9+"}, {12, "9+"}, {0, ""}};
    make();
    for (const auto& [count, badge] : cases) {
        std::vector<Json> list;
        for (int i = 0; i < count; ++i) list.push_back(session(i + 1));
        serveSessions(body(list));
        pollSessions();
        EXPECT_EQ(tray.item->badge(), badge) << count;
    }
    // Only changes were handed on.
    EXPECT_EQ(tray.item->badges, (std::vector<std::string>{"1", "9", "9+", ""}));
}

}  // namespace
}  // namespace tarnwick::test
