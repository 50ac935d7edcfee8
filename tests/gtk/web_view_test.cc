// The web view on real WebKitGTK: user script placement, the message handler's replies,
// loads, the time limit, async functions and snapshots.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "desktop/navigation.h"
#include "gtk_test_support.h"
#include "launcher/environment.h"
#include "platform/gtk/gtk_downloads.h"
#include "tests/support/canned_listener.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {
namespace {

using platform::ScriptMessage;
using platform::ScriptReply;
using platform::WebViewOptions;
using platform::gtk::WebViewGtk;

// The default handler name is the one the page scripts below use under
// window.webkit.messageHandlers; another name here would leave those scripts without a handler.
WebViewOptions optionsWith(std::string userScript, std::string handler = "tarnwick") {
    WebViewOptions options;
    options.userScript = std::move(userScript);
    options.messageHandler = std::move(handler);
    return options;
}

TEST(WebViewTest, UserScriptRunsAtDocumentStartInTheTopFrameOnly) {
    // The script counts its own runs, so \"1\" means it ran once before the page's first script,
    // \"2\" that it ran twice and \"undefined\" that it came too late or not at all.
    WebViewGtk view(optionsWith("window.injected = (window.injected || 0) + 1;"));
    // The page's first script sees whether the user script came before it; the frame
    // reports across origins with postMessage, since a document with no base address is
    // opaque to its own frames.
    const std::string html =
        "<html><head><script>"
        "window.seenByPage = window.injected;"
        "window.frameSaw = 'no report';"
        "addEventListener('message', e => { window.frameSaw = e.data; });"
        "</script></head><body>"
        "<iframe srcdoc=\"<script>parent.postMessage(String(window.injected), '*')"
        "</script>\"></iframe></body></html>";
    ASSERT_TRUE(loadHtmlAndWait(view, html));
    EXPECT_EQ(callAndWait(view, "return String(window.seenByPage)"), "1");
    // Polls up to 100 times, 10 ms apart, for about a second. The frame reports the text
    // \"undefined\" when nothing was injected into it, which differs from the initial 'no report',
    // so a frame that never ran cannot pass for one without the script.
    EXPECT_EQ(callAndWait(view,
                          "for (let i = 0; i < 100 && window.frameSaw === 'no report'; i++)"
                          "  await new Promise(r => setTimeout(r, 10));"
                          "return window.frameSaw"),
              "undefined");
}

TEST(WebViewTest, LoadHtmlHasNoBaseAddress) {
    WebViewGtk view(WebViewOptions{});
    ASSERT_TRUE(loadHtmlAndWait(view, "<p>status</p>"));
    EXPECT_EQ(view.currentUrl(), "about:blank");
    EXPECT_EQ(callAndWait(view, "return document.location.href"), "about:blank");
}

// One answer from the handler and what the page's await makes of it. The reply holds a JSON value
// first and an error text second; the error rejects the promise, and leaving both out fulfils it
// with undefined.
struct ReplyCase {
    const char* name;
    ScriptReply reply;
    bool answerLater;
    const char* pageSees;  // JSON of the fulfilled value, "undefined", or "rejected: <message>"
};

class WebViewReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(WebViewReplyTest, ReplySettlesThePagePromise) {
    const ReplyCase& c = GetParam();
    WebViewGtk view(optionsWith(""));
    std::vector<ScriptMessage> received;
    // Keeps the reply function alive after the handler has returned, so that the test can answer
    // later.
    platform::ReplyFunction held;
    view.setMessageHandler([&](ScriptMessage message, platform::ReplyFunction reply) {
        received.push_back(message);
        if (c.answerLater) {
            held = std::move(reply);
        } else {
            reply(c.reply);
        }
    });
    ASSERT_TRUE(loadHtmlAndWait(view, "<p>bridge</p>"));

