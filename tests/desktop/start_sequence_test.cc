// The roads of a desktop start, on the fake platform: which page the window ends on, what
// is started, and where the token goes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "server/crash_records.h"
#include "server/server_child.h"
#include "server/start_sequence.h"
#include "server/status_pages.h"
#include "tests/desktop/desktop_fixture.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

const std::string serverPage = std::string("http://127.0.0.1:4747/#token=") + DesktopTest::token;

class StartSequenceTest : public DesktopTest {
protected:
    // A child that comes up at once and writes the token, as the packaged server does.
    void childComesUp() {
        procs.onLaunch = [this](const std::shared_ptr<FakeProcess>&) {
            writeToken(std::string(token) + "\n");
            up = true;
        };
    }
};

TEST_F(StartSequenceTest, NothingListeningStartsTheChildAndHandsTheTokenToItsPage) {
    serveOurs();
    childComesUp();
    launch();
    runUntilUrls(1);

    ASSERT_EQ(ui.web->htmlLoads(), std::vector<std::string>{statusPage(loaderBody)});
    EXPECT_EQ(ui.web->urls(), std::vector<std::string>{serverPage});
    EXPECT_EQ(ui.web->loads.back().timeLimit, 60s);
    EXPECT_TRUE(app->loaded);

    ASSERT_EQ(procs.launches().size(), 1u);
    EXPECT_EQ(procs.launches()[0].arguments, (std::vector<std::string>{"serve", "--port", "4747"}));
    EXPECT_EQ(app->child->child(), procs.last());

    ASSERT_NE(app->menuBar, nullptr);
    EXPECT_EQ(app->menuBar->token, token);
    EXPECT_FALSE(anyRequestCarries(token));
}

TEST_F(StartSequenceTest, OwnServerAlreadyAnsweringIsUsedWithoutAChild) {
    up = true;
    serveOurs();
    writeToken(token);
    launch();
    runUntilUrls(1);

    EXPECT_EQ(ui.web->urls(), std::vector<std::string>{serverPage});
    EXPECT_EQ(procs.attempts(), 0);
    EXPECT_EQ(app->child->child(), nullptr);
}

TEST_F(StartSequenceTest, DamagedBundleEndsOnItsPageBeforeAnythingIsProbed) {
    std::filesystem::remove(dir / "resources/app/VERSION");
    serveOurs();
    launch();
    runUntilSettled();

    EXPECT_EQ(ui.web->htmlLoads(), std::vector<std::string>{statusPage(damagedBundleBody("missing file: app/VERSION"))});
    EXPECT_TRUE(ui.web->urls().empty());
    EXPECT_EQ(http.total(), 0);
    EXPECT_EQ(procs.attempts(), 0);
    EXPECT_FALSE(app->loaded);
}

// The launch's check runs beside the window's setup; a start after it checks the files as
// they are then.
TEST_F(StartSequenceTest, AStartAfterTheLaunchChecksTheBundleAfresh) {
    serveForeign();
    launch();
    runUntilSettled();
    ASSERT_EQ(ui.web->htmlLoads().size(), 2u);  // the loader, then the port-in-use page

    std::filesystem::remove(dir / "resources/app/VERSION");
    ui.findItem("Reload")->action();
    runUntilSettled();
    EXPECT_EQ(ui.web->htmlLoads().back(), statusPage(damagedBundleBody("missing file: app/VERSION")));
}

TEST_F(StartSequenceTest, ForeignListenerGetsThePortInUsePageAndNeverTheToken) {
    serveForeign();
    writeToken(token);
    launch();
    runUntilSettled();

    const auto pages = ui.web->htmlLoads();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0], statusPage(loaderBody));
    EXPECT_EQ(pages[1], statusPage(portInUseBody(4747, "Primary+r", std::nullopt, defaultHolders)));
    EXPECT_TRUE(ui.web->urls().empty());
    EXPECT_EQ(procs.attempts(), 0);
    EXPECT_FALSE(app->loaded);
    EXPECT_EQ(app->menuBar, nullptr);
    EXPECT_GT(http.total(), 0);
    EXPECT_FALSE(anyRequestCarries(token));
}

