// The notification client against a stand-in server on the private session bus: what Notify
// carries for each set of capabilities, replacing and withdrawing by the server's ids (also
// before Notify has answered), and which signals count as our user's answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbus_peers.h"
#include "gtk_test_support.h"
#include "platform/gtk/gtk_notifications.h"
#include "platform/gtk/gtk_object.h"
#include "platform/gtk/gtk_tray.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {
namespace {

using platform::Notification;
using platform::NotificationResponse;
using platform::gtk::GObjectPtr;
using platform::gtk::NotificationCentreGtk;
using Strings = std::vector<std::string>;

// Only the identifier differs between calls. The title, body, actions, category and ticket are
// compared literally in the tests below, so a change here needs the same change in the expected
// values.
Notification askNotification(const std::string& identifier) {
    Notification n;
    n.identifier = identifier;
    n.title = "Claude Code is waiting for you";
    n.body = "Run the tests \u00b7 tarnwick";
    n.actions = {{"answer", "Answer"}, {"open", "Open task"}};
    n.category = "permission";
    n.userInfo = {{"id", "7"}, {"ticket", "abc"}};
    return n;
}

// Posts `n` and waits until the server has been asked and the client has its id.
std::uint32_t postAndWait(NotificationCentreGtk& centre, FakeNotificationServer& server,
                          const Notification& n) {
    // The count is taken before posting because a repeated identifier may already have an id from
    // an earlier post; only a new Notify at the server shows that this one arrived.
    const size_t before = server.notifies.size();
    centre.post(n);
    spinUntil([&] { return server.notifies.size() > before && centre.serverId(n.identifier); });
    // The wait's own result is dropped, so a post that never got an id shows up as 0, which the
    // notification protocol does not use as an id.
    return centre.serverId(n.identifier).value_or(0);
}

TEST(NotificationsTest, NotifyCarriesWhatTheServerCanShow) {
    struct Case {
        const char* what;
        Strings capabilities;
        std::string subtitle;
        bool defaultAction;
        Strings actions;
        std::string body;
    };
    // What a server without body-markup should get when there is a subtitle: the subtitle, a
    // newline, then the body, with <, > and & left as they are because nothing would decode them.
    const std::string plain = "Fix <b>bold</b> & co\nRun the tests \u00b7 tarnwick";
    // The first row escapes the text for markup and puts the pair "default", "" ahead of the two
    // named actions. The second asks for the same actions but expects an empty list, since the
    // server does not offer them. The third has an empty subtitle, so the body must not begin with
    // a newline.
    const Case cases[] = {
        {"actions and markup", {"actions", "body", "body-markup"}, "Fix <b>bold</b> & co", true,
         {"default", "", "answer", "Answer", "open", "Open task"},
         "Fix &lt;b&gt;bold&lt;/b&gt; &amp; co\nRun the tests \u00b7 tarnwick"},
        {"no actions: text only", {"body"}, "Fix <b>bold</b> & co", true, {}, plain},
        {"no body click, no subtitle", {"actions", "body"}, "", false,
         {"answer", "Answer", "open", "Open task"}, "Run the tests \u00b7 tarnwick"},
        // D-Bus carries UTF-8 only; a bad byte is shown as a replacement, not refused.
        {"a byte that is not UTF-8", {"body"}, "caf\xe9", true, {},
         "caf\ufffd\nRun the tests \u00b7 tarnwick"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own server, whose capabilities are set at construction, and its own
        // centre. No id carries over from the row before, which is why replacesId must be 0 below.
        FakeNotificationServer server(c.capabilities);
        ASSERT_TRUE(server.start());
        NotificationCentreGtk centre;
        Notification n = askNotification("ask-7");
        n.subtitle = c.subtitle;
        n.defaultAction = c.defaultAction;
        ASSERT_NE(postAndWait(centre, server, n), 0u);
        ASSERT_EQ(server.notifies.size(), 1u);
        EXPECT_EQ(server.notifies[0].summary, "Claude Code is waiting for you");
        EXPECT_EQ(server.notifies[0].body, c.body);
        EXPECT_EQ(server.notifies[0].actions, c.actions);
        EXPECT_EQ(server.notifies[0].replacesId, 0u);
        ASSERT_TRUE(centre.capabilities());
        // The only rows expecting an empty list are those whose server lacks "actions", so the
        // list's size doubles as the expected capability.
        EXPECT_EQ(centre.capabilities()->actions, c.actions.size() > 0);
    }
}

TEST(NotificationsTest, ARepeatedIdentifierReplacesAndAWithdrawClosesByTheServersId) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.start());
    NotificationCentreGtk centre;
    const std::uint32_t first = postAndWait(centre, server, askNotification("ask-1"));
    const std::uint32_t second = postAndWait(centre, server, askNotification("ask-2"));
    // The ids must differ, or the checks on replacesId and closes could not tell which
    // notification was meant. Two failed posts would both give 0 and stop here too.
    ASSERT_NE(first, second);

