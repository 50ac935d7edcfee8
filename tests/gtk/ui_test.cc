// The application object on GTK: launching once, the orderly way out (now, later, SIGTERM),
// and one instance per session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtk_test_support.h"
#include "platform/gtk/gtk_drawing.h"
#include "platform/gtk/gtk_ui.h"

namespace tarnwick::test {
namespace {

using platform::TerminateReply;
using platform::gtk::ProcessorDrawing;
using platform::gtk::UiGtk;

// The process id separates test processes that run side by side, and the counter separates calls
// within one: the first call in process 4242 with "Stay" gives "org.tarnwick.Tests.StayP4242N1",
// the next call ends in N2. Two runs under one id would meet on the session bus, and the later
// would hand over to the earlier instead of launching.
std::string uniqueId(const std::string& what) {
    static int counter = 0;
    return "org.tarnwick.Tests." + what + "P" + std::to_string(getpid()) + "N" +
           std::to_string(++counter);
}

// Runs `fn` on a later turn of the main loop.
void later(std::function<void()> fn) {
    using Fn = std::function<void()>;
    // The heap copy belongs to the idle source, whose destroy notify deletes it after the call has
    // returned. GLib lets any thread add a source, so a worker thread can also use this to get
    // back to the main loop.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<Fn*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

// Each callback records its name before running its hook, so whatever a hook sets off is listed
// after the callback that caused it. The tests compare the whole list, which catches a repeated or
// missing callback as well as a wrong order.
class ScriptedDelegate final : public platform::AppDelegate {
public:
    std::vector<std::string> events;
    std::function<void()> onLaunch;
    std::function<void()> onReopen;
    // Called without a check, unlike the other two hooks, so it must always hold a function; an
    // empty one would throw.
    std::function<TerminateReply()> onShouldTerminate = [] { return TerminateReply::Now; };

    void applicationDidFinishLaunching() override {
        events.push_back("launch");
        if (onLaunch) onLaunch();
    }
    void applicationShouldHandleReopen() override {
        events.push_back("reopen");
        if (onReopen) onReopen();
    }
    TerminateReply applicationShouldTerminate() override {
        events.push_back("should-terminate");
        return onShouldTerminate();
    }
    void applicationWillTerminate() override { events.push_back("will-terminate"); }
};

using Events = std::vector<std::string>;

TEST(UiTest, LaunchesOnceAndQuitsAtOnceWhenTheDelegateAgrees) {
    UiGtk ui;
    ScriptedDelegate delegate;
    delegate.onLaunch = [&] { ui.requestTerminate(); };
    EXPECT_EQ(ui.run(delegate, uniqueId("Now")), 0);
    EXPECT_TRUE(ui.primary());
    EXPECT_EQ(delegate.events, (Events{"launch", "should-terminate", "will-terminate"}));
}

TEST(UiTest, LaterWaitsForTheDelegateToReply) {
    UiGtk ui;
    ScriptedDelegate delegate;
    delegate.onShouldTerminate = [] { return TerminateReply::Later; };
    delegate.onLaunch = [&] {
        ui.requestTerminate();
        // Queued from inside the launch callback, so it runs only if the loop goes on after the
        // delegate answered Later.
        later([&] {
            // Still running, and a second Quit meanwhile does not ask again.
            delegate.events.push_back("still-running");
            ui.requestTerminate();
            later([&] { ui.replyToTerminate(true); });
        });
    };
    EXPECT_EQ(ui.run(delegate, uniqueId("Later")), 0);
    // Two requests but one "should-terminate": the second came while the first question was still
    // open.
    EXPECT_EQ(delegate.events,
              (Events{"launch", "should-terminate", "still-running", "will-terminate"}));
}

TEST(UiTest, ReplyToStayKeepsTheProgramRunning) {
    UiGtk ui;
    ScriptedDelegate delegate;
    int asked = 0;
    // The first question is left open so it can be refused; the second is agreed to, which lets
    // the run end.
    delegate.onShouldTerminate = [&] {
        return ++asked == 1 ? TerminateReply::Later : TerminateReply::Now;
    };
    delegate.onLaunch = [&] {
        ui.requestTerminate();
        later([&] {
            // A refusal closes the open question, so the next request asks the delegate anew. That
            // is why "should-terminate" is expected twice here and only once when a request
            // arrives during the wait.
            ui.replyToTerminate(false);
            later([&] {
                delegate.events.push_back("still-running");
                ui.requestTerminate();
            });
        });
    };
    EXPECT_EQ(ui.run(delegate, uniqueId("Stay")), 0);
    EXPECT_EQ(delegate.events, (Events{"launch", "should-terminate", "still-running",
                                       "should-terminate", "will-terminate"}));
}

TEST(UiTest, ReplyBeforeTheAnswerIsNotLost) {
    UiGtk ui;
    ScriptedDelegate delegate;
    delegate.onShouldTerminate = [&] {
        // The reply arrives while the question is still being asked, before Later has been
        // returned. Nothing replies afterwards, so if this one were dropped the run would never
        // end.
        ui.replyToTerminate(true);
        return TerminateReply::Later;
    };
    delegate.onLaunch = [&] { ui.requestTerminate(); };
    EXPECT_EQ(ui.run(delegate, uniqueId("Early")), 0);
    EXPECT_EQ(delegate.events, (Events{"launch", "should-terminate", "will-terminate"}));
}

TEST(UiTest, SigtermAsksForAnOrderlyQuit) {
    UiGtk ui;
    ScriptedDelegate delegate;
    delegate.onLaunch = [&] {
        // Must come before the raise, since SIGTERM's default action would kill the test process.
        ui.quitOnSigterm();
        raise(SIGTERM);
    };
    EXPECT_EQ(ui.run(delegate, uniqueId("Sigterm")), 0);
    EXPECT_EQ(delegate.events, (Events{"launch", "should-terminate", "will-terminate"}));
}

TEST(UiTest, SessionEndTakesTheSameWayOut) {
    UiGtk ui;
    ScriptedDelegate delegate;
    delegate.onShouldTerminate = [] { return TerminateReply::Later; };
    delegate.onLaunch = [&] {
        // What GTK emits when the session manager asks whether the session may end.
        g_signal_emit_by_name(ui.application(), "query-end");
        later([&] {
            delegate.events.push_back("still-running");
            ui.replyToTerminate(true);
        });
    };
    EXPECT_EQ(ui.run(delegate, uniqueId("Logout")), 0);
    EXPECT_EQ(delegate.events,
              (Events{"launch", "should-terminate", "still-running", "will-terminate"}));
}

TEST(UiTest, StaysUpWithoutAWindow) {
    UiGtk ui;
    ScriptedDelegate delegate;
    // With nothing holding it, an application without windows ends right after launching.
    delegate.onLaunch = [&] {
        // The delay gives the loop time to run with no window open. Had the application ended by
        // itself, the request would never be made and "should-terminate" would be missing from the
        // list.
        g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
                static_cast<UiGtk*>(data)->requestTerminate();
                return G_SOURCE_REMOVE;
            },
            &ui);
    };
    EXPECT_EQ(ui.run(delegate, uniqueId("Hold")), 0);
    EXPECT_EQ(delegate.events, (Events{"launch", "should-terminate", "will-terminate"}));
}

TEST(UiTest, QuitSavesTheWindowFrame) {
    UiGtk ui;
    ScriptedDelegate delegate;
    std::string stateHome = std::string(g_get_tmp_dir()) + "/" + uniqueId("State");
    // Sends the saved frame to a folder of this test's own, away from the user's real state.
    g_setenv("XDG_STATE_HOME", stateHome.c_str(), TRUE);
    // Both outlive the run, so the file read after it was written by the quit and not by the
    // window's destruction. The window is built on the view, so it is declared second and goes
    // first.
    std::unique_ptr<platform::WebView> view;
    std::unique_ptr<platform::Window> window;
    delegate.onLaunch = [&] {
        view = ui.createWebView({});
        window = ui.createWindow({"Tarnwick", {1040, 700}, {}, "Tarnwick"}, *view);
        window->present();
        later([&] {
            // Waits until the window has its requested width, so the quit has a settled size to
            // save.
            spinUntil([&] { return window->contentSize().width == 1040; });
            ui.requestTerminate();
        });
    };
    EXPECT_EQ(ui.run(delegate, uniqueId("Frame")), 0);
    auto saved = platform::gtk::readSavedFrame(stateHome + "/Tarnwick/window.ini", "Tarnwick");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->content.width, 1040);
    EXPECT_EQ(saved->content.height, 700);
    window.reset();
    view.reset();
    g_unsetenv("XDG_STATE_HOME");
    std::string folder = stateHome + "/Tarnwick";
    // A folder can be removed only when empty, hence the file first, then the inner folder, then
    // the outer.
    g_remove((folder + "/window.ini").c_str());
    g_rmdir(folder.c_str());
    g_rmdir(stateHome.c_str());
}

