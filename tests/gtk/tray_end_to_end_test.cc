// The monitor of the core on the real backend: GLib's loop, libsoup against a canned server,
// the GTK tray, and stand-ins for the notification server and the tray host on the private
// bus. What a user's clicks on notifications and on the tray icon lead to.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbus_peers.h"
#include "tests/support/canned_listener.h"
#include "gtk_test_support.h"
#include "launcher/environment.h"
#include "menubar/menu_bar.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/gtk_ui.h"
#include "platform/host.h"
#include "platform/http.h"
#include "platform/loop.h"

namespace tarnwick::test {
namespace {

constexpr const char* kSessions = R"({"sessions": [
  {"state": "permission", "approval": {"id": 5, "summary": "Run the tests"},
   "provider": "claude", "project": "tarnwick", "activity_at": "2020-01-01T00:00:00Z",
   "ticket": {"id": "abc&view=menubar", "title": "Fix the build"}}]})";

constexpr const char* kOverview = R"({"agents": [
  {"name": "Claude", "provider": "claude",
   "limits": [{"left": 10, "window": "Daily", "resets_at": "2030-01-01T00:00:00Z"}]},
  {"name": "Codex", "provider": "codex", "limits": [{"left": 60, "window": "Daily"}]}]})";

struct Opened {
    std::string path;
    platform::Activation activation;
};

// The backend installed as the program installs it, around a canned server.
struct Backend {
    Backend() {
        server.route("/api/sessions", CannedListener::http(200, kSessions));
        server.route("/api/agents/overview", CannedListener::http(200, kOverview));
        server.route("/?view=menubar", CannedListener::http(200, "<p>card</p>", "text/html"));
        previousRecord = record();
        Environment e = previousRecord;
        e.port = server.port();
        setRecord(e);
        previousLoop = platform::installLoop(&platform::gtk::glibLoop());
        previousHttp = platform::installHttp(&platform::gtk::soupHttp());
        previousHost = platform::installHost(&platform::nativeHost());
        platform::installUi(&ui);
        // Drawing without acceleration, which WebKit does not do unless told: the card must
        // be told the same.
        mainView = std::make_unique<platform::gtk::WebViewGtk>(
            platform::WebViewOptions{.acceleration = platform::AccelerationPolicy::Never});
        mainWindow = std::make_unique<platform::gtk::WindowGtk>(
            platform::WindowOptions{.title = "Tarnwick", .content = {640, 480}}, *mainView, nullptr,
            nullptr);
    }
    ~Backend() {
        mainWindow.reset();
        mainView.reset();
        drainEvents();
        platform::installUi(nullptr);
        platform::installHttp(previousHttp);
        platform::installHost(previousHost);
        platform::installLoop(previousLoop);
        setRecord(previousRecord);
    }

    OpenMain openMain() {
        return [this](const std::string& path, const platform::Activation& activation) {
            opened.push_back({path, activation});
            mainWindow->presentWith(activation);
        };
    }

    CannedListener server;
    platform::gtk::UiGtk ui;
    std::unique_ptr<platform::gtk::WebViewGtk> mainView;
    std::unique_ptr<platform::gtk::WindowGtk> mainWindow;
    std::vector<Opened> opened;
    Environment previousRecord;
    platform::Loop* previousLoop = nullptr;
    platform::Http* previousHttp = nullptr;
    platform::Host* previousHost = nullptr;
};

std::uint32_t idOf(const FakeNotificationServer& server, const std::string& summary) {
    for (const auto& n : server.notifies) {
        if (n.summary == summary) return n.id;
    }
    return 0;
}