    Notification again = askNotification("ask-1");
    again.title = "Codex is waiting for you";
    centre.post(again);
    // The third Notify is the replacement; entries 0 and 1 are the first posts of ask-1 and ask-2.
    ASSERT_TRUE(spinUntil([&] { return server.notifies.size() == 3; }));
    EXPECT_EQ(server.notifies[2].replacesId, first);
    EXPECT_EQ(server.notifies[2].summary, "Codex is waiting for you");

    // An unknown identifier and an empty list must not cause a close of their own; the exact
    // comparison of closes below would show one.
    centre.withdraw({"ask-1", "ask-unknown"});
    centre.withdraw({});
    ASSERT_TRUE(spinUntil([&] { return !centre.serverId("ask-1"); }));
    // The server's own NotificationClosed for it comes back; a later post starts afresh.
    postAndWait(centre, server, askNotification("ask-9"));
    EXPECT_EQ(server.closes, (std::vector<std::uint32_t>{first}));
    EXPECT_EQ(centre.serverId("ask-2"), second);
}

TEST(NotificationsTest, AWithdrawOrReplaceAskedBeforeNotifyAnsweredIsCarriedOutOnArrival) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.start());
    NotificationCentreGtk centre;
    // With replies held, the server has recorded both requests while the client still has no id
    // for either, which keeps open a gap that is normally very short.
    server.holdReplies = true;
    centre.post(askNotification("ask-1"));
    centre.post(askNotification("ask-2"));
    ASSERT_TRUE(spinUntil([&] { return server.heldCount() == 2; }));

    centre.withdraw({"ask-1"});
    Notification replacement = askNotification("ask-2");
    replacement.title = "Codex is waiting for you";
    centre.post(replacement);
    // Neither can go out yet: the server's ids are not known.
    EXPECT_TRUE(server.closes.empty());
    EXPECT_EQ(server.notifies.size(), 2u);
    // Read from the server's own record, since the client cannot know these ids until the replies
    // are released.
    const std::uint32_t id1 = server.notifies[0].id;
    const std::uint32_t id2 = server.notifies[1].id;

    // Holding is switched off before the release, so that the replacement's Notify, which goes out
    // only once ask-2's id arrives, is answered at once and not held in turn.
    server.holdReplies = false;
    server.releaseHeld();
    // Waits for both effects together, so the test does not depend on whether the close or the
    // replacement goes out first.
    ASSERT_TRUE(spinUntil([&] { return server.notifies.size() == 3 && !server.closes.empty(); }));
    EXPECT_EQ(server.closes, (std::vector<std::uint32_t>{id1}));
    EXPECT_EQ(server.notifies[2].replacesId, id2);
    EXPECT_EQ(server.notifies[2].summary, "Codex is waiting for you");
    ASSERT_TRUE(spinUntil([&] { return !centre.serverId("ask-1"); }));
    // The replacement keeps the id it replaced, so ask-2 still maps to id2 after its second
    // Notify.
    EXPECT_EQ(centre.serverId("ask-2"), id2);
}

