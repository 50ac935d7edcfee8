// Server operations asked for while another runs, on the fake platform: a start, a restore
// and the background switches take turns, so there is never a second server, the window
// ends on one page, and the token follows whichever server serves the port at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "server/probes.h"
#include "server/start_sequence.h"
#include "server/status_pages.h"
#include "services/backup_restore.h"
#include "tests/desktop/desktop_fixture.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
constexpr const char* own = "http://127.0.0.1:4747/";

std::string pageFor(const std::string& token) { return "http://127.0.0.1:4747/#token=" + token; }

// Every server start (a child of ours, or the service's) issues a token of its own and
// writes it to the token file, as the packaged server does. What answers the health path
// is whichever server runs, or a foreign program once `foreign` is set.
class OperationsTest : public DesktopTest {
protected:
    OperationsTest() {
        http.setHandler([this](const platform::HttpRequest& r) -> std::optional<ScriptedHttp::Reply> {
            if (r.url != "http://127.0.0.1:4747/api/health") return std::nullopt;
            if (foreign) return ScriptedHttp::Reply(ScriptedHttp::status(200, R"({"status":"ok"})"), 0ms);
            if (!answering()) return ScriptedHttp::Reply(ScriptedHttp::refused(), 0ms);
            Json body = {{"instance", instanceProof(issued)}, {"version", version}};
            return ScriptedHttp::Reply(ScriptedHttp::status(200, body.dump()), 0ms);
        });
        procs.onLaunch = [this](const std::shared_ptr<FakeProcess>& p) {
            const auto& args = p->options().arguments;
            if (!args.empty() && args[0] == "restore") {
                tool = p;
                if (!holdTool) loop.post([p] { p->exit(0); });
                return;
            }
            if (launchSilent) silent.insert(p->pid());
            serverStarted();
        };
    }

    void serverStarted() {
        issued = "c0ffee" + std::to_string(++starts);
        maxServers = std::max(maxServers, servers());
        if (tokenDelay > 0ms) {
            loop.schedule(tokenDelay, [this, t = issued] { writeToken(t + "\n"); });
        } else {
            writeToken(issued + "\n");
        }
    }

    int runningChildren() const {
        int n = 0;
        for (const auto& p : procs.processes()) {
            const auto& args = p->options().arguments;
            if (p->running() && !args.empty() && args[0] == "serve") ++n;
        }
        return n;
    }
    int servers() const { return runningChildren() + (serviceServing ? 1 : 0); }
    bool serving() const { return servers() > 0; }
    // Some server answers the health path: the service's, or a child that is not silent.
    bool answering() const {
        if (serviceServing) return true;
        for (const auto& p : procs.processes()) {
            const auto& args = p->options().arguments;
            if (p->running() && !args.empty() && args[0] == "serve" && !silent.count(p->pid())) return true;
        }
        return false;
    }
    // The children running now keep running but answer nothing from here on.
    void silenceChildren() {
        for (const auto& p : procs.processes()) silent.insert(p->pid());
    }
    void quitAndExpectNoServer() {
        ui.requestTerminate();
        loop.runUntil([&] { return ui.terminated; });
        EXPECT_EQ(runningChildren(), 0);
    }

    // A service that brings its server up when registered and stops it when unregistered.
    void serviceBehaves() {
        ui.service->onRegister = [this] {
            ui.service->currentStatus = platform::ServiceStatus::Enabled;
            if (foreignTakesThePort) {
                foreign = true;
                return;
            }
            serviceServing = true;
            serverStarted();
        };
        ui.service->onUnregister = [this] {
            ui.service->currentStatus = platform::ServiceStatus::NotRegistered;
            if (!serviceIgnoresStop) serviceServing = false;
        };
    }

    // Launches and waits until the server page is shown.
    void startUp() {
        launch();
        serviceBehaves();
        runUntilUrls(1);
        runUntilSettled();
    }

    struct Reply {
        platform::ScriptReply reply;
        std::size_t pagesThen;  // status pages shown when the reply came
        std::size_t urlsThen;
    };
    void post(const Json& body) {
        ui.web->post({body.dump(), std::string(own)}, [this](platform::ScriptReply r) {
            replies.push_back({std::move(r), ui.web->htmlLoads().size(), ui.web->urls().size()});
        });
    }
    static Json value(const Reply& r) {
        EXPECT_FALSE(r.reply.error) << *r.reply.error;
        return r.reply.valueJson ? Json::parse(*r.reply.valueJson) : Json();
    }
    void answerRestorePanel() {
        loop.runUntil([&] { return workspace.panelsOpen() == 1; });
        workspace.answer({"/backups/b.tarnwick"});
    }