    std::optional<std::string> pageSees;
    // Started without waiting, because the later cases must act between the post and its answer.
    // The script turns both outcomes into text: a value goes through JSON.stringify, undefined
    // becomes a word of its own, and a rejection gets a prefix.
    view.callAsyncFunction(
        "try {"
        "  const v = await window.webkit.messageHandlers.tarnwick.postMessage("
        "    { cmd: 'probe', arg: [1, 'two', null] });"
        "  return v === undefined ? 'undefined' : JSON.stringify(v);"
        "} catch (e) { return 'rejected: ' + e.message; }",
        [&](std::string text) { pageSees = std::move(text); });
    ASSERT_TRUE(spinUntil([&] { return !received.empty(); }));
    if (c.answerLater) {
        // The page keeps waiting until the answer comes from a later turn of the loop.
        drainEvents();
        // By now the handler has run and pending events are handled, so a value here would mean
        // the promise settled without an answer.
        EXPECT_FALSE(pageSees.has_value());
        held(c.reply);
    }
    ASSERT_TRUE(spinUntil([&] { return pageSees.has_value(); }));

    EXPECT_EQ(*pageSees, c.pageSees);
    ASSERT_EQ(received.size(), 1u);
    // Both sides are parsed before comparing, so spacing and key order in the body do not matter,
    // while the types of 1, \"two\" and null do.
    EXPECT_EQ(nlohmann::json::parse(received[0].bodyJson),
              nlohmann::json::parse(R"({"cmd":"probe","arg":[1,"two",null]})"));
    // The sender extension names the document that posted: HTML with no base address.
    EXPECT_EQ(received[0].senderUrl, "about:blank");
}

// NotJson fixes what malformed text does: \"{oops\" fulfils the promise with undefined and does
// not reject it. The names become part of the test names, so they must be unique and hold letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, WebViewReplyTest,
    testing::Values(
        ReplyCase{"Value", {R"({"enabled":true,"status":"on"})", std::nullopt}, false,
                  R"({"enabled":true,"status":"on"})"},
        ReplyCase{"String", {R"("/home/x/Projects")", std::nullopt}, false,
                  R"("/home/x/Projects")"},
        ReplyCase{"Empty", {std::nullopt, std::nullopt}, false, "undefined"},
        ReplyCase{"Error", {std::nullopt, "not allowed"}, false, "rejected: not allowed"},
        ReplyCase{"NotJson", {"{oops", std::nullopt}, false, "undefined"},
        ReplyCase{"ValueLater", {R"({"ok":true})", std::nullopt}, true, R"({"ok":true})"},
        ReplyCase{"ErrorLater", {std::nullopt, "unknown command x"}, true,
                  "rejected: unknown command x"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST(WebViewTest, SecondAnswerToOneMessageIsDropped) {
    WebViewGtk view(optionsWith(""));
    // Both answers come from the same call of the handler. The first fulfils the promise with a
    // string, which JSON.stringify gives back in its quotes; had the second won, the await would
    // throw \"second\" instead.
    view.setMessageHandler([](ScriptMessage, platform::ReplyFunction reply) {
        reply({R"("first")", std::nullopt});
        reply({std::nullopt, "second"});
    });
    ASSERT_TRUE(loadHtmlAndWait(view, "<p>bridge</p>"));
    EXPECT_EQ(callAndWait(view,
                          "return JSON.stringify(await "
                          "window.webkit.messageHandlers.tarnwick.postMessage({}))"),
              R"("first")");
}

// A function body and the text its completion gets. Values and errors arrive through the same
// string callback.
struct AsyncCase {
    const char* name;
    const char* body;
    const char* text;
};

class WebViewAsyncFunctionTest : public testing::TestWithParam<AsyncCase> {};

TEST_P(WebViewAsyncFunctionTest, GivesTheValueOrTheError) {
    WebViewGtk view(WebViewOptions{});
    ASSERT_TRUE(loadHtmlAndWait(view, "<title>Board</title>"));
    EXPECT_EQ(callAndWait(view, GetParam().body), GetParam().text);
}

// Values come as plain text, so 6 * 7 gives \"42\", and a body without a return gives
// \"undefined\". A throw and a rejected promise both give the error's name and message, as in
// \"TypeError: nope\".
INSTANTIATE_TEST_SUITE_P(
    Results, WebViewAsyncFunctionTest,
    testing::Values(AsyncCase{"String", "return document.title", "Board"},
                    AsyncCase{"Number", "return 6 * 7", "42"},
                    AsyncCase{"Awaited", "return await new Promise(r => setTimeout(() => r('late'), 5))",
                              "late"},
                    AsyncCase{"Nothing", "document.title = 'x';", "undefined"},
                    AsyncCase{"Thrown", "throw new Error('boom')", "Error: boom"},
                    AsyncCase{"Rejected", "return Promise.reject(new TypeError('nope'))",
                              "TypeError: nope"}),
    [](const testing::TestParamInfo<AsyncCase>& info) { return info.param.name; });

TEST(WebViewTest, EvaluatedScriptActsOnThePage) {
    WebViewGtk view(WebViewOptions{});
    ASSERT_TRUE(loadHtmlAndWait(view,
                                "<script>addEventListener('tarnwick:command',"
                                " e => { window.got = e.detail; });</script>"));
    // This call has no completion to wait for. The question below is sent after it, and
    // dispatchEvent runs its listeners before returning, so window.got is set by the time it is
    // read.
    view.evaluateScript(
        "window.dispatchEvent(new CustomEvent('tarnwick:command', { detail: 'board' }))");
    EXPECT_EQ(callAndWait(view, "return String(window.got)"), "board");
}

TEST(WebViewTest, TimeLimitStopsALoadThatNeverFinishes) {
    CannedListener server;
    // The request is left without a response, so it takes the time limit to end this load.
    server.fallback({CannedListener::Behaviour::NeverAnswer, ""});
    WebViewGtk view(WebViewOptions{});
    bool finished = false;
    view.setNavigationFinished([&] { finished = true; });
    // The view keeps failures to itself, so the test listens ahead of every handler.
    std::optional<int> failure;
    guint signal = g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW);
    // An emission hook belongs to the signal, not to one view, so it sees load-failed from any web
    // view in the process while it is installed.
    gulong hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
            // The values start with the view itself, followed by the load event, the failing
            // address and the error, hence index 3. The GError is borrowed from the emission and
            // must not be freed.
            auto* error = static_cast<GError*>(g_value_get_boxed(&values[3]));
            *static_cast<std::optional<int>*>(data) = error ? error->code : -1;
            // TRUE keeps the hook installed; it is taken out by hand below.
            return TRUE;
        },
        &failure, nullptr);