TEST_F(StartSequenceTest, MissingTokenFileGivesThePortInUsePage) {
    up = true;
    serveOurs();
    launch();
    runUntilSettled();

    EXPECT_EQ(ui.web->htmlLoads().back(), statusPage(portInUseBody(4747, "Primary+r", std::nullopt, defaultHolders)));
    EXPECT_TRUE(ui.web->urls().empty());
}

TEST_F(StartSequenceTest, TokenThatCannotStandInTheAddressGivesThePortInUsePage) {
    up = true;
    serverToken = "abc#def";
    serveOurs();
    writeToken(serverToken);
    launch();
    runUntilSettled();

    EXPECT_EQ(ui.web->htmlLoads().back(), statusPage(portInUseBody(4747, "Primary+r", std::nullopt, defaultHolders)));
    EXPECT_TRUE(ui.web->urls().empty());
    // Not even the proof is asked for: the page could not have been formed anyway.
    EXPECT_EQ(healthRequests, 1);
}

// Each way a start can fail without an answer ends on the not-started page, which says
// what really happened and shows only what this start's child wrote to the log.
struct FailedStart {
    const char* name;
    enum class How { Exits, Killed, CannotLaunch, NeverAnswers } how;
    std::optional<std::string> cause;
};

// By name, so the registered test names stay the same from build to build.
void PrintTo(const FailedStart& c, std::ostream* os) { *os << c.name; }

class NotStartedPageTest : public StartSequenceTest, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(NotStartedPageTest, SaysWhyTheStartFailedAndShowsOnlyThisStartsLog) {
    using How = FailedStart::How;
    const FailedStart& c = GetParam();
    const std::string thisRun = "this run\n</pre><script>alert(1)</script>\n";
    dir.write("logs/app-server.log", "earlier run\n");
    serveOurs();
    if (c.how == How::CannotLaunch) procs.failNextLaunch("No such file or directory");
    procs.onLaunch = [&](const std::shared_ptr<FakeProcess>& p) {
        // The child's output goes where the log ended when it started.
        ASSERT_GE(p->options().outputFd, 0);
        ASSERT_EQ(::write(p->options().outputFd, thisRun.data(), thisRun.size()),
                  static_cast<ssize_t>(thisRun.size()));
        if (c.how == How::Exits) loop.schedule(1s, [p] { p->exit(3); });
        if (c.how == How::Killed) loop.schedule(1s, [p] { p->endBySignal(SIGKILL); });
    };
    launch();
    runUntilSettled();
    const bool ended = c.how == How::Exits || c.how == How::Killed;
    // The crash record of an end is written when the main thread hears of it.
    if (ended) loop.runUntil([&] { return crashFiles().size() == 1; });

