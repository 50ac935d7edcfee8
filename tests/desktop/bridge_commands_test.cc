// The bridge's commands on the fake platform, with the background service and backup
// restore behind them: what each command does with its argument, the replies, panels one
// at a time, and the port handed over between the service's server and the child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop/page_bridge.h"
#include "server/probes.h"
#include "services/backup_restore.h"
#include "tests/desktop/desktop_fixture.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
// `post` sends this as the origin of each message. Its port has to agree with the health URL
// answered below and with the "--port 4747" that the service definition is checked against.
constexpr const char* own = "http://127.0.0.1:4747/";

// A server on the port whenever the service runs one or a child of ours is running, so
// every handover is seen by the probes as it happens.
class CommandsTest : public DesktopTest {
protected:
    // Both hooks are installed before the app is launched and read the members when they fire. A
    // test therefore changes what the next probe or launch sees by setting a flag, without
    // installing the hook again.
    CommandsTest() {
        http.setHandler([this](const platform::HttpRequest& r) -> std::optional<ScriptedHttp::Reply> {
            if (r.url != "http://127.0.0.1:4747/api/health") return std::nullopt;
            // A refused connection stands for a port nobody listens on. This is how the code under
            // test notices that a server has gone, so the flags and the process states must change
            // before the probe is made.
            if (!serving()) return ScriptedHttp::Reply(ScriptedHttp::refused(), 0ms);
            // The body carries a proof computed from the token instead of the token itself. It
            // matches the token file because `writeToken` is given the same `token`.
            Json body = {{"instance", instanceProof(token)}, {"version", version}};
            return ScriptedHttp::Reply(ScriptedHttp::status(200, body.dump()), 0ms);
        });
        // The first argument decides which program the fake process plays: "restore" is the
        // one-shot tool, and any other launch is treated as the server child.
        procs.onLaunch = [this](const std::shared_ptr<FakeProcess>& p) {
            const auto& args = p->options().arguments;
            if (!args.empty() && args[0] == "restore") {
                toolArguments = args;
                // With no output set, nothing is written to the descriptor, which is how a tool
                // that ends silently is played.
                if (!toolOutput.empty()) {
                    (void)!::write(p->options().outputFd, toolOutput.data(), toolOutput.size());
                }
                // The tool ends on its own; its status arrives after its output.
                loop.post([p, status = toolStatus] { p->exit(status); });
                // Sampled during the tool's own launch, before its posted exit can run. The tool
                // does not count itself, because `childServing` accepts only processes whose first
                // argument is "serve".
                toolRanWhileServing = serving();
            } else {
                // The child writes the token file as it starts, so a probe made right after the
                // launch finds a file that agrees with the health reply.
                writeToken(token);
            }
        };
        // The token must also exist when no child is ever launched, as in the tests where the
        // service is serving from the beginning.
        writeToken(token);
    }

    // Both conditions matter: without `running()` a child that has ended would still hold the
    // port, and without the "serve" check the restore tool would look like a server.
    bool childServing() const {
        for (const auto& p : procs.processes()) {
            const auto& args = p->options().arguments;
            if (p->running() && !args.empty() && args[0] == "serve") return true;
        }
        return false;
    }
    // The health reply is the same whoever serves. A test that cares which side holds the port has
    // to look at `childServing()` or `serviceServing` itself.
    bool serving() const { return serviceServing || childServing(); }

    // Launches and waits until the server page is shown, served by a child.
    void start() {
        // The service hooks are set only after the launch has settled, and they replace earlier
        // ones. A test with its own `onRegister` or `onUnregister` must therefore assign it after
        // `start()`, while flags such as `serviceIgnoresStop` may be set before, since the hooks
        // read them when called.
        launch();
        runUntilUrls(1);
        runUntilSettled();
        // A registration that ends in any status but Enabled leaves `serviceServing` as it was, so
        // a service waiting for approval never starts to answer.
        ui.service->onRegister = [this] {
            if (ui.service->currentStatus == platform::ServiceStatus::Enabled) serviceServing = serviceComesUp;
        };
        // The status becomes NotRegistered even when the server keeps answering. Setting
        // `serviceIgnoresStop` thus separates what the platform reports from what the port shows.
        ui.service->onUnregister = [this] {
            ui.service->currentStatus = platform::ServiceStatus::NotRegistered;
            serviceServing = serviceIgnoresStop;
        };
    }