    view.loadUrl("http://127.0.0.1:" + std::to_string(server.port()) + "/#token=t",
                 std::chrono::milliseconds(300));
    bool ended = spinUntil([&] { return failure.has_value(); });
    // The hook holds a pointer to the local failure, so it is removed before the assertion, which
    // returns from the test when it fails.
    g_signal_remove_emission_hook(signal, hook);
    ASSERT_TRUE(ended);

    // Cancelled, not refused or reset: the listener holds the request open for good.
    EXPECT_EQ(*failure, WEBKIT_NETWORK_ERROR_CANCELLED);
    EXPECT_FALSE(webkit_web_view_is_loading(view.view()));
    // A stopped load is not a finished one.
    drainEvents();
    // Draining first gives a late report the chance to arrive.
    EXPECT_FALSE(finished);
}

TEST(WebViewTest, TheEngineWarmsUpWithoutReportingIt) {
    // Left alone, the view's own first load runs to its end unreported.
    {
        WebViewGtk view(WebViewOptions{});
        int finished = 0;
        view.setNavigationFinished([&] { ++finished; });
        // A non-null address together with no load in progress means the view's own first load has
        // begun and ended. Checking for no load alone could pass before it had started.
        ASSERT_TRUE(spinUntil([&] {
            const char* uri = webkit_web_view_get_uri(view.view());
            return uri && !webkit_web_view_is_loading(view.view());
        }));
        drainEvents();
        EXPECT_EQ(finished, 0);
        // The engine has an address by now, but the view answers with an empty one as long as
        // nothing was asked of it.
        EXPECT_EQ(view.currentUrl(), "");
    }
    // Asked for a page at once, as the launch does, the view reports that page alone.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt takes a new view, since the first load that loadHtml has to overtake
        // happens once per view.
        WebViewGtk view(WebViewOptions{});
        int finished = 0;
        view.setNavigationFinished([&] { ++finished; });
        view.loadHtml("<title>loader</title>");
        // A report of the warm-up would end this wait too, so the title is read next to show that
        // the loader is the page in place.
        ASSERT_TRUE(spinUntil([&] { return finished >= 1; }));
        EXPECT_EQ(callAndWait(view, "return document.title"), "loader");
        view.loadHtml("<title>second</title>");
        ASSERT_TRUE(spinUntil([&] { return finished >= 2; }));
        // Two pages asked for, two reports: one from the warm-up would have made it three.
        EXPECT_EQ(finished, 2);
        EXPECT_EQ(view.currentUrl(), "about:blank");
    }
}