TEST(NotificationsTest, OnlyTheServersSignalsAboutOurOwnIdsAreAnswers) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.start());
    NotificationCentreGtk centre;
    std::vector<NotificationResponse> responses;
    centre.setResponseHandler([&](const NotificationResponse& r) { responses.push_back(r); });
    const std::uint32_t id = postAndWait(centre, server, askNotification("ask-7"));

    // Another program's click, and a peer that is not the server speaking of our id.
    server.emitAction(id + 1000, "open");
    // This signal has the right path, interface, member and id; only its sender on the bus
    // differs, so the sender is what the client has to check.
    BusPeer impostor;
    impostor.emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                  g_variant_new("(us)", id, "open"));
    // The token must be sent before the action, because the client attaches it to the next answer
    // for that id.
    server.emitActivationToken(id, "token-1");
    server.emitAction(id, "open");
    ASSERT_TRUE(spinUntil([&] { return !responses.empty(); }));
    server.emitAction(id, "default");
    ASSERT_TRUE(spinUntil([&] { return responses.size() >= 2; }));

    // Four ActionInvoked signals were sent, and only the two from the server about our own id may
    // count.
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].identifier, "ask-7");
    EXPECT_EQ(responses[0].category, "permission");
    EXPECT_EQ(responses[0].userInfo.at("ticket"), "abc");
    EXPECT_EQ(responses[0].action, "open");
    EXPECT_EQ(responses[0].activation.token, "token-1");
    // A token goes with the one answer it came before.
    EXPECT_EQ(responses[1].action, "default");
    EXPECT_TRUE(responses[1].activation.empty());
}

TEST(NotificationsTest, AClosedNotificationLeavesTheMap) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.start());
    NotificationCentreGtk centre;
    std::vector<std::string> answered;
    centre.setResponseHandler([&](const NotificationResponse& r) { answered.push_back(r.identifier); });
    const std::uint32_t gone = postAndWait(centre, server, askNotification("ask-1"));
    const std::uint32_t live = postAndWait(centre, server, askNotification("ask-2"));
    server.emitClosed(gone, 2);
    ASSERT_TRUE(spinUntil([&] { return !centre.serverId("ask-1"); }));
    // The stale click is sent before the live one. Signals from one sender arrive in order, so
    // once ask-2 has been answered the click on the closed id has already been dealt with, and no
    // timed wait is needed.
    server.emitAction(gone, "open");
    server.emitAction(live, "open");
    ASSERT_TRUE(spinUntil([&] { return !answered.empty(); }));
    EXPECT_EQ(answered, (Strings{"ask-2"}));
}

TEST(NotificationsTest, ANewServerStartsWithAnEmptyMapAndIsAskedAgain) {
    // Held by pointer so that the server can be destroyed in mid-test while the centre lives on.
    auto first = std::make_unique<FakeNotificationServer>();
    ASSERT_TRUE(first->start());
    NotificationCentreGtk centre;
    int changes = 0;
    centre.setServerChangedHandler([&] { ++changes; });
    std::vector<std::string> answered;
    centre.setResponseHandler([&](const NotificationResponse& r) { answered.push_back(r.identifier); });
    const std::uint32_t id = postAndWait(centre, *first, askNotification("ask-1"));
    // Finding the first server may already have called the handler, so later changes are counted
    // from here and not from zero.
    const int changesBefore = changes;

    first.reset();
    FakeNotificationServer second({"body"});
    ASSERT_TRUE(second.start());
    // A change alone could be just the first server leaving; the capabilities must also be there,
    // which means the second server has answered.
    ASSERT_TRUE(spinUntil([&] { return changes > changesBefore && centre.capabilities(); }));
    EXPECT_FALSE(centre.serverId("ask-1"));
    EXPECT_FALSE(centre.capabilities()->actions);

    // The new server happens to reuse the id: it is not ours any more.
    second.emitAction(id, "open");
    centre.post(askNotification("ask-1"));
    ASSERT_TRUE(spinUntil([&] { return second.notifies.size() == 1; }));
    // The same identifier now goes out as a new notification, and without actions, so neither the
    // old id nor the old capabilities were kept.
    EXPECT_EQ(second.notifies[0].replacesId, 0u);
    EXPECT_TRUE(second.notifies[0].actions.empty());
    // Lets signals still on their way be delivered before checking that none was taken as an
    // answer.
    drainEvents();
    EXPECT_TRUE(answered.empty());
}