    // Posts from the own origin; the reply arrives later through `replies`.
    void post(const Json& body) {
        ui.web->post({body.dump(), std::string(own)}, [this](platform::ScriptReply r) { replies.push_back(std::move(r)); });
    }
    // Returns the newest reply, so no earlier message may still be waiting for its own. Otherwise
    // that reply could end the wait and be taken for this one.
    platform::ScriptReply call(const Json& body) {
        const auto before = replies.size();
        post(body);
        loop.runUntil([&] { return replies.size() > before; });
        return replies.back();
    }
    // An error reply fails the test with its text; the dereference is evaluated only in that case.
    // A reply without a value becomes JSON null, so a comparison with an expected object fails
    // instead of throwing.
    static Json value(const platform::ScriptReply& r) {
        EXPECT_FALSE(r.error) << *r.error;
        return r.valueJson ? Json::parse(*r.valueJson) : Json();
    }

    // Replies in order of arrival. The list is never cleared, so waits compare its size with a
    // count taken beforehand.
    std::vector<platform::ScriptReply> replies;
    bool serviceServing = false;
    bool serviceComesUp = true;      // register starts a server that answers
    bool serviceIgnoresStop = false; // unregister leaves it answering
    std::string toolOutput;
    int toolStatus = 0;
    // Stays empty until a "restore" launch, so an empty list shows that the tool was never
    // started.
    std::vector<std::string> toolArguments;
    // Also false when the tool never ran. It proves something only beside a check that the tool
    // did run, such as its reply or its arguments.
    bool toolRanWhileServing = false;
};

TEST_F(CommandsTest, EachCommandReadsItsArgumentAsTheTableSays) {
    start();
    EXPECT_EQ(value(call({{"cmd", "background"}, {"arg", nullptr}})),
              (Json{{"enabled", false}, {"status", "not_registered"}}));

    // Only the boolean true switches the service on; anything else switches it off.
    const Json offArguments[] = {Json("true"), Json(nullptr), Json(1), Json::object(), Json(false)};
    for (const auto& arg : offArguments) {
        SCOPED_TRACE(arg.dump());
        ui.service->calls.clear();
        const auto reply = value(call({{"cmd", "setBackground"}, {"arg", arg}}));
        // The service is already off here, yet each request still reaches the platform exactly
        // once: switching off is not skipped because of the current status.
        EXPECT_EQ(ui.service->calls, std::vector<std::string>{"unregister"});
        EXPECT_EQ(reply, (Json{{"enabled", false}, {"status", "not_registered"}}));
    }
    // A message with no "arg" at all is treated like one whose argument is null.
    ui.service->calls.clear();
    (void)call({{"cmd", "setBackground"}});
    EXPECT_EQ(ui.service->calls, std::vector<std::string>{"unregister"});

    // reveal: a path string is handed over, existing or not; anything else reveals nothing.
    const Json reveals[] = {Json("/nowhere/at all"), Json(7), Json(nullptr), Json(std::string("/tmp/a\0b", 8)), Json("")};
    for (const auto& arg : reveals) {
        SCOPED_TRACE(arg.dump());
        const auto reply = call({{"cmd", "reveal"}, {"arg", arg}});
        // The reply is the same empty one whether or not the path was handed over, so the page
        // cannot tell a refused argument from an accepted one.
        EXPECT_FALSE(reply.valueJson);
        EXPECT_FALSE(reply.error);
    }
    // One of the five arguments gets through. The number, the null, the empty string and the path
    // with a NUL inside are dropped. That path is built with an explicit length of 8, because a
    // plain literal would end at the NUL and become the valid "/tmp/a".
    EXPECT_EQ(workspace.revealed, std::vector<std::string>{"/nowhere/at all"});

    const auto login = call({{"cmd", "openLoginItems"}, {"arg", nullptr}});
    EXPECT_FALSE(login.valueJson);
    EXPECT_FALSE(login.error);
    EXPECT_EQ(ui.service->settingsOpened, 1);
}