// The history as the window's own loads leave it, judged by the window's own rule: the
// warm-up and the status pages add no entry, so the first server page has no Back, and a
// Back from a status page (whose current entry is still the last server page) is refused
// and leaves the status page showing.
TEST(WebViewTest, HistoryHoldsOnlyServerPagesAndABackFromAStatusPageIsRefused) {
    CannedListener server;
    server.fallback(CannedListener::http(200, "<title>board</title>", "text/html"));
    // The record outlives this test, so the previous one is kept and put back at the end. In
    // between it carries the listener's port.
    const Environment previousRecord = record();
    Environment e = previousRecord;
    e.port = server.port();
    setRecord(e);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

    ShownView shown;
    WebViewGtk& view = *shown.view;
    bool loaded = false;  // the window's own flag: a server page is the one loaded
    std::vector<platform::NavigationAction> historyMoves;
    platform::NavigationHandlers handlers;
    // Ordinary loads pass without being noted. Moves through the history are recorded before they
    // are judged, so a refused one can still be examined. The loaded flag is captured by reference
    // and is read as it stands at the moment of the move.
    handlers.action = [&](const platform::NavigationAction& action) {
        if (!action.backForward) return platform::NavigationPolicy::Allow;
        historyMoves.push_back(action);
        return historyMayGoTo(action.url, loaded) ? platform::NavigationPolicy::Allow
                                                  : platform::NavigationPolicy::Cancel;
    };
    view.setNavigationHandlers(handlers);
    int finished = 0;
    view.setNavigationFinished([&] { ++finished; });
    // Runs a load and waits for the count to pass its value from before the call, so it works
    // after any number of earlier loads.
    auto show = [&](auto load) {
        const int before = finished;
        load();
        return spinUntil([&] { return finished > before; });
    };

    // A handover: the loader, then the server page.
    ASSERT_TRUE(show([&] { view.loadHtml("<title>loader</title>"); }));
    // The two server loads differ just in their fragment, which lets the test tell their history
    // entries apart.
    ASSERT_TRUE(show([&] { view.loadUrl(base + "#token=one", std::chrono::seconds(60)); }));
    loaded = true;
    // Were the loader page an entry, there would be something to go back to here.
    EXPECT_FALSE(webkit_web_view_can_go_back(view.view()));

    // A second handover (after a restore) comes after the first page in the history.
    loaded = false;
    ASSERT_TRUE(show([&] { view.loadHtml("<title>loader</title>"); }));
    ASSERT_TRUE(show([&] { view.loadUrl(base + "#token=two", std::chrono::seconds(60)); }));
    loaded = true;
    // The history now holds #token=one and then #token=two, with the second current.
    EXPECT_TRUE(webkit_web_view_can_go_back(view.view()));

    // The server is lost: a status page, from which Back must not reach the first page.
    loaded = false;
    ASSERT_TRUE(show([&] { view.loadHtml("<title>port in use</title>"); }));
    // Both counts are taken before the Back, so that any request or finished load it caused would
    // show as a difference.
    const int requests = server.requests("/");
    const int shownBefore = finished;
    webkit_web_view_go_back(view.view());
    ASSERT_TRUE(spinUntil([&] { return !historyMoves.empty(); }));
    ASSERT_TRUE(historyMoves[0].url);
    // Back leads to #token=one because the status page added no entry and #token=two is still the
    // current one. Had the status page been an entry, the target would be #token=two.
    EXPECT_EQ(*historyMoves[0].url, base + "#token=one");
    // Refused in the policy: no load starts, so nothing else comes to wait for.
    EXPECT_FALSE(webkit_web_view_is_loading(view.view()));
    EXPECT_EQ(callAndWait(view, "return document.title"), "port in use");
    EXPECT_EQ(finished, shownBefore);
    EXPECT_EQ(server.requests("/"), requests);
    EXPECT_EQ(view.currentUrl(), "about:blank");
    setRecord(previousRecord);
}