struct Child {
    // Stays -1 if the process could not be started, is 0 after a normal exit with code 0, and
    // otherwise holds the raw wait status.
    int status = -1;
    std::string output;
};

// Runs this test program again as a separate instance and blocks until it ends, so a caller whose
// main loop must answer the child has to call it from another thread. Entries of extraEnv have the
// form NAME=value and change only the child's environment.
Child runChild(const std::string& applicationId, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> args = {testProgram(), "--instance", applicationId};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn is
    // done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar** env = g_get_environ();
    for (const std::string& e : extraEnv) {
        // Split at the first equals sign only:
        // "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus" keeps "unix:path=/nonexistent/bus"
        // whole as the value.
        auto eq = e.find('=');
        // The call may move the array, so the returned pointer replaces the old one.
        env = g_environ_setenv(env, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
    }
    Child child;
    gchar* out = nullptr;
    int wait = 0;
    if (g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                     &wait, nullptr)) {
        child.output = out ? out : "";
        child.status = g_spawn_check_wait_status(wait, nullptr) ? 0 : wait;
    }
    g_free(out);
    g_strfreev(env);
    return child;
}

TEST(UiTest, SecondLaunchReopensTheFirstAndEnds) {
    UiGtk ui;
    ScriptedDelegate delegate;
    std::string id = uniqueId("Single");
    std::optional<Child> second;
    // Should the hand-over never arrive, the test still ends, and fails below.
    guint safetyNet = g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
            static_cast<UiGtk*>(data)->requestTerminate();
            return G_SOURCE_REMOVE;
        },
        &ui);
    delegate.onLaunch = [&] {
        // The second process has to talk to this one's loop, so it runs off the main thread.
        std::thread([&, id] {
            Child c = runChild(id);
            // The result is copied into a main loop callback, so "second" is written and read on
            // the main thread alone and needs no lock.
            later([&, c] { second = c; });
        }).detach();
    };
    delegate.onReopen = [&] {
        // The reopen can arrive before the second process has exited. Spinning the loop here lets
        // the worker's callback deliver the result before the quit is requested.
        spinUntil([&] { return second.has_value(); });
        ui.requestTerminate();
    };
    EXPECT_EQ(ui.run(delegate, id), 0);
    // The timer points at ui, a local of this test, so it must not outlive it.
    g_source_remove(safetyNet);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status, 0);
    EXPECT_EQ(second->output, "handed-over\n");
    EXPECT_EQ(delegate.events,
              (Events{"launch", "reopen", "should-terminate", "will-terminate"}));
}