TEST_F(CommandsTest, ChooseFolderAsksForOneFolderAndAnswersItsPathOrNothing) {
    start();
    struct Case {
        std::optional<std::vector<std::string>> answer;
        std::optional<std::string> reply;
    };
    // The replies are JSON text, hence the inner quotes. A trailing slash is removed, except from
    // "/", which would otherwise become empty. A cancelled panel and an answer with no paths both
    // give a reply without a value.
    const Case cases[] = {
        {std::vector<std::string>{"/home/x/Projects"}, "\"/home/x/Projects\""},
        {std::vector<std::string>{"/home/x/Projects/"}, "\"/home/x/Projects\""},
        {std::vector<std::string>{"/"}, "\"/\""},
        {std::nullopt, std::nullopt},
        {std::vector<std::string>{}, std::nullopt},
    };
    for (const auto& c : cases) {
        post({{"cmd", "chooseFolder"}, {"arg", nullptr}});
        loop.runUntil([&] { return workspace.panelsOpen() == 1; });
        const auto& panel = workspace.panels.back().options;
        EXPECT_TRUE(panel.chooseDirectories);
        EXPECT_TRUE(panel.createDirectories);
        EXPECT_FALSE(panel.multiple);
        // Counted before the panel is answered, so that the wait below cannot miss a reply that
        // arrives at once.
        const auto before = replies.size();
        if (c.answer) {
            workspace.answer(*c.answer);
        } else {
            workspace.cancel();
        }
        loop.runUntil([&] { return replies.size() > before; });
        EXPECT_EQ(replies.back().valueJson, c.reply);
        EXPECT_FALSE(replies.back().error);
    }
}

TEST_F(CommandsTest, PanelsComeOneAtATimeAndEveryMessageGetsOneReply) {
    start();
    // Three requests that need a panel are queued first; the flood of other messages then arrives
    // while the first panel is still open.
    post({{"cmd", "chooseFolder"}});
    post({{"cmd", "restore"}});
    post({{"cmd", "chooseFolder"}});
    // Even numbers send the unknown command "nope" and odd ones "background", 5000 of each. An
    // unknown command must be answered too, or the count below is never reached.
    for (int i = 0; i < 10000; ++i) post({{"cmd", i % 2 ? "background" : "nope"}});
    // All 10000 replies arrive while the three panel requests are still unanswered, so an open
    // panel holds back only other panels.
    loop.runUntil([&] { return replies.size() == 10000; });
    EXPECT_EQ(workspace.panels.size(), 1u);

    // Each answer lets the next request show its panel, never two at once.
    for (std::size_t shown = 1; shown <= 3; ++shown) {
        loop.runUntil([&] { return workspace.panels.size() == shown; });
        EXPECT_EQ(workspace.panelsOpen(), 1u);
        workspace.cancel();
        // Gives the next panel time to appear. After the first two cancels one may be open, after
        // the third there is none, so the check is an upper bound.
        loop.runFor(100ms);
        EXPECT_LE(workspace.panelsOpen(), 1u);
    }
    loop.runUntil([&] { return replies.size() == 10003; });
    // The extra time would bring out a second reply to some message or a fourth panel, which the
    // wait alone would not notice.
    loop.runFor(5s);
    EXPECT_EQ(replies.size(), 10003u);
    EXPECT_EQ(workspace.panels.size(), 3u);
    // The restore request was posted second and its panel is the second shown, so waiting requests
    // keep their order.
    EXPECT_EQ(workspace.panels[1].options.message, restorePanelMessage);
}

// ---- The background service ----------------------------------------------------------

TEST_F(CommandsTest, SwitchingOnHandsThePortFromTheChildToTheService) {
    start();
    // Kept as a shared pointer so that its state can still be read once it has been stopped.
    const auto firstChild = procs.last();
    ui.service->onRegister = [this] {
        // The child is gone before the service is asked to start.
        EXPECT_FALSE(childServing());
        ui.service->currentStatus = platform::ServiceStatus::Enabled;
        serviceServing = true;
    };
    const auto reply = value(call({{"cmd", "setBackground"}, {"arg", true}}));
    EXPECT_EQ(reply, (Json{{"enabled", true}, {"status", "enabled"}}));
    EXPECT_FALSE(firstChild->running());
    EXPECT_FALSE(childServing());
    // Still the launch from `start()`: no child is started again after the service has taken over.
    EXPECT_EQ(procs.launches().size(), 1u);
}