TEST(WebViewTest, NavigationFinishedFollowsEveryCompletedLoad) {
    WebViewGtk view(WebViewOptions{});
    int finished = 0;
    view.setNavigationFinished([&] { ++finished; });
    view.loadHtml("<p>one</p>");
    ASSERT_TRUE(spinUntil([&] { return finished == 1; }));
    // A reload of HTML given as text is reported like any other load, so one loadHtml and one
    // reload make two calls.
    view.reload();
    ASSERT_TRUE(spinUntil([&] { return finished == 2; }));
}

TEST(WebViewTest, SnapshotWritesAPngOfTheVisibleContent) {
    ShownView shown;
    ASSERT_TRUE(loadHtmlAndWait(*shown.view,
                                "<body style='margin:0;background:rgb(200,30,40)'></body>"));
    TempDir dir;
    std::string path = dir / "shot.png";
    std::optional<bool> ok;
    shown.view->snapshotPng(path, [&](bool result) { ok = result; });
    ASSERT_TRUE(spinUntil([&] { return ok.has_value(); }));
    ASSERT_TRUE(*ok);

    g_autoptr(GError) error = nullptr;
    // The image belongs to the test and is released at the end; the error, if set, is freed by
    // g_autoptr.
    GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_NE(image, nullptr) << (error ? error->message : "");
    EXPECT_GT(gdk_pixbuf_get_width(image), 100);
    // Address of the middle pixel: half the height in rows, then half the width in pixels. Rows
    // are rowstride bytes apart, which may include padding. The height is halved before
    // multiplying, so an odd height still lands on the start of a row: with 301 rows of 1600
    // bytes, 301 / 2 * 1600 is row 150, while 301 * 1600 / 2 would fall in the middle of it.
    const guchar* centre = gdk_pixbuf_get_pixels(image) +
                           gdk_pixbuf_get_height(image) / 2 * gdk_pixbuf_get_rowstride(image) +
                           gdk_pixbuf_get_width(image) / 2 * gdk_pixbuf_get_n_channels(image);
    // The channels are red, green and blue in that order; the margin of 3 allows for small colour
    // differences in drawing.
    EXPECT_NEAR(centre[0], 200, 3);
    EXPECT_NEAR(centre[1], 30, 3);
    EXPECT_NEAR(centre[2], 40, 3);
    g_object_unref(image);
}

TEST(WebViewTest, SnapshotToAnUnwritablePathFailsAndWritesNothing) {
    ShownView shown;
    ASSERT_TRUE(loadHtmlAndWait(*shown.view, "<p>x</p>"));
    TempDir dir;
    // Two ways to fail: a path whose folders do not exist, and an empty path. The completion must
    // still run for both, with false.
    for (const std::string& path : {dir / "missing/folder/shot.png", std::string()}) {
        std::optional<bool> ok;
        shown.view->snapshotPng(path, [&](bool result) { ok = result; });
        ASSERT_TRUE(spinUntil([&] { return ok.has_value(); })) << path;
        EXPECT_FALSE(*ok) << path;
    }
    // Neither the image nor the missing folders were made.
    EXPECT_TRUE(dir.list("").empty());
}