// The picture beside our notifications: the application icon by name where the server's
// icon theme has it, else the bundle's file.
TEST(NotificationsTest, NameTheApplicationIconOrGiveTheBundlesFile) {
    TempDir installed;  // as the package puts it under /usr/share/icons
    // GTK finds the sized folder through this index, so the 48x48/apps entry must match the path
    // the picture is written to below.
    installed.write("hicolor/index.theme",
                    "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n");
    const std::string png = std::string(TARNWICK_BUNDLE_ICON_DIR) + "/org.tarnwick.Tarnwick-symbolic-48.png";
    g_autofree char* bytes = nullptr;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents(png.c_str(), &bytes, &length, nullptr));
    installed.write("hicolor/48x48/apps/org.tarnwick.Tarnwick.png", std::string(bytes, length));
    TempDir nowhere;

    // The first folder holds a PNG and an SVG, to show that the PNG is preferred; the second has
    // an SVG at its top level only; the third stays empty.
    TempDir both, svgOnly, none;
    both.write("hicolor/48x48/apps/org.tarnwick.Tarnwick.png", std::string(bytes, length));
    both.write("hicolor/scalable/apps/org.tarnwick.Tarnwick.svg", "<svg/>");
    svgOnly.write("org.tarnwick.Tarnwick.svg", "<svg/>");
    auto uri = [](const std::string& file) {
        g_autofree char* u = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        return std::string(u);
    };
    struct Case {
        const char* what;
        const TempDir& theme;
        std::string iconDir;
        std::string expected;
    };
    const Case cases[] = {
        {"installed", installed, both.path(), "org.tarnwick.Tarnwick"},
        {"only the bundle, with pixels", nowhere, both.path(), uri(both / "hicolor/48x48/apps/org.tarnwick.Tarnwick.png")},
        {"only the bundle's SVG", nowhere, svgOnly.path(), uri(svgOnly / "org.tarnwick.Tarnwick.svg")},
        {"neither", nowhere, none.path(), ""},
        {"no bundle folder", nowhere, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new theme with its search path replaced sees only the row's folder, so an icon
        // installed on the machine running the test cannot change the result.
        GObjectPtr<GtkIconTheme> theme = GObjectPtr<GtkIconTheme>::adopt(gtk_icon_theme_new());
        const char* path[] = {c.theme.path().c_str()};
        gtk_icon_theme_set_search_path(theme.get(), path, 1);
        EXPECT_EQ(platform::gtk::notificationIcon(theme.get(), c.iconDir), c.expected);
    }

    // What the tray hands the server with each notification.
    FakeNotificationServer server;
    ASSERT_TRUE(server.start());
    platform::gtk::TrayGtk tray(both.path());
    // This theme keeps the default search path, so the expected value is the icon's name where the
    // machine has it installed and the PNG's URI elsewhere.
    GObjectPtr<GtkIconTheme> system = GObjectPtr<GtkIconTheme>::adopt(gtk_icon_theme_new());
    const std::string expected = platform::gtk::notificationIcon(system.get(), both.path());
    tray.notifications().post(askNotification("ask-1"));
    ASSERT_TRUE(spinUntil([&] { return !server.notifies.empty(); }));
    EXPECT_EQ(server.notifies[0].appIcon, expected);
    // Without this, the comparison above would also pass if both sides were empty.
    EXPECT_FALSE(expected.empty());
}

}  // namespace
}  // namespace tarnwick::test