TEST_F(CommandsTest, SwitchingOnThatDoesNotEndServedByTheServiceRestartsTheChild) {
    struct Case {
        const char* name;
        platform::ServiceStatus after;
        std::optional<std::string> error;
        bool comesUp;
        Json reply;
        std::optional<std::string> logLine;
    };
    // The status after registering decides the outcome, not the error alone. With NotFound the
    // error is logged as a failed registration. With Enabled the service counts as switched on but
    // not serving, so the last two cases end alike although only one reports an error.
    const Case cases[] = {
        {"approval", platform::ServiceStatus::RequiresApproval, std::nullopt, false,
         {{"enabled", false}, {"status", "requires_approval"}}, std::nullopt},
        {"no template", platform::ServiceStatus::NotFound, "the bundle has no unit template", false,
         {{"enabled", false}, {"status", "not_found"}}, "Tarnwick: register failed: the bundle has no unit template"},
        // Enabled but not running is undone: the reply is what the platform says afterwards.
        {"never answers", platform::ServiceStatus::Enabled, std::nullopt, false,
         {{"enabled", false}, {"status", "not_registered"}},
         "Tarnwick: the background service did not start (Result=exit-code); switching it off"},
        {"start job failed", platform::ServiceStatus::Enabled, "StartUnit ended with result \"failed\"", false,
         {{"enabled", false}, {"status", "not_registered"}},
         "Tarnwick: the background service did not start (Result=exit-code); switching it off"},
    };
    start();
    // Replaces the hook from `start()` with one that changes only the status; `serviceServing` is
    // false in all of these cases anyway.
    ui.service->onUnregister = [this] { ui.service->currentStatus = platform::ServiceStatus::NotRegistered; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto launchesBefore = procs.launches().size();
        const auto callsBefore = ui.service->calls.size();
        ui.service->registerError = c.error;
        ui.service->onRegister = [this, &c] {
            ui.service->currentStatus = c.after;
            serviceServing = c.comesUp;
        };
        const auto reply = value(call({{"cmd", "setBackground"}, {"arg", true}}));
        EXPECT_EQ(reply, c.reply);
        EXPECT_TRUE(childServing());
        // The first child was stopped before the registration, so each failed switch costs exactly
        // one new launch.
        EXPECT_EQ(procs.launches().size(), launchesBefore + 1);
        const auto lines = host.lines();
        if (c.logLine) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), *c.logLine), lines.end());
        }
        // Only a service left enabled is switched off again.
        const bool undone = c.after == platform::ServiceStatus::Enabled;
        EXPECT_EQ(ui.service->calls.size(), callsBefore + (undone ? 2u : 1u));
        if (undone) {
            EXPECT_EQ(ui.service->calls.back(), "unregister");
        }
        // Clears the status the case left behind. RequiresApproval, for example, would make the
        // next switch stop before it registers anything, as the test of the masked service shows.
        ui.service->currentStatus = platform::ServiceStatus::NotRegistered;
    }
}