TEST(WebViewTest, CompletionAfterTheViewIsGoneIsDropped) {
    // Held by pointer so that the view can be destroyed in mid-test, with requests still open.
    auto view = std::make_unique<WebViewGtk>(WebViewOptions{});
    ASSERT_TRUE(loadHtmlAndWait(*view, "<p>x</p>"));
    TempDir dir;
    bool called = false;
    // The 50 ms timer keeps the function unfinished when the view is destroyed just below.
    view->callAsyncFunction("await new Promise(r => setTimeout(r, 50)); return 1",
                            [&](std::string) { called = true; });
    view->snapshotPng(dir / "shot.png", [&](bool) { called = true; });
    view.reset();
    // Going away cancels both requests; their completions arrive and find no owner.
    drainEvents();
    EXPECT_FALSE(called);
    EXPECT_TRUE(dir.list("").empty());
}

// Every frame posts its own name; what counts is the sender each post is attributed to,
// which comes from the web process, never from the page.
TEST(WebViewTest, EachPostNamesTheDocumentOfTheFrameThatSentIt) {
    // Two listeners on the same host have different ports and so different origins, which makes
    // the second one's frame a cross-origin one.
    CannedListener other;
    CannedListener server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string otherBase = "http://127.0.0.1:" + std::to_string(other.port());
    const std::string post = "window.webkit.messageHandlers.tarnwick.postMessage({ cmd: NAME });";
    // Puts the quoted name in place of NAME, so \"main\" gives postMessage({ cmd: 'main' }). The
    // script uses single quotes throughout, because it is also placed inside a double-quoted
    // srcdoc attribute and a double-quoted eval argument below.
    auto poster = [&](const std::string& name) {
        std::string script = post;
        script.replace(script.find("NAME"), 4, "'" + name + "'");
        return script;
    };
    const std::string selfPost = "<script>" + poster("sandboxed") + "</script>";
    server.route("/frame", CannedListener::http(200, "<script>" + poster("own frame") + "</script>", "text/html"));
    other.route("/frame", CannedListener::http(200, "<script>" + poster("other port") + "</script>", "text/html"));
    // The page posts twice itself, once normally and once through the prototype, and four frames
    // post once each. The sandboxed frame may run scripts but has an opaque origin. The blank
    // frame has no script of its own, so the page evaluates one in the frame's window, and the
    // post counts as the frame's.
    server.route("/", CannedListener::http(200,
        "<html><body><script>" + poster("main") +
        // WebKit's own postMessage, taken from the prototype, carries no sender.
        "const h = window.webkit.messageHandlers.tarnwick;"
        "Object.getPrototypeOf(h).postMessage.call(h, { cmd: 'prototype' });"
        "</script>"
        "<iframe src=\"/frame\"></iframe>"
        "<iframe src=\"" + otherBase + "/frame\"></iframe>"
        "<iframe sandbox=\"allow-scripts\" srcdoc=\"" + selfPost + "\"></iframe>"
        "<iframe id=\"blank\"></iframe>"
        "<script>"
        "const w = document.getElementById('blank').contentWindow;"
        "w.eval(\"" + poster("blank") + "\");"
        "</script></body></html>", "text/html"));

    WebViewGtk view(optionsWith(""));
    // Keyed by the posted name, so a repeated post would overwrite its entry unseen. The separate
    // counter is there to catch that.
    std::map<std::string, std::optional<std::string>> senders;
    int posts = 0;
    view.setMessageHandler([&](ScriptMessage message, platform::ReplyFunction reply) {
        ++posts;
        const auto body = nlohmann::json::parse(message.bodyJson, nullptr, false);
        senders[body.value("cmd", "?")] = message.senderUrl;
        // Refusing does not affect the result, since the sender has been noted by then.
        reply({std::nullopt, "not allowed"});
    });
    view.loadUrl(base + "/", std::chrono::milliseconds(30000));
    // Draining after the sixth name lets any surplus post arrive before the count is compared.
    ASSERT_TRUE(spinUntil([&] { return senders.size() >= 6; }));
    drainEvents();

    // The prototype post still reaches the handler, but with no sender at all, which is distinct
    // from about:blank. Frames without an address of their own are named about:srcdoc or
    // about:blank, not by the page around them.
    const std::map<std::string, std::optional<std::string>> expected = {
        {"main", base + "/"},
        {"prototype", std::nullopt},
        {"own frame", base + "/frame"},
        {"other port", otherBase + "/frame"},
        {"sandboxed", "about:srcdoc"},
        {"blank", "about:blank"},
    };
    EXPECT_EQ(senders, expected);
    EXPECT_EQ(posts, 6);
}