    const auto pages = ui.web->htmlLoads();
    ASSERT_EQ(pages.size(), 2u);
    const std::string log = logDir() + "/app-server.log";
    const std::string written = c.how == How::CannotLaunch ? "" : thisRun;
    EXPECT_EQ(pages[1], statusPage(notStartedBody(4747, log, written, c.cause, "Primary+r")));
    EXPECT_EQ(pages[1].find("earlier run"), std::string::npos);
    EXPECT_EQ(pages[1].find("<script>"), std::string::npos);
    EXPECT_FALSE(app->loaded);
    ASSERT_EQ(crashFiles().size(), ended ? 1u : 0u);
    if (ended) {
        EXPECT_EQ(crashFiles()[0].substr(crashFiles()[0].size() - 12), "-server.json");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, NotStartedPageTest,
    ::testing::Values(
        FailedStart{"Exits", FailedStart::How::Exits, "The server exited with status 3."},
        FailedStart{"Killed", FailedStart::How::Killed, "The server was stopped by signal SIGKILL."},
        FailedStart{"CannotLaunch", FailedStart::How::CannotLaunch,
                    "The server could not be started: No such file or directory."},
        // Still running after 15 seconds: the waiting sentence is the whole truth.
        FailedStart{"NeverAnswers", FailedStart::How::NeverAnswers, std::nullopt}),
    [](const ::testing::TestParamInfo<FailedStart>& info) { return std::string(info.param.name); });

// Found by killing the server child under its page: the window stayed on a dead page that
// Reload could only reload.
TEST_F(StartSequenceTest, ChildThatEndsUnderItsPageGivesTheNotStartedPageAndReloadStartsAnew) {
    serveOurs();
    childComesUp();
    launch();
    runUntilUrls(1);

    up = false;
    procs.last()->exit(137);
    loop.runUntil([&] { return !app->loaded; });
    const std::string log = logDir() + "/app-server.log";
    EXPECT_EQ(ui.web->htmlLoads().back(), statusPage(notStartedBody(4747, log, logTail(log), "The server exited with status 137.", "Primary+r")));
    EXPECT_EQ(crashFiles().size(), 1u);

    ui.findItem("Reload")->action();
    runUntilUrls(2);
    EXPECT_EQ(procs.launches().size(), 2u);
    EXPECT_TRUE(app->loaded);
    const auto pages = ui.web->htmlLoads().size();

    // Quitting stops the new child; that end leaves the page alone.
    ui.requestTerminate();
    loop.runUntil([&] { return ui.terminated; });
    loop.runFor(1s);
    EXPECT_EQ(ui.web->htmlLoads().size(), pages);
    EXPECT_TRUE(app->loaded);
}

// The same end during the handshake or the loader's floor: the page is not loaded at all.
TEST_F(StartSequenceTest, ChildThatEndsDuringTheHandoverGivesTheNotStartedPage) {
    serveOurs();
    childComesUp();
    launch();
    // The proof has been given, and the loader's floor is still being waited out.
    loop.runUntil([&] { return healthRequests >= 2; });
    loop.runFor(100ms);
    ASSERT_TRUE(ui.web->urls().empty());
    up = false;
    procs.last()->endBySignal(SIGTERM);
    runUntilSettled();

    const std::string log = logDir() + "/app-server.log";
    EXPECT_TRUE(ui.web->urls().empty());
    EXPECT_EQ(ui.web->htmlLoads().back(),
              statusPage(notStartedBody(4747, log, logTail(log), "The server was stopped by signal SIGTERM.", "Primary+r")));
    EXPECT_FALSE(app->loaded);
}

TEST_F(StartSequenceTest, TokenIsReadWhenTheHandoverBeginsNotWhenTheProofArrives) {
    up = true;
    healthLatencies = {0ms, 300ms};
    serveOurs();
    writeToken(token);
    launch();
    // The proof request is on its way: the server now writes another token.
    loop.runUntil([&] { return healthRequests == 2; });
    writeToken("0123456789abcdef0123456789abcdef");
    runUntilUrls(1);

    EXPECT_EQ(ui.web->urls(), std::vector<std::string>{serverPage});
}

// The loader stays at least 1.6 s; a slower handshake is not held up further.
TEST_F(StartSequenceTest, ServerPageWaitsForTheLoaderFloorOnly) {
    struct Case {
        std::vector<std::chrono::milliseconds> latencies;  // alive, then the proof
        std::chrono::milliseconds expected;                // from the loader to the request
    };
    const Case cases[] = {
        {{0ms, 300ms}, 1600ms},
        {{100ms, 1900ms}, 2000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.count());
        ui.web = nullptr;
        healthRequests = 0;
        healthLatencies = c.latencies;
        up = true;
        serveOurs();
        writeToken(token);
        launch();
        runUntilUrls(1);

        const auto& loads = ui.web->loads;
        ASSERT_EQ(loads.size(), 2u);
        EXPECT_EQ(loads[1].at - loads[0].at, c.expected);
    }
}

TEST_F(StartSequenceTest, SecondLoadKeepsTheMenuBarAndHandsItTheNewToken) {
    up = true;
    serveOurs();
    writeToken(token);
    launch();
    runUntilUrls(1);
    MenuBar* first = app->menuBar.get();

    // After a restore the server comes back with a token of its own.
    const std::string second = "feedface00feedface00feedface0000";
    serverToken = second;
    writeToken(second);
    spawn(app->load());
    runUntilUrls(2);

    EXPECT_EQ(ui.web->urls()[1], "http://127.0.0.1:4747/#token=" + second);
    EXPECT_EQ(app->menuBar.get(), first);
    // The old token is refused by the new server: the monitor and openMain use the new one.
    EXPECT_EQ(app->menuBar->token, second);
    app->menuBar->openMain("?t=7", {});
    EXPECT_EQ(ui.web->urls().back(), "http://127.0.0.1:4747/?t=7#token=" + second);
}

TEST_F(StartSequenceTest, OpenMainBringsTheWindowForwardAndOpensTheTicket) {
    up = true;
    serveOurs();
    writeToken(token);
    launch();
    runUntilUrls(1);
    const auto openMain = app->menuBar->openMain;

    ui.window->close();
    const int presents = ui.window->presents;
    openMain("", {});
    EXPECT_EQ(ui.window->presents, presents + 1);
    EXPECT_TRUE(ui.window->visible());
    EXPECT_EQ(ui.web->urls().size(), 1u);

    // The permission to take focus that came with a notification's button goes along.
    openMain("?t=42", {"activation-token", 0});
    ASSERT_FALSE(ui.window->activations.empty());
    EXPECT_EQ(ui.window->activations.back().token, "activation-token");
    ASSERT_EQ(ui.web->urls().size(), 2u);
    EXPECT_EQ(ui.web->urls()[1], std::string("http://127.0.0.1:4747/?t=42#token=") + token);
    EXPECT_EQ(ui.web->loads.back().timeLimit, 60s);

    // Once the App is gone the callback does nothing at all.
    app.reset();
    ui.window = nullptr;
    openMain("?t=43", {});
}

TEST_F(StartSequenceTest, BackgroundService) {
    struct Case {
        const char* name;
        std::optional<std::string> reported;  // the version the running server reports
        std::optional<std::string> unregisterError;
        std::vector<std::string> calls;
        std::vector<std::string> logLines;
    };
    const std::string restarting = "Tarnwick: background service is 1.3.0, the app is 1.4.2; restarting it";
    const Case cases[] = {
        {"same version", "1.4.2", std::nullopt, {}, {}},
        {"no version", std::nullopt, std::nullopt, {}, {}},
        {"other version", "1.3.0", std::nullopt, {"unregister", "register"}, {restarting}},
        {"other version, unregister fails", "1.3.0", "Operation not permitted", {"unregister", "register"},
         {restarting, "Tarnwick: unregister failed: Operation not permitted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopTest::ui.serviceStatus = platform::ServiceStatus::Enabled;
        up = true;
        serverVersion = c.reported;
        serveOurs();
        writeToken(token);
        const auto linesBefore = host.lines().size();
        const auto launchesBefore = procs.attempts();
        launch();
        ui.service->unregisterError = c.unregisterError;
        // The restarted service brings up this version's server.
        ui.service->onUnregister = [this] { up = false; };
        ui.service->onRegister = [this] {
            up = true;
            serverVersion = version;
        };
        runUntilUrls(1);

        EXPECT_EQ(ui.service->calls, c.calls);
        const auto lines = host.lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
                  c.logLines);
        EXPECT_EQ(procs.attempts(), launchesBefore);
        EXPECT_EQ(ui.web->urls(), std::vector<std::string>{serverPage});
    }
}

TEST_F(StartSequenceTest, EnabledServiceThatNeverAnswersLeavesItToTheChild) {
    ui.serviceStatus = platform::ServiceStatus::Enabled;
    serveOurs();
    childComesUp();
    launch();
    const auto began = loop.now();
    runUntilUrls(1);

    EXPECT_EQ(procs.attempts(), 1);
    // The wait for the service's server runs out first.
    EXPECT_GE(loop.now() - began, 15s);
    EXPECT_TRUE(ui.service->calls.empty());
}

TEST_F(StartSequenceTest, ReloadDuringAStartIsIgnoredAndAfterADeadEndStartsOver) {
    serveForeign();
    writeToken(token);
    launch();
    ASSERT_TRUE(app->serverBusy());
    ui.findItem("Reload")->action();
    runUntilSettled();
    EXPECT_EQ(ui.web->htmlLoads().size(), 2u);  // one loader, one port-in-use page

    ui.findItem("Reload")->action();
    EXPECT_EQ(ui.web->htmlLoads().back(), statusPage(loaderBody));
    runUntilSettled();
    EXPECT_EQ(ui.web->htmlLoads().size(), 4u);
    EXPECT_EQ(ui.web->reloads, 0);
}

// Reload, and the reload after a lost page process, with the server page shown: while the
// page's lease holds the page is reloaded; once it ended, the start sequence runs again and
// the token goes only to a listener that proves it. An unreadable kernel ends the lease too.
struct ReloadCase {
    const char* name;
    enum class Port { SameServer, NewToken, Empty, Stranger, Unreadable } port;
    enum class End { Reloaded, StartedAgain, ProvenAgain, PortInUse } end;
};

void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.name; }

class ReloadTest : public StartSequenceTest,
                   public testing::WithParamInterface<std::tuple<ReloadCase, bool>> {};

TEST_P(ReloadTest, WithTheServerPageShown) {
    const auto& [c, afterLoss] = GetParam();
    up = true;
    serveOurs();
    writeToken(token);
    launch();
    runUntilUrls(1);
    runUntilSettled();
    const int presents = ui.window->presents;
    const auto pages = ui.web->htmlLoads().size();
    const std::string fresh = "beef0000beef0000beef0000beef0000";

    switch (c.port) {
    case ReloadCase::Port::SameServer: break;
    case ReloadCase::Port::NewToken:
        // The service was restarted by the system: a new socket, and a token of its own.
        serverToken = fresh;
        writeToken(fresh);
        host.listeners = listenersOf({leased(ownUid, 77)});
        break;
    case ReloadCase::Port::Empty:
        up = false;
        host.listeners = listenersOf({});
        procs.onLaunch = [&](const std::shared_ptr<FakeProcess>&) {
            serverToken = fresh;
            writeToken(fresh);
            up = true;
            host.listeners = listenersOf({onLoopback(ownUid)});
        };
        break;
    case ReloadCase::Port::Stranger: host.listeners = listenersOf({onLoopback(strangerUid)}); break;
    case ReloadCase::Port::Unreadable: host.listeners = unreadableListeners(); break;
    }

    if (afterLoss) {
        ui.web->endWebProcess(platform::WebProcessEnd::Crashed);
    } else {
        ui.findItem("Reload")->action();
        EXPECT_EQ(ui.window->presents, presents + 1);
    }
    loop.runFor(1s);
    runUntilSettled();

    switch (c.end) {
    case ReloadCase::End::Reloaded:
        EXPECT_EQ(ui.web->reloads, 1);
        EXPECT_EQ(ui.web->htmlLoads().size(), pages);
        EXPECT_TRUE(app->loaded);
        break;
    case ReloadCase::End::StartedAgain:
        EXPECT_EQ(ui.web->reloads, 0);
        EXPECT_EQ(procs.launches().size(), 1u);
        EXPECT_EQ(ui.web->htmlLoads().back(), statusPage(loaderBody));
        EXPECT_EQ(ui.web->urls().back(), "http://127.0.0.1:4747/#token=" + fresh);
        EXPECT_TRUE(app->loaded);
        break;
    case ReloadCase::End::ProvenAgain:
        EXPECT_EQ(ui.web->reloads, 0);
        EXPECT_TRUE(procs.launches().empty());
        EXPECT_EQ(ui.web->urls().back(), "http://127.0.0.1:4747/#token=" + fresh);
        EXPECT_TRUE(app->loaded);
        break;
    case ReloadCase::End::PortInUse:
        EXPECT_EQ(ui.web->reloads, 0);
        EXPECT_GT(ui.web->htmlLoads().size(), pages);
        EXPECT_NE(ui.web->htmlLoads().back().find("Something else is using port 4747"), std::string::npos);
        EXPECT_FALSE(app->loaded);
        EXPECT_EQ(app->tokenInForce(), std::nullopt);
        break;
    }
    const bool loadedAgain = c.end == ReloadCase::End::StartedAgain || c.end == ReloadCase::End::ProvenAgain;
    EXPECT_EQ(ui.web->urls().size(), loadedAgain ? 2u : 1u);
    EXPECT_FALSE(anyRequestCarries(token));
}

INSTANTIATE_TEST_SUITE_P(
    Reloads, ReloadTest,
    testing::Combine(testing::Values(ReloadCase{"SameServer", ReloadCase::Port::SameServer, ReloadCase::End::Reloaded},
                                     ReloadCase{"NewToken", ReloadCase::Port::NewToken, ReloadCase::End::ProvenAgain},
                                     ReloadCase{"EmptyPort", ReloadCase::Port::Empty, ReloadCase::End::StartedAgain},
                                     ReloadCase{"Stranger", ReloadCase::Port::Stranger, ReloadCase::End::PortInUse},
                                     ReloadCase{"Unreadable", ReloadCase::Port::Unreadable, ReloadCase::End::PortInUse}),
                     testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<ReloadCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "AfterALostPageProcess" : "");
    });