// A server that answers after the switch is the service's only when the system says the
// unit runs, the listener proves the token the server wrote and is this user's, and the
// process holding it is the service's; anything else is logged and switched off.
TEST_F(CommandsTest, SwitchingOnProvesTheServersListenerBelongsToTheService) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string why;
    };
    // Each case spoils one part of the proof and leaves the others intact, so the logged reason
    // shows which check refused. The socket number 41221 and the process 4242 named "ruby" must
    // match the values put back at the end of the loop.
    const Case cases[] = {
        {"the system reports it restarting",
         [this] { ui.service->notRunningText = "ActiveState=activating SubState=auto-restart NRestarts=1"; },
         "the system reports ActiveState=activating SubState=auto-restart NRestarts=1"},
        {"another program of the user's holds the listener", [this] { ui.service->holdsListener = false; },
         "the listening socket is held by ruby (pid 4242), which is not the service's"},
        {"no process of the user's holds it", [this] { host.holders.clear(); },
         "no process of this user's holds the listening socket 41221"},
        {"the kernel does not name the socket", [this] { host.listeners.sockets[0].inode = 0; },
         "the kernel does not say which socket listens (test)"},
        {"another user's listener", [this] { host.listeners = listenersOf({onLoopback(strangerUid)}); },
         "the listener does not prove the token in " + home() + "/token, or is not this user's"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto callsBefore = ui.service->calls.size();
        // The arrangement is applied only once the service is answering. Made earlier, it could
        // disturb the child that is serving until then.
        ui.service->onRegister = [this, &c] {
            ui.service->currentStatus = platform::ServiceStatus::Enabled;
            serviceServing = true;
            c.arrange();
        };
        const auto reply = value(call({{"cmd", "setBackground"}, {"arg", true}}));
        EXPECT_EQ(reply, (Json{{"enabled", false}, {"status", "not_registered"}}));
        EXPECT_EQ(ui.service->calls.size(), callsBefore + 2);
        EXPECT_EQ(ui.service->calls.back(), "unregister");
        const auto lines = host.lines();
        const std::string line = "Tarnwick: the background service's server is not the one on port 4747 (" + c.why +
                                 "); switching it off";
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << lines.back();
        // The child has to be serving again before the proof is repaired, so that its restart ends
        // under this case's conditions and the next case starts from a settled state.
        runUntilSettled();
        // Undoes every arrangement whichever case ran. A value left over would make the next case
        // fail for the previous reason.
        ui.service->notRunningText.reset();
        ui.service->holdsListener = true;
        host.holders = {{41221, {{4242, "ruby"}}}};
        host.listeners = listenersOf({onLoopback(ownUid)});
    }
}

// A service that the platform reports failing is given up on at once, without waiting out
// the 15 seconds for a server that will not come.
TEST_F(CommandsTest, SwitchingOnStopsWaitingWhenThePlatformReportsTheServiceFailing) {
    start();
    // The status says Enabled but `serviceServing` stays false, so no probe can succeed and only
    // the platform's report can end the wait early.
    ui.service->onRegister = [this] { ui.service->currentStatus = platform::ServiceStatus::Enabled; };
    ui.service->onUnregister = [this] { ui.service->currentStatus = platform::ServiceStatus::NotRegistered; };
    const auto asked = loop.now();
    // Reports failure from one second after the request, measured on the loop's clock. The 5 s
    // limit below leaves room for the undo and the child's restart, yet stays well short of the
    // full wait.
    ui.service->failingWhen = [&] { return loop.now() - asked > 1s; };
    const auto reply = value(call({{"cmd", "setBackground"}, {"arg", true}}));
    EXPECT_EQ(reply, (Json{{"enabled", false}, {"status", "not_registered"}}));
    EXPECT_LT(loop.now() - asked, 5s);
    EXPECT_EQ(ui.service->calls, (std::vector<std::string>{"register", "unregister"}));
    EXPECT_TRUE(childServing());
}

// A unit the user masked stays masked: nothing is stopped or registered, the child keeps the
// port, and one line says how to allow it.
TEST_F(CommandsTest, SwitchingOnAMaskedServiceLeavesItAndTheChildAlone) {
    // Set before the launch, so the app meets this status from its start and the child serves as
    // usual.
    ui.serviceStatus = platform::ServiceStatus::RequiresApproval;
    start();
    const auto child = procs.last();
    ui.service->hint = "the unit x.service is masked; \"systemctl --user unmask x.service\" lets Tarnwick switch it on";
    const auto reply = value(call({{"cmd", "setBackground"}, {"arg", true}}));
    EXPECT_EQ(reply, (Json{{"enabled", false}, {"status", "requires_approval"}}));
    EXPECT_TRUE(child->running());
    EXPECT_EQ(procs.launches().size(), 1u);
    EXPECT_TRUE(ui.service->calls.empty());
    const auto lines = host.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Tarnwick: the background service needs the user's approval: " + ui.service->hint),
              1);
}