TEST(TrayEndToEndTest, NotificationButtonsOpenTheTaskTheCardOrTheWindow) {
    FakeNotificationServer notifications;
    ASSERT_TRUE(notifications.start());
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.start());
    Backend backend;
    MenuBar bar("token-1", backend.openMain(), backend.mainView.get());

    const std::string ask = "Claude Code is waiting for you";
    const std::string limit = "Claude has 10% of its daily limit left";
    ASSERT_TRUE(spinUntil([&] { return idOf(notifications, ask) && idOf(notifications, limit); }));
    const std::uint32_t askId = idOf(notifications, ask);
    const std::uint32_t limitId = idOf(notifications, limit);
    EXPECT_FALSE(backend.mainWindow->visible());

    // Another program's click, and "Later", do nothing; the server keeps the signals' order,
    // so they have been dealt with once the answer after them has.
    notifications.emitAction(askId + limitId + 1000, "open");
    notifications.emitAction(limitId, "later");
    notifications.emitActivationToken(askId, "activation-1");
    notifications.emitAction(askId, "open");
    ASSERT_TRUE(spinUntil([&] { return !backend.opened.empty(); }));
    ASSERT_EQ(backend.opened.size(), 1u);
    // The ticket is the server's text, so it travels as one query value.
    EXPECT_EQ(backend.opened[0].path, "?t=abc%26view%3Dmenubar");
    EXPECT_EQ(backend.opened[0].activation.token, "activation-1");
    EXPECT_TRUE(backend.mainWindow->visible());

    backend.mainWindow->hide();
    notifications.emitAction(limitId, "default");
    ASSERT_TRUE(spinUntil([&] { return backend.opened.size() == 2; }));
    EXPECT_EQ(backend.opened[1].path, "");
    EXPECT_TRUE(backend.mainWindow->visible());
}

TEST(TrayEndToEndTest, TheTrayIconShowsTheCountAndTogglesTheCard) {
    FakeNotificationServer notifications;
    ASSERT_TRUE(notifications.start());
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.start());
    Backend backend;
    MenuBar bar("token-1", backend.openMain(), backend.mainView.get());

    ASSERT_TRUE(spinUntil([&] { return !watcher.registrations.empty() && bar.title() == " 1"; }));
    Variant label = watcher.itemProperty("XAyatanaLabel");
    ASSERT_TRUE(label);
    EXPECT_STREQ(g_variant_get_string(label.value, nullptr), " 1");
    Variant status = watcher.itemProperty("Status");
    ASSERT_TRUE(status);
    EXPECT_STREQ(g_variant_get_string(status.value, nullptr), "NeedsAttention");

    EXPECT_FALSE(bar.popover || bar.card) << "the card is made at the first click";
    ASSERT_TRUE(watcher.activate(0, 0));
    ASSERT_TRUE(spinUntil([&] {
        return bar.popover && bar.popover->shown() && backend.server.requests("/?view=menubar") == 1;
    }));
    ASSERT_TRUE(bar.card);
    EXPECT_EQ(bar.card->acceleration(), platform::AccelerationPolicy::Never);
    EXPECT_EQ(bar.card->currentUrl(),
              "http://127.0.0.1:" + std::to_string(backend.server.port()) + "/?view=menubar#token=token-1");

    ASSERT_TRUE(watcher.activate(0, 0));
    ASSERT_TRUE(spinUntil([&] { return !bar.popover->shown(); }));
    ASSERT_TRUE(watcher.activate(0, 0));
    ASSERT_TRUE(spinUntil([&] { return bar.popover->shown(); }));
    // Opened again without a new request for the page.
    EXPECT_EQ(backend.server.requests("/?view=menubar"), 1);

    // A link in the card that asks for a new window takes its query to the main window.
    auto* cardView = dynamic_cast<platform::gtk::WebViewGtk*>(bar.card.get());
    ASSERT_TRUE(cardView);
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(cardView->view()), TRUE);
    // Asked of the card's page itself, once it has finished loading.
    ASSERT_TRUE(spinUntil([&] {
        return !webkit_web_view_is_loading(cardView->view()) &&
               callAndWait(*cardView, "return location.search;") == "?view=menubar";
    }));
    callAndWait(*cardView, "window.open('/tasks?t=9#x'); return 'asked';");
    ASSERT_TRUE(spinUntil([&] { return !backend.opened.empty(); }));
    EXPECT_EQ(backend.opened[0].path, "?t=9");
    EXPECT_FALSE(bar.popover->shown());

    // The shared web process ends: the next opening loads the page again.
    bool ended = false;
    // Connected after the card's own handler, so it runs after the monitor has heard.
    g_signal_connect(cardView->view(), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                         *static_cast<bool*>(data) = true;
                     }),
                     &ended);
    webkit_web_view_terminate_web_process(cardView->view());
    ASSERT_TRUE(spinUntil([&] { return ended; }));
    g_signal_handlers_disconnect_by_data(cardView->view(), &ended);
    ASSERT_TRUE(watcher.activate(0, 0));
    ASSERT_TRUE(spinUntil([&] { return bar.popover->shown() && backend.server.requests("/?view=menubar") == 2; }));
}

}  // namespace
}  // namespace tarnwick::test