TEST(ReadTokenTest, TrimsWhiteSpaceAndRefusesWhatIsNotUtf8) {
    TempDir dir;
    struct Case {
        std::optional<std::string> content;  // nothing: no file
        std::string expected;
    };
    const Case cases[] = {
        {"abc123\n", "abc123"},
        {" \t abc123 \r\n\n", "abc123"},
        {"\u00A0abc 123\u3000", "abc 123"},
        {"abc\xff", ""},
        {"", ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("(none)"));
        std::filesystem::remove(dir / "token");
        if (c.content) dir.write("token", *c.content);
        EXPECT_EQ(readToken(dir / "token"), c.expected);
    }
}

TEST(ServerAddressTest, KeepsTheTokenInTheFragment) {
    EXPECT_EQ(serverPageUrl(4747, "ab12"), "http://127.0.0.1:4747/#token=ab12");
    EXPECT_EQ(serverPageUrl(4747, ""), std::nullopt);
    for (const char* bad : {"a#b", "a b", "a\"b", "a%zz", "a%", "caf\xc3\xa9"}) {
        EXPECT_EQ(serverPageUrl(4747, bad), std::nullopt) << bad;
    }
    EXPECT_EQ(serverPageUrl(4747, "a%2Fb-._~!$&'()*+,;=:@/?"), "http://127.0.0.1:4747/#token=a%2Fb-._~!$&'()*+,;=:@/?");

    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"?t=42", "http://127.0.0.1:4747/?t=42#token=tok"},
        {"?view=x&y=%20z", "http://127.0.0.1:4747/?view=x&y=%20z#token=tok"},
        {"?q=a b#c", "http://127.0.0.1:4747/?q=a%20b%23c#token=tok"},
        {"?q=50%", "http://127.0.0.1:4747/?q=50%25#token=tok"},
        {"?q=\xc3\xa9", "http://127.0.0.1:4747/?q=%C3%A9#token=tok"},
    };
    for (const auto& c : cases) EXPECT_EQ(serverPathUrl(4747, c.path, "tok"), c.expected) << c.path;
}

}  // namespace
}  // namespace tarnwick::test