TEST_F(CommandsTest, SwitchingOffStartsTheChildOnlyOnceThePortIsQuiet) {
    ui.serviceStatus = platform::ServiceStatus::Enabled;
    serviceServing = true;
    start();
    // The service already answers at launch, so no child is started beside it.
    EXPECT_EQ(procs.launches().size(), 0u);

    const auto reply = value(call({{"cmd", "setBackground"}, {"arg", false}}));
    EXPECT_EQ(reply, (Json{{"enabled", false}, {"status", "not_registered"}}));
    EXPECT_TRUE(childServing());

    // A service whose server keeps answering keeps the port; no second server is started.
    ui.service->currentStatus = platform::ServiceStatus::Enabled;
    // Ends the child from the first half, so that from here on the only thing answering on the
    // port is the service.
    for (const auto& p : procs.processes()) p->exit(0);
    serviceServing = true;
    serviceIgnoresStop = true;
    // The platform reports an error, yet the hook still sets NotRegistered. The reply follows the
    // status read afterwards, and the error goes only to the log.
    ui.service->unregisterError = "Unit not loaded";
    const auto launches = procs.launches().size();
    const auto kept = value(call({{"cmd", "setBackground"}, {"arg", false}}));
    EXPECT_EQ(kept, (Json{{"enabled", false}, {"status", "not_registered"}}));
    // The port still answers after the switch, and that alone keeps a child from being launched;
    // the status already says the service is gone.
    EXPECT_EQ(procs.launches().size(), launches);
    const auto lines = host.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Tarnwick: unregister failed: Unit not loaded"), lines.end());
}

TEST_F(CommandsTest, TheServiceRunsServeThroughCommandModeOnThePortAndIsRefreshedBeforeTheFirstProbe) {
    // Puts a parent process id into the app's own environment, so that its absence from the
    // service's definition below means something.
    useRecord({{"TARNWICK_PARENT_PID", "1"}});
    // Creating and running the app are separate steps here, so that the refresh hook is in place
    // before the run reaches it.
    app = App::create();
    std::optional<std::size_t> probesBeforeRefresh;
    ui.service->onRefresh = [&] { probesBeforeRefresh = http.requests().size(); };
    ui.run(*app, record().bundleIdentifier);
    ASSERT_TRUE(ui.service->definition);
    const auto& d = *ui.service->definition;
    // The program itself, so each start checks the bundle and the data folder; command mode
    // sets the tool's own variables.
    EXPECT_EQ(d.program, record().executablePath);
    EXPECT_EQ(d.arguments, (std::vector<std::string>{"serve", "--port", "4747"}));
    std::map<std::string, std::string> env(d.environment.begin(), d.environment.end());
    // The exact count shows that nothing else from the app's environment is passed on to the
    // service.
    EXPECT_EQ(env.size(), 3u);
    EXPECT_EQ(env.at("TARNWICK_HOME"), home());
    EXPECT_EQ(env.at("TARNWICK_MACHINE_ID").size(), 64u);
    EXPECT_EQ(env.at("TARNWICK_PORT"), "4747");
    EXPECT_EQ(env.count("TARNWICK_PARENT_PID"), 0u);

    // Before anything probes the port, the registration is brought up to date.
    runUntilUrls(1);
    EXPECT_EQ(ui.service->refreshes, 1);
    // An empty optional does not equal 0, so this also fails if the refresh never happened.
    EXPECT_EQ(probesBeforeRefresh, 0u);
}

// The refresh at launch restarts the service; the start goes on only once its server
// answers again, so the window neither loads the page of the server going away nor starts a
// child beside the new one. A restart that fails switches the service off, and the child
// serves instead.
class RefreshTest : public CommandsTest {
protected:
    // Does not go through `start()`, so it sets its own unregister hook. With `restartFails` the
    // service's server never comes back, and only a child can make the page appear.
    void launchWithRestart(bool restartFails) {
        ui.serviceStatus = platform::ServiceStatus::Enabled;
        serviceServing = true;
        app = App::create();
        ui.service->refreshRestarts = true;
        if (restartFails) ui.service->refreshError = "RestartUnit ended with result \"failed\"";
        ui.service->onUnregister = [this] {
            ui.service->currentStatus = platform::ServiceStatus::NotRegistered;
            serviceServing = false;
        };
        // The old server is gone when the restart job ends; the new one answers 2 s later.
        ui.service->onRefresh = [this, restartFails] {
            serviceServing = false;
            if (!restartFails) loop.schedule(2000ms, [this] { serviceServing = true; });
        };
        ui.run(*app, record().bundleIdentifier);
        runUntilUrls(1);
        // Exactly one page load in either case. A second entry would mean that the window had also
        // loaded the page of the server that was going away.
        EXPECT_EQ(ui.web->urls(), std::vector<std::string>{std::string("http://127.0.0.1:4747/#token=") + token});
    }
};