    // The window's one page at the end, and what the program may still send.
    void expectStatusPageWithNothingInForce(const std::string& page) {
        EXPECT_EQ(ui.web->htmlLoads().back(), page);
        EXPECT_FALSE(app->loaded);
        EXPECT_EQ(app->tokenInForce(), std::nullopt);
        ASSERT_NE(app->menuBar, nullptr);
        EXPECT_EQ(app->menuBar->token, "");
        // Neither a poll nor openMain sends or loads anything.
        const auto requests = http.requests().size();
        const auto urls = ui.web->urls().size();
        EXPECT_EQ(runToCompletion(app->menuBar->get("/sessions")), std::nullopt);
        app->menuBar->openMain("?t=7", {});
        EXPECT_EQ(http.requests().size(), requests);
        EXPECT_EQ(ui.web->urls().size(), urls);
    }
    void expectServerPageFor(const std::string& token) {
        EXPECT_EQ(ui.web->urls().back(), pageFor(token));
        EXPECT_TRUE(app->loaded);
        EXPECT_EQ(app->tokenInForce(), token);
        ASSERT_NE(app->menuBar, nullptr);
        EXPECT_EQ(app->menuBar->token, token);
    }

    std::string issued;
    int starts = 0;
    int maxServers = 0;
    bool foreign = false;
    bool foreignTakesThePort = false;
    bool serviceServing = false;
    bool serviceIgnoresStop = false;
    std::chrono::milliseconds tokenDelay{0};
    bool holdTool = false;
    // Children launched while this is set never answer; nor do those in `silent`.
    bool launchSilent = false;
    std::set<int> silent;
    std::shared_ptr<FakeProcess> tool;
    std::vector<Reply> replies;
};

TEST_F(OperationsTest, ReloadDuringARestoreIsIgnoredAndTheRestoreEndsOnOneFreshPage) {
    startUp();
    holdTool = true;
    post({{"cmd", "restore"}});
    answerRestorePanel();
    loop.runUntil([&] { return tool != nullptr; });

    const auto pages = ui.web->htmlLoads().size();
    const auto urls = ui.web->urls().size();
    const auto launches = procs.launches().size();
    ui.findItem("Reload")->action();
    loop.runFor(1s);
    EXPECT_EQ(ui.web->reloads, 0);
    EXPECT_EQ(ui.web->htmlLoads().size(), pages);
    EXPECT_EQ(procs.launches().size(), launches);

    tool->exit(0);
    loop.runUntil([&] { return replies.size() == 1; });
    runUntilSettled();
    EXPECT_EQ(value(replies[0]), (Json{{"ok", true}}));
    // The page heard its answer before the loader replaced it, then came back anew.
    EXPECT_EQ(replies[0].pagesThen, pages);
    EXPECT_EQ(ui.web->htmlLoads().size(), pages + 1);
    EXPECT_EQ(ui.web->urls().size(), urls + 1);
    expectServerPageFor(issued);
    EXPECT_EQ(maxServers, 1);
    EXPECT_EQ(runningChildren(), 1);
}

// A child that runs but never answers is still a server on the port: whatever starts the
// next one stops it first.
TEST_F(OperationsTest, ReloadAfterASilentChildStopsItBeforeTheNextStarts) {
    launchSilent = true;
    launch();
    serviceBehaves();
    runUntilPages(2);
    runUntilSettled();
    ASSERT_EQ(runningChildren(), 1);
    EXPECT_FALSE(app->loaded);

    launchSilent = false;
    ui.findItem("Reload")->action();
    runUntilUrls(1);
    runUntilSettled();
    EXPECT_EQ(procs.launches().size(), 2u);
    EXPECT_EQ(runningChildren(), 1);
    EXPECT_EQ(maxServers, 1);
    expectServerPageFor(issued);
    quitAndExpectNoServer();
}

TEST_F(OperationsTest, SwitchingOffWhileTheChildIsSilentLeavesOneChild) {
    startUp();
    silenceChildren();

    post({{"cmd", "setBackground"}, {"arg", false}});
    loop.runUntil([&] { return replies.size() == 1; });
    runUntilSettled();
    EXPECT_EQ(value(replies[0]), (Json{{"enabled", false}, {"status", "not_registered"}}));
    EXPECT_EQ(procs.launches().size(), 2u);
    EXPECT_EQ(runningChildren(), 1);
    EXPECT_EQ(maxServers, 1);
    expectServerPageFor(issued);
    quitAndExpectNoServer();
}

