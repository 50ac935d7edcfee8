// The page process's guard on the server's port, on real WebKitGTK: its own process (the
// group runs alone, so the port is guarded before its first page process starts).
#include <gtest/gtest.h>

#include <string>

#include "gtk_test_support.h"
#include "platform/gtk/gtk_sender.h"
#include "platform/gtk/guarded_address.h"
#include "tests/support/canned_listener.h"

namespace tarnwick::test {
namespace {

using platform::gtk::WebViewGtk;

TEST(RequestGuardTest, EveryLoopbackFormOfThePortIsGuardedAndNothingElse) {
    const struct {
        const char* uri;
        bool guarded;
    } cases[] = {
        {"http://127.0.0.1:4747/api/sessions", true},
        {"https://127.0.0.1:4747/", true},
        {"http://127.1.2.3:4747/", true},
        {"http://localhost:4747/", true},
        {"http://LOCALHOST.:4747/", true},
        {"http://app.localhost:4747/", true},
        {"http://[::1]:4747/", true},
        {"http://[::ffff:7f00:1]:4747/", true},
        {"http://[::]:4747/", true},
        {"http://0.0.0.0:4747/", true},
        {"ws://127.0.0.1:4747/live", true},
        {"http://127.0.0.1:4748/", false},
        {"http://127.0.0.1/", false},
        {"http://192.168.1.2:4747/", false},
        {"http://[::2]:4747/", false},
        {"http://example.com:4747/", false},
        {"about:blank", false},
        {"data:text/html,x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::gtk::isGuardedAddress(c.uri, 4747), c.guarded) << c.uri;
    EXPECT_TRUE(platform::gtk::isGuardedAddress("http://127.0.0.1/", 80));
    EXPECT_TRUE(platform::gtk::isGuardedAddress("https://localhost/", 443));
}

// A page process that has just started cancels its pages' first request to the port, until
// the UI process has allowed them and the guard has answered; turned off again, it cancels
// the next one. The page's other requests go on meanwhile.
TEST(RequestGuardTest, APageProcessCancelsFromItsFirstRequestUntilAllowed) {
    CannedListener guarded;
    CannedListener page;
    const std::string target = "http://127.0.0.1:" + std::to_string(guarded.port());
    guarded.route("/hit", CannedListener::http(200, "hit", "text/plain"));
    guarded.route("/", CannedListener::http(200, "<title>guarded</title>", "text/html"));
    page.route("/other", CannedListener::http(200, "other", "text/plain"));
    // The first thing the page does is reach for the port, before anything could allow it.
    page.route("/", CannedListener::http(200,
        "<script>document.title = 'sent'; fetch('" + target + "/hit', { mode: 'no-cors' })"
        ".then(() => { document.title = 'reached'; }, () => { document.title = 'cancelled'; });"
        "fetch('/other').then(() => { document.body.dataset.other = 'reached'; });</script>",
        "text/html"));
    platform::gtk::setGuardedPort(static_cast<std::uint16_t>(guarded.port()));

    WebViewGtk view({});
    auto title = [&] { return std::string(webkit_web_view_get_title(view.view()) ?: ""); };
    view.loadUrl("http://127.0.0.1:" + std::to_string(page.port()) + "/", std::chrono::milliseconds(30000));
    ASSERT_TRUE(spinUntil([&] { return title() == "cancelled" || title() == "reached"; }));
    EXPECT_EQ(title(), "cancelled");
    ASSERT_TRUE(spinUntil([&] { return page.requests("/other") == 1; }));
    EXPECT_EQ(guarded.connections(), 0);

    bool allowed = false;
    platform::gtk::allowGuardedRequests(true, [&] { allowed = true; });
    ASSERT_TRUE(spinUntil([&] { return allowed; }));
    view.evaluateScript("fetch('" + target + "/hit', { mode: 'no-cors' })"
                        ".then(() => { document.title = 'reached again'; }, () => { document.title = 'no'; });");
    ASSERT_TRUE(spinUntil([&] { return title() == "reached again" || title() == "no"; }));
    EXPECT_EQ(title(), "reached again");
    EXPECT_EQ(guarded.requests("/hit"), 1);

    // A WebSocket to the port, as the page may keep one: its handshake goes while allowed.
    const std::string dial = "try { const s = new WebSocket('ws://127.0.0.1:" + std::to_string(guarded.port()) +
                             "/live'); document.title = s instanceof WebSocket ? 'dialled' : 'odd'; }"
                             " catch (e) { document.title = 'refused ' + e.name; }";
    view.evaluateScript(dial);
    ASSERT_TRUE(spinUntil([&] { return title() == "dialled" || title().rfind("refused", 0) == 0 || title() == "odd"; }));
    EXPECT_EQ(title(), "dialled");
    ASSERT_TRUE(spinUntil([&] { return guarded.requests("/live") == 1; }));

    platform::gtk::allowGuardedRequests(false, nullptr);
    view.evaluateScript("fetch('" + target + "/hit', { mode: 'no-cors' })"
                        ".then(() => { document.title = 'leaked'; }, () => { document.title = 'stopped'; });");
    ASSERT_TRUE(spinUntil([&] { return title() == "leaked" || title() == "stopped"; }));
    EXPECT_EQ(title(), "stopped");
    EXPECT_EQ(guarded.requests("/hit"), 1);
    view.evaluateScript(dial);
    ASSERT_TRUE(spinUntil([&] { return title() == "dialled" || title().rfind("refused", 0) == 0 || title() == "odd"; }));
    EXPECT_EQ(title(), "refused SecurityError");
    EXPECT_EQ(guarded.requests("/live"), 1);

    // The view's own load of a page of the port is a request like any other.
    bool ended = false;
    const auto onChanged = +[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
        if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
    };
    g_signal_connect(view.view(), "load-changed", G_CALLBACK(onChanged), &ended);
    view.loadUrl(target + "/", std::chrono::milliseconds(30000));
    ASSERT_TRUE(spinUntil([&] { return ended; }));
    EXPECT_EQ(guarded.requests("/"), 0);
    g_signal_handlers_disconnect_by_data(view.view(), &ended);
}

}  // namespace
}  // namespace tarnwick::test