TEST_F(RefreshTest, TheLaunchWaitsForTheRestartedServiceBeforeItProbes) {
    launchWithRestart(false);
    // The port refuses connections for 2 s during the restart; a launch here would mean that the
    // gap was taken for a missing server.
    EXPECT_EQ(procs.launches().size(), 0u);
    EXPECT_TRUE(ui.service->calls.empty());
}

TEST_F(RefreshTest, ARestartThatFailsSwitchesTheServiceOffAndTheChildServes) {
    launchWithRestart(true);
    EXPECT_EQ(procs.launches().size(), 1u);
    EXPECT_EQ(ui.service->calls, std::vector<std::string>{"unregister"});
    const auto lines = host.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Tarnwick: updating the background service failed: RestartUnit ended with result \"failed\""),
              lines.end());
}

// ---- Backup restore ----------------------------------------------------------------------

class RestoreTest : public CommandsTest {
protected:
    // Posts "restore", answers its panel with `answer`, and waits for the reply.
    Json restoreWith(std::optional<std::string> answer) {
        // Counted before posting, so that replies from earlier restores in the same test do not
        // end the wait below.
        const auto before = replies.size();
        post({{"cmd", "restore"}, {"arg", nullptr}});
        loop.runUntil([&] { return workspace.panelsOpen() == 1; });
        if (answer) {
            workspace.answer({*answer});
        } else {
            workspace.cancel();
        }
        loop.runUntil([&] { return replies.size() > before; });
        return value(replies.back());
    }
};

TEST_F(RestoreTest, CancellingThePanelStopsNothing) {
    start();
    const auto child = procs.last();
    EXPECT_EQ(restoreWith(std::nullopt), (Json{{"ok", false}, {"error", "cancelled"}}));
    EXPECT_TRUE(child->running());
    EXPECT_EQ(procs.launches().size(), 1u);
    // The page is not loaded again either, unlike after a restore that went past the panel.
    EXPECT_EQ(ui.web->urls().size(), 1u);
}

TEST_F(RestoreTest, TheToolRunsAroundAStoppedChildAndItsWordsReachThePage) {
    struct Case {
        int status;
        std::string output;
        Json reply;
    };
    // Status 0 gives success whatever was printed. Any other status gives the trimmed output as
    // the error, which is empty when the tool said nothing or printed bytes that are not UTF-8.
    const Case cases[] = {
        {0, "Restored 3 files.\n", {{"ok", true}}},
        {1, "  not a Tarnwick backup: /tmp/x.txt\n", {{"ok", false}, {"error", "not a Tarnwick backup: /tmp/x.txt"}}},
        {2, "", {{"ok", false}, {"error", ""}}},
        {1, "\xff\xfe broken\n", {{"ok", false}, {"error", ""}}},
    };
    // The foreign TARNWICK_HOME must be replaced by the app's own data folder, while PATH must be
    // passed on; both are checked on the tool's launch below.
    useRecord({{"PATH", "/usr/bin"}, {"TARNWICK_HOME", "/elsewhere"}});
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        toolStatus = c.status;
        toolOutput = c.output;
        // Looked up afresh in each round, because every restore stops the current child and starts
        // another, which is then the last process launched.
        const auto child = procs.last();
        const auto pages = ui.web->urls().size();
        EXPECT_EQ(restoreWith("/backups/board one.tarnwick"), c.reply);
        EXPECT_FALSE(child->running());
        EXPECT_FALSE(toolRanWhileServing);
        EXPECT_EQ(toolArguments, (std::vector<std::string>{"restore", "/backups/board one.tarnwick"}));
        // The server is back and the page is loaded again.
        EXPECT_TRUE(childServing());
        // Waits for the reload before the next round; otherwise a late one would be counted among
        // that round's pages.
        loop.runUntil([&] { return ui.web->urls().size() == pages + 1; });
    }
    const auto launches = procs.launches();
    // Index 0 is the child from `start()` and index 1 the first restore; the child launched after
    // it would be index 2.
    const auto& tool = launches[1];
    EXPECT_EQ(tool.executable, record().cli);
    EXPECT_EQ(tool.environment.at("TARNWICK_HOME"), home());
    EXPECT_EQ(tool.environment.at("TARNWICK_MACHINE_ID").size(), 64u);
    EXPECT_EQ(tool.environment.at("PATH"), "/usr/bin");
    EXPECT_EQ(tool.environment.count("TARNWICK_PARENT_PID"), 0u);
    EXPECT_EQ(tool.environment.count("TARNWICK_DESKTOP"), 0u);
}