// An attachment response becomes a download whose destination the handler picks; the file
// there is replaced only at the end, and only downloads of this view are asked about.
TEST(WebViewTest, AnAttachmentBecomesADownloadThatReplacesTheChosenFileAtTheEnd) {
    CannedListener server;
    const std::string body(200000, 'z');
    server.route("/board.zip", {CannedListener::Behaviour::Answer,
                                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                "Content-Disposition: Attachment; filename=\"board.zip\"\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body});
    TempDir dir;
    dir.write("saved.zip", "old");
    const std::string target = dir / "saved.zip";

    WebViewGtk view(optionsWith(""));
    WebViewGtk other(optionsWith(""));
    std::vector<platform::NavigationResponse> responses;
    platform::NavigationHandlers handlers;
    handlers.response = [&](const platform::NavigationResponse& r) {
        responses.push_back(r);
        return r.contentDisposition ? platform::NavigationPolicy::Download : platform::NavigationPolicy::Allow;
    };
    view.setNavigationHandlers(handlers);
    std::vector<std::string> asked;
    bool sawOld = false;
    view.setDownloadHandler([&](std::string suggested, platform::WebView::DownloadDestination done) {
        asked.push_back(suggested);
        done(target);
    });
    std::vector<platform::DownloadEnd> ended;
    view.setDownloadEndedHandler([&](const platform::DownloadEnd& end) { ended.push_back(end); });
    int otherAsked = 0;
    other.setDownloadHandler([&](std::string, platform::WebView::DownloadDestination done) {
        ++otherAsked;
        done(std::nullopt);
    });
    view.loadUrl("http://127.0.0.1:" + std::to_string(server.port()) + "/board.zip", std::chrono::milliseconds(30000));
    ASSERT_TRUE(spinUntil([&] {
        if (!asked.empty() && dir.read("saved.zip") == std::string("old")) sawOld = true;
        return dir.read("saved.zip") == body;
    }));
    drainEvents();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].contentDisposition, "Attachment; filename=\"board.zip\"");
    EXPECT_TRUE(responses[0].canShowMimeType);
    EXPECT_EQ(asked, std::vector<std::string>{"board.zip"});
    EXPECT_TRUE(sawOld) << "the chosen file stays until the download has finished";
    EXPECT_EQ(dir.list(""), std::vector<std::string>{"saved.zip"});
    EXPECT_EQ(otherAsked, 0);
    // Its end is told once, with where the file is.
    ASSERT_TRUE(spinUntil([&] { return ended.size() == 1; }));
    EXPECT_EQ(ended[0].kind, platform::DownloadEnd::Kind::Saved);
    EXPECT_EQ(ended[0].path, target);
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

using platform::DownloadEnd;
using platform::gtk::settleDownload;

// Where a finished download's data ends up: at the chosen name; beside a folder of that name
// under a free one; where it was written when the rename fails; nowhere when the transfer
// failed. Nothing downloaded is lost without a word.
TEST(WebViewDownloadsTest, TheDataIsPutInPlaceOrKept) {
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> folders;  // made before
        std::vector<std::string> files;    // made before
        std::string chosen;
        std::optional<std::string> failure;
        DownloadEnd::Kind kind;
        std::string path;  // "" for none
        // The engine's own file, when every byte had arrived; made with the data when
        // `engineFileLeft`.
        std::string arrivedIn = {};
        bool engineFileLeft = false;
    };
    const std::vector<Case> cases = {
        {"saved", {}, {}, "a/board.zip", std::nullopt, DownloadEnd::Kind::Saved, "a/board.zip"},
        {"an existing file is replaced", {}, {"b/board.zip"}, "b/board.zip", std::nullopt, DownloadEnd::Kind::Saved, "b/board.zip"},
        {"a folder chosen", {"c/board.zip"}, {}, "c/board.zip", std::nullopt, DownloadEnd::Kind::Beside, "c/board (2).zip"},
        {"the free name skips taken ones", {"d/board.zip"}, {"d/board (2).zip"}, "d/board.zip", std::nullopt,
         DownloadEnd::Kind::Beside, "d/board (3).zip"},
        {"no extension", {"e/notes"}, {}, "e/notes", std::nullopt, DownloadEnd::Kind::Beside, "e/notes (2)"},
        // The rename fails: a file stands where the chosen name's folder should be.
        {"the rename fails", {}, {"f/file"}, "f/file/board.zip", std::nullopt, DownloadEnd::Kind::Kept, "f/file/board.zip.part"},
        {"the transfer failed", {}, {}, "g/board.zip", std::string("The connection was reset"), DownloadEnd::Kind::Failed, ""},
        // The engine could neither move its file onto ours nor remove it (a folder that only
        // takes new entries): all of the data is there, and kept.
        {"the engine's own move failed", {}, {}, "h/board.zip", std::string("Error moving file"), DownloadEnd::Kind::Kept,
         "h/board.zip.part.wkdownload", "h/board.zip.part.wkdownload", true},
        // The engine removed its file, as it does wherever it can.
        {"the engine's own move failed and it cleaned up", {}, {}, "i/board.zip", std::string("Error moving file"),
         DownloadEnd::Kind::Failed, "", "i/board.zip.part.wkdownload", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : c.folders) std::filesystem::create_directories(dir / f);
        for (const auto& f : c.files) dir.write(f, "old");
        const std::string chosen = dir / c.chosen;
        // Written beside the chosen name, as the download does; where that cannot be (the
        // failing rename's case), next to the file that is in the way.
        std::string partial = chosen + ".part";
        std::filesystem::create_directories(std::filesystem::path(chosen).parent_path().parent_path());
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(chosen).parent_path(), ignored);
        const std::string arrivedIn = c.arrivedIn.empty() ? std::string() : dir / c.arrivedIn;
        if (c.kind == DownloadEnd::Kind::Kept && !c.failure) partial = dir / "f/held.part";
        {
            // The data is in the engine's file when its last move failed, else in ours.
            std::ofstream out(c.engineFileLeft ? arrivedIn : partial);
            out << "new data";
        }
        const DownloadEnd end = settleDownload(partial, chosen, c.failure, arrivedIn);
        EXPECT_EQ(end.kind, c.kind);
        EXPECT_EQ(end.chosen, chosen);
        if (c.engineFileLeft) {
            EXPECT_EQ(end.path, arrivedIn);
            EXPECT_EQ(end.reason, *c.failure);
        } else if (c.kind == DownloadEnd::Kind::Kept) {
            EXPECT_EQ(end.path, partial);
            EXPECT_FALSE(end.reason.empty());
        } else {
            EXPECT_EQ(end.path, c.path.empty() ? std::string() : dir / c.path);
        }
        if (!end.path.empty()) {
            std::ifstream in(end.path);
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(data, "new data");
        }
        if (c.kind == DownloadEnd::Kind::Failed) {
            EXPECT_FALSE(std::filesystem::exists(partial));
            EXPECT_EQ(end.reason, *c.failure);
        }
        if (c.kind == DownloadEnd::Kind::Beside) {
            EXPECT_TRUE(std::filesystem::is_directory(chosen));
        }
    }
}

}  // namespace
}  // namespace tarnwick::test