// The server's listener closes within milliseconds of its stop, and a stranger may bind the
// port in one: a switch stops the server only once the page processes have confirmed that
// they send nothing more there, or, where one never does, once its process has ended.
class GuardedSwitchTest : public OperationsTest, public testing::WithParamInterface<bool> {};

TEST_P(GuardedSwitchTest, StopsTheServerOnlyOnceThePagesSendNothingMoreThere) {
    const bool confirms = GetParam();
    startUp();
    ui.holdGuardCloses = true;
    post({{"cmd", "setBackground"}, {"arg", true}});
    loop.runUntil([&] { return ui.heldGuardCloses.size() == 1; });
    loop.runFor(guardConfirmationLimit / 2);
    EXPECT_EQ(runningChildren(), 1);
    EXPECT_EQ(ui.web->pageProcessEnds, 0);
    if (confirms) ui.heldGuardCloses.front()();
    loop.runUntil([&] { return runningChildren() == 0; });
    EXPECT_EQ(ui.web->pageProcessEnds, confirms ? 0 : 1);
    loop.runUntil([&] { return replies.size() == 1; });
    EXPECT_EQ(value(replies[0]), (Json{{"enabled", true}, {"status", "enabled"}}));
}

INSTANTIATE_TEST_SUITE_P(Page, GuardedSwitchTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Confirms" : "NeverConfirms"; });

TEST_F(OperationsTest, ASwitchAskedDuringAStartWaitsForTheStartsHandover) {
    launch();
    serviceBehaves();
    std::optional<std::size_t> urlsAtRegister;
    const auto behaves = ui.service->onRegister;
    ui.service->onRegister = [&] {
        urlsAtRegister = ui.web->urls().size();
        behaves();
    };
    ASSERT_TRUE(app->serverBusy());
    post({{"cmd", "setBackground"}, {"arg", true}});
    loop.runUntil([&] { return replies.size() == 1; });
    runUntilSettled();

    EXPECT_EQ(urlsAtRegister, 1u);
    EXPECT_EQ(value(replies[0]), (Json{{"enabled", true}, {"status", "enabled"}}));
    EXPECT_EQ(procs.launches().size(), 1u);
    EXPECT_EQ(runningChildren(), 0);
    EXPECT_EQ(maxServers, 1);
    expectServerPageFor(issued);
    EXPECT_EQ(ui.web->urls().size(), 2u);
}

TEST_F(OperationsTest, TwoSwitchesAtOnceRunInTheOrderAskedWithOneServerAtATime) {
    startUp();
    post({{"cmd", "setBackground"}, {"arg", true}});
    post({{"cmd", "setBackground"}, {"arg", false}});
    loop.runUntil([&] { return replies.size() == 2; });
    runUntilSettled();

    EXPECT_EQ(ui.service->calls, (std::vector<std::string>{"register", "unregister"}));
    EXPECT_EQ(value(replies[0]), (Json{{"enabled", true}, {"status", "enabled"}}));
    EXPECT_EQ(value(replies[1]), (Json{{"enabled", false}, {"status", "not_registered"}}));
    EXPECT_EQ(maxServers, 1);
    EXPECT_EQ(runningChildren(), 1);
    EXPECT_FALSE(serviceServing);
    // Each switch ended on the page of the server it handed over to.
    EXPECT_EQ(ui.web->urls().size(), 3u);
    expectServerPageFor(issued);
}

TEST_F(OperationsTest, ARestoreWhoseProofFailsEndsOnThePortInUsePageFromWhichReloadStartsOver) {
    startUp();
    holdTool = true;
    post({{"cmd", "restore"}});
    answerRestorePanel();
    loop.runUntil([&] { return tool != nullptr; });
    // While the server is stopped, another program takes the port.
    foreign = true;
    tool->exit(0);
    loop.runUntil([&] { return replies.size() == 1; });
    runUntilSettled();

    EXPECT_EQ(value(replies[0]), (Json{{"ok", true}}));
    EXPECT_EQ(runningChildren(), 0);
    EXPECT_EQ(ui.web->urls().size(), 1u);
    expectStatusPageWithNothingInForce(statusPage(portInUseBody(4747, "Primary+r", std::nullopt, defaultHolders)));

    // Reload runs the start again rather than reloading the status page.
    ui.findItem("Reload")->action();
    EXPECT_EQ(ui.web->htmlLoads().back(), statusPage(loaderBody));
    runUntilSettled();
    EXPECT_EQ(ui.web->reloads, 0);
    expectStatusPageWithNothingInForce(statusPage(portInUseBody(4747, "Primary+r", std::nullopt, defaultHolders)));

    // Quit leaves nothing running.
    ui.requestTerminate();
    loop.runUntil([&] { return ui.terminated; });
    EXPECT_EQ(servers(), 0);
}

TEST_F(OperationsTest, AfterQuitNothingQueuedStartsAndNoChildIsStarted) {
    startUp();
    holdTool = true;
    post({{"cmd", "restore"}});
    answerRestorePanel();
    loop.runUntil([&] { return tool != nullptr; });
    post({{"cmd", "setBackground"}, {"arg", true}});
    post({{"cmd", "setBackground"}, {"arg", false}});
    loop.runFor(1s);
    EXPECT_EQ(app->operations.waiting(), 2u);

    const auto launches = procs.launches().size();
    const auto urls = ui.web->urls().size();
    ui.requestTerminate();
    loop.runUntil([&] { return ui.terminated; });
    tool->exit(0);
    loop.runUntil([&] { return replies.size() == 3; });
    runUntilSettled();

    // Every request got its answer; the queued switches never ran, and the restore's end
    // started no server and loaded no page.
    EXPECT_TRUE(ui.service->calls.empty());
    EXPECT_EQ(procs.launches().size(), launches);
    EXPECT_EQ(servers(), 0);
    EXPECT_EQ(ui.web->urls().size(), urls);
}

// Quit while a restore has the service unregistered: the tool is asked to end and given the
// time it needs, the service is registered again, and only then does the program end.
TEST_F(OperationsTest, QuitDuringARestoreWithTheServiceOnPutsTheServiceBackFirst) {
    ui.serviceStatus = platform::ServiceStatus::Enabled;
    serviceServing = true;
    serverStarted();
    startUp();
    holdTool = true;
    procs.terminateBehaviour = FakeProcess::TerminateBehaviour::Ignore;
    post({{"cmd", "restore"}});
    answerRestorePanel();
    loop.runUntil([&] { return tool != nullptr; });
    const std::string mark = home() + "/service-pending";
    ASSERT_TRUE(std::filesystem::exists(mark));
    EXPECT_EQ(std::filesystem::status(mark).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::optional<bool> terminatedAtRegister;
    const auto behaves = ui.service->onRegister;
    ui.service->onRegister = [&] {
        terminatedAtRegister = ui.terminated;
        behaves();
    };

    ui.requestTerminate();
    EXPECT_EQ(ui.terminateAnswers, std::vector<platform::TerminateReply>{platform::TerminateReply::Later});
    EXPECT_EQ(tool->terminateCount(), 1);
    // The tool takes its time to finish what it started: nothing moves meanwhile.
    loop.runFor(30s);
    EXPECT_FALSE(ui.terminated);
    EXPECT_EQ(tool->killCount(), 0);
    EXPECT_EQ(ui.service->calls, std::vector<std::string>{"unregister"});

    tool->exit(0);
    loop.runUntil([&] { return ui.terminated; });
    EXPECT_EQ(terminatedAtRegister, false);
    EXPECT_EQ(ui.service->calls, (std::vector<std::string>{"unregister", "register"}));
    EXPECT_EQ(ui.service->currentStatus, platform::ServiceStatus::Enabled);
    EXPECT_FALSE(std::filesystem::exists(mark));
    EXPECT_EQ(runningChildren(), 0);
    // The restore the tool finished still gets its answer, and starts no server.
    loop.runUntil([&] { return replies.size() == 1; });
    runUntilSettled();
    EXPECT_EQ(value(replies[0]), (Json{{"ok", true}}));
    EXPECT_EQ(runningChildren(), 0);
}

// A run killed between unregistering the service and registering it again left the mark:
// the next launch registers the service before it looks at the port.
TEST_F(OperationsTest, ALaunchAfterAKilledRunRegistersTheServiceItLeftOff) {
    dir.write("home/service-pending", "register\n");
    std::optional<std::size_t> requestsAtRegister;
    app = App::create();
    serviceBehaves();
    const auto behaves = ui.service->onRegister;
    ui.service->onRegister = [&] {
        requestsAtRegister = http.requests().size();
        behaves();
    };
    ui.run(*app, record().bundleIdentifier);
    runUntilUrls(1);
    runUntilSettled();

    EXPECT_EQ(requestsAtRegister, 0u);
    EXPECT_EQ(ui.service->calls, std::vector<std::string>{"register"});
    EXPECT_EQ(ui.service->currentStatus, platform::ServiceStatus::Enabled);
    EXPECT_FALSE(std::filesystem::exists(home() + "/service-pending"));
    EXPECT_EQ(procs.launches().size(), 0u);
    expectServerPageFor(issued);
    const auto lines = host.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Tarnwick: the last run ended before the background service was registered again; registering it"),
              lines.end());
}

// The token follows the handover: the page keeps its token while the server it came from
// still serves the port, and is loaded anew, after its answer and through the loader, with
// the token of the server that serves it now.
struct SwitchCase {
    const char* name;
    bool serviceAtLaunch;  // the service serves the port from the start
    bool on;
    bool serviceIgnoresStop = false;
    bool childCannotLaunch = false;
    bool foreignTakesThePort = false;
    std::chrono::milliseconds tokenDelay{0};
    enum class End { SamePage, NewPage, NotStarted, PortInUse } end;
    bool enabledAfter = false;  // the reply says the service serves
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class TokenFollowsTest : public OperationsTest, public testing::WithParamInterface<SwitchCase> {};

TEST_P(TokenFollowsTest, AfterTheSwitch) {
    const SwitchCase& c = GetParam();
    if (c.serviceAtLaunch) {
        ui.serviceStatus = platform::ServiceStatus::Enabled;
        serviceServing = true;
        serverStarted();
    }
    startUp();
    const std::string before = issued;
    expectServerPageFor(before);
    serviceIgnoresStop = c.serviceIgnoresStop;
    foreignTakesThePort = c.foreignTakesThePort;
    tokenDelay = c.tokenDelay;
    if (c.childCannotLaunch) procs.failNextLaunch("No such file or directory");
    const auto pages = ui.web->htmlLoads().size();
    const auto urls = ui.web->urls().size();

    post({{"cmd", "setBackground"}, {"arg", c.on}});
    loop.runUntil([&] { return replies.size() == 1; });
    runUntilSettled();

    // The answer comes before anything replaces the page, and says what serves the port.
    const Json expected = c.enabledAfter ? Json{{"enabled", true}, {"status", "enabled"}}
                                         : Json{{"enabled", false}, {"status", "not_registered"}};
    EXPECT_EQ(value(replies[0]), expected);
    EXPECT_EQ(replies[0].pagesThen, pages);
    EXPECT_EQ(replies[0].urlsThen, urls);
    EXPECT_LE(maxServers, 1);
    const std::string log = logDir() + "/app-server.log";
    switch (c.end) {
    case SwitchCase::End::SamePage:
        EXPECT_EQ(ui.web->htmlLoads().size(), pages);
        EXPECT_EQ(ui.web->urls().size(), urls);
        expectServerPageFor(before);
        break;
    case SwitchCase::End::NewPage:
        ASSERT_NE(issued, before);
        EXPECT_EQ(ui.web->htmlLoads().size(), pages + 1);
        EXPECT_EQ(ui.web->htmlLoads().back(), statusPage(loaderBody));
        EXPECT_EQ(ui.web->urls().size(), urls + 1);
        expectServerPageFor(issued);
        break;
    case SwitchCase::End::NotStarted:
        expectStatusPageWithNothingInForce(statusPage(notStartedBody(4747, log, logTail(log), std::nullopt, "Primary+r")));
        break;
    case SwitchCase::End::PortInUse:
        expectStatusPageWithNothingInForce(statusPage(portInUseBody(4747, "Primary+r", std::nullopt, defaultHolders)));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, TokenFollowsTest,
    testing::Values(
        SwitchCase{"OnToTheServicesNewToken", false, true, false, false, false, 0ms, SwitchCase::End::NewPage, true},
        SwitchCase{"OffToTheChildsNewToken", true, false, false, false, false, 0ms, SwitchCase::End::NewPage},
        SwitchCase{"OffWhileTheServiceKeepsThePort", true, false, true, false, false, 0ms, SwitchCase::End::SamePage},
        SwitchCase{"OnWithTheTokenWrittenLate", false, true, false, false, false, 5s, SwitchCase::End::NewPage, true},
        SwitchCase{"OffWithNothingAnsweringAfter", true, false, false, true, false, 0ms, SwitchCase::End::NotStarted},
        SwitchCase{"OnWithAForeignProgramOnThePort", false, true, false, false, true, 0ms, SwitchCase::End::PortInUse}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::test