TEST_F(RestoreTest, WithTheServiceEnabledItIsUnregisteredForTheRestoreOnly) {
    ui.serviceStatus = platform::ServiceStatus::Enabled;
    serviceServing = true;
    start();
    // Makes the registration end as Enabled and serving, so that the service, not a child, takes
    // the port back after the tool.
    ui.service->onRegister = [this] {
        ui.service->currentStatus = platform::ServiceStatus::Enabled;
        serviceServing = true;
    };
    const auto pages = ui.web->urls().size();
    EXPECT_EQ(restoreWith("/b.tarnwick"), (Json{{"ok", true}}));
    loop.runUntil([&] { return ui.web->urls().size() == pages + 1; });
    EXPECT_EQ(ui.service->calls, (std::vector<std::string>{"unregister", "register"}));
    EXPECT_FALSE(toolRanWhileServing);
    EXPECT_EQ(ui.service->currentStatus, platform::ServiceStatus::Enabled);
    EXPECT_FALSE(childServing());
}

TEST_F(RestoreTest, AToolThatCannotStartStillBringsTheServerBack) {
    start();
    const auto pages = ui.web->urls().size();
    post({{"cmd", "restore"}});
    loop.runUntil([&] { return workspace.panelsOpen() == 1; });
    // Nothing is launched between the panel and the tool.
    procs.failNextLaunch("No such file or directory");
    workspace.answer({"/b.tarnwick"});
    // This is the first message of the test, so any reply at all is the one to the restore.
    loop.runUntil([&] { return !replies.empty(); });
    EXPECT_EQ(value(replies.back()), (Json{{"ok", false}, {"error", "Couldn't run tarnwick restore."}}));
    EXPECT_TRUE(childServing());
    loop.runUntil([&] { return ui.web->urls().size() == pages + 1; });
}

TEST_F(RestoreTest, AServerThatWillNotStopIsNotRestoredUnder) {
    ui.serviceStatus = platform::ServiceStatus::Enabled;
    serviceServing = true;
    // With this set the port keeps answering after the unregister, so the restore must give up
    // before it launches the tool.
    serviceIgnoresStop = true;
    start();
    const auto pages = ui.web->urls().size();
    EXPECT_EQ(restoreWith("/b.tarnwick"),
              (Json{{"ok", false}, {"error", "Couldn't stop the server; nothing was restored."}}));
    EXPECT_TRUE(toolArguments.empty());
    // The service was enabled before, so it is registered again even though nothing was restored.
    EXPECT_EQ(ui.service->calls, (std::vector<std::string>{"unregister", "register"}));
    loop.runUntil([&] { return ui.web->urls().size() == pages + 1; });
}

TEST(ToolOutputTest, IsTrimmedAtBothEndsAndEmptyWhenNotUtf8) {
    // Only the ends are trimmed; the newline between "two" and "lines" stays. In the last case
    // \xc3 opens a two-byte character but "(" cannot continue it, and the whole text is dropped,
    // not just the bad byte.
    const std::pair<std::string, std::string> cases[] = {
        {"explanation\n", "explanation"},
        {"\r\n\t two\nlines \n\n", "two\nlines"},
        {"", ""},
        {"\n\n", ""},
        {"caf\xc3\xa9\n", "caf\xc3\xa9"},
        {"bad \xc3(", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trimmedToolOutput(in), out) << in;
}

}  // namespace
}  // namespace tarnwick::test