TEST(UiTest, RunsAsASingleProcessWhenNoBusWillHaveIt) {
    struct Case {
        const char* name;
        std::string id;
        std::vector<std::string> env;
    };
    // The first two cases cannot register on a bus, one for want of a reachable bus and one for
    // its malformed id. The third is the ordinary launch they must match, line for line.
    for (const Case& c : {
             Case{"no session bus", uniqueId("NoBus"),
                  {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}},
             Case{"not an application id", "not an id", {}},
             Case{"an ordinary first launch", uniqueId("First"), {}},
         }) {
        Child child = runChild(c.id, c.env);
        EXPECT_EQ(child.status, 0) << c.name;
        EXPECT_EQ(child.output, "launched\nshould-terminate\nwill-terminate\nprimary\n")
            << c.name;
    }
}

// Keeps unset (nullopt) apart from set but empty, and copies the value because a later setenv may
// invalidate the pointer.
std::optional<std::string> variable(const char* name) {
    const char* value = ::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The two variables exist only until the toolkit and the engine have read them, so nothing
// started later inherits them, and a value the user set is neither replaced nor removed.
TEST(UiProcessorDrawingTest, VariablesLastOnlyUntilReadAndTheUsersOwnStay) {
    struct Case {
        std::optional<std::string> userToolkit, userEngine;
    };
    // The user's values differ from the defaults "disable" and "1", so a replaced value would
    // show. In the second case GDK_GL stays "gles" while the engine's variable still gets "1".
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"gles", std::nullopt},
        {std::nullopt, "0"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        for (const auto& [name, value] : {std::pair{"GDK_GL", c.userToolkit},
                                          std::pair{"WEBKIT_DISABLE_COMPOSITING_MODE", c.userEngine}}) {
            // Clearing matters as much as setting: a value left by the previous case or inherited
            // from the shell would pass for the user's own.
            if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
        }
        ProcessorDrawing drawing;
        drawing.beforeToolkit();
        EXPECT_EQ(variable("GDK_GL"), c.userToolkit.value_or("disable")) << "case " << i;
        EXPECT_EQ(variable("WEBKIT_DISABLE_COMPOSITING_MODE"), c.userEngine.value_or("1")) << "case " << i;
        drawing.toolkitStarted();
        EXPECT_EQ(variable("GDK_GL"), c.userToolkit) << "case " << i;
        // The toolkit's start withdraws only GDK_GL; the engine's variable has to last until the
        // first view is made.
        EXPECT_EQ(variable("WEBKIT_DISABLE_COMPOSITING_MODE"), c.userEngine.value_or("1")) << "case " << i;
        drawing.firstViewMade();
        // A repeated call must change nothing: in the third case the user's "0" is still there
        // afterwards.
        drawing.firstViewMade();
        EXPECT_EQ(variable("WEBKIT_DISABLE_COMPOSITING_MODE"), c.userEngine) << "case " << i;
    }
    ::unsetenv("GDK_GL");
    ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
}

}  // namespace
}  // namespace tarnwick::test
