// The application object on the fake platform: the launch sequence, reopening, menu
// commands, bridge refusals, the quit path and the automation hooks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "desktop/bridge_script.h"
#include "desktop/updater.h"
#include "server/crash_records.h"
#include "server/server_child.h"
#include "tests/desktop/desktop_fixture.h"
#include "tests/support/fake_tray.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

class AppTest : public DesktopTest {
protected:
    AppTest() {
        // Every start in these tests ends quickly on the port-in-use page.
        serveForeign();
    }

    // The first menu's titles in order, with "-" for a separator, so that one comparison covers
    // wording, order and grouping. With no menu set, at(0) throws and the test fails.
    std::vector<std::string> applicationMenuTitles() const {
        std::vector<std::string> titles;
        for (const auto& item : ui.menus.at(0).items) titles.push_back(item.separator ? "-" : item.title);
        return titles;
    }
};

TEST_F(AppTest, FirstLaunchCreatesTheDataDirectoryAndTheRunMark) {
    launch();

    EXPECT_TRUE(std::filesystem::is_directory(home()));
    // The mark has no content. What a later launch takes from it is its modification time, as the
    // next test shows.
    EXPECT_EQ(dir.read("home/app.running"), "");
    EXPECT_TRUE(crashFiles().empty());
    // The shim that runs the tool from a terminal.
    EXPECT_TRUE(std::filesystem::exists(home() + "/bin/tarnwick"));
}

// A data folder another account could swap for its own: nothing is written there, no server
// or service is started, and the not-started page says why.
TEST_F(AppTest, ADataFolderOthersMayChangeIsRefusedBeforeAnythingStarts) {
    const std::string shared = dir / "shared";
    std::filesystem::create_directories(shared + "/Tarnwick");
    ::chmod(shared.c_str(), 0777);
    useRecord();
    Environment e = record();
    e.home = shared + "/Tarnwick";
    setRecord(e);
    up = true;
    serveOurs();
    launch();
    runUntilSettled();

    const std::string sentence = "Tarnwick won't use " + std::filesystem::canonical(shared).string() +
                                 ": it belongs to " + "user ID " + std::to_string(::geteuid()) +
                                 ". Set TARNWICK_HOME to a folder of your own.";
    EXPECT_NE(ui.web->htmlLoads().back().find(App::esc(sentence)), std::string::npos) << ui.web->htmlLoads().back();
    EXPECT_TRUE(std::filesystem::is_empty(e.home));
    EXPECT_EQ(procs.launches().size(), 0u);
    EXPECT_TRUE(ui.web->urls().empty());
    const auto lines = host.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Tarnwick: " + sentence), 1);
    // The service's registration is still brought up to date, so that its own starts refuse
    // the folder as well.
    EXPECT_EQ(ui.service->refreshes, 1);
}

TEST_F(AppTest, LeftOverRunMarkIsRecordedOnceDatedWithItsTime) {
    dir.write("home/app.running", "");
    // 2025-01-02T03:04:05Z
    const utimbuf times{1735787045, 1735787045};
    // Sets the access and modification times to the same past second, so the record's date can
    // only come from the mark and not from the clock.
    ASSERT_EQ(::utime(runningMark().c_str(), &times), 0);

    launch();

    // One record exactly, named after the mark's time with dashes in place of the colons, then the
    // kind.
    ASSERT_EQ(crashFiles(), std::vector<std::string>{"2025-01-02T03-04-05Z-app.json"});
    const auto record = nlohmann::json::parse(*dir.read("home/crashes/2025-01-02T03-04-05Z-app.json"));
    EXPECT_EQ(record["kind"], "app");
    EXPECT_EQ(record["at"], "2025-01-02T03:04:05Z");
    // A left-over mark proves that the earlier run did not end properly, but not how it ended, so
    // the record claims no exit.
    EXPECT_FALSE(record.contains("exit"));
    // A fresh mark for this run.
    struct stat info {};
    ASSERT_EQ(::stat(runningMark().c_str(), &info), 0);
    // Later than the planted time, which shows that the mark was written anew and not just left in
    // place.
    EXPECT_GT(info.st_mtime, 1735787045);
}

// Permission bits with setuid, setgid and sticky, so a stray special bit fails a comparison too.
// lstat looks at a link itself, not at its target. A path that cannot be examined gives 0, which
// equals none of the modes expected here.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Restores the process's umask when a case is over.
struct Umask {
    // umask() sets the new mask and returns the old one, so one call does both. Guards can nest:
    // each destructor puts back what its own constructor found, also when an ASSERT leaves the
    // test early.
    explicit Umask(mode_t m) : saved(::umask(m)) {}
    ~Umask() { ::umask(saved); }
    mode_t saved;
};

class PrivateLaunchTest : public AppTest, public ::testing::WithParamInterface<mode_t> {};

// What the launch makes is private whatever the umask: folders 0700 (also the parents it
// had to make), files 0600, the shim 0755 inside its private folder, and the web engine's
// folders made before its first view.
TEST_P(PrivateLaunchTest, EverythingTheLaunchMakesIsPrivate) {
    const Umask umask(GetParam());
    ui.engineFolders = {dir / "user/.local/share/Tarnwick", dir / "user/.cache/Tarnwick"};
    useRecord();
    Environment e = record();
    e.home = dir / "fresh/parents/home";
    setRecord(e);
    // A run that was killed, so the launch writes a crash record too.
    {
        // Folders others could write to, above the data folder, would refuse it.
        const Umask plain(022);
        std::filesystem::create_directories(e.home);
        ::chmod(e.home.c_str(), 0700);
        dir.write("fresh/parents/home/app.running", "");
    }
    std::filesystem::remove_all(dir / "fresh/parents/home/crashes");

    launch();

    EXPECT_EQ(modeOf(dir / "fresh/parents/home/app.running"), 0600u);
    EXPECT_EQ(modeOf(dir / "fresh/parents/home/bin"), 0700u);
    EXPECT_EQ(modeOf(dir / "fresh/parents/home/bin/tarnwick"), 0755u);
    EXPECT_EQ(modeOf(dir / "fresh/parents/home/crashes"), 0700u);
    const auto records = dir.list("fresh/parents/home/crashes");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(modeOf(dir / ("fresh/parents/home/crashes/" + records[0])), 0600u);
    EXPECT_EQ(modeOf(logDir()), 0700u);
    for (const auto& folder : {"user", "user/.local", "user/.local/share", "user/.local/share/Tarnwick", "user/.cache",
                               "user/.cache/Tarnwick"}) {
        EXPECT_EQ(modeOf(dir / folder), 0700u) << folder;
    }
    EXPECT_EQ(ui.engineSetups.size(), 1u);
}

// Nothing of made/by/us exists before the launch, so all three levels are its own work. Checking
// only the last one would miss parents created with the default mode.
TEST_P(PrivateLaunchTest, ANewDataFolderAndItsParentsAre0700) {
    const Umask umask(GetParam());
    Environment e = record();
    e.home = dir / "made/by/us";
    setRecord(e);

    launch();

    for (const auto& folder : {"made", "made/by", "made/by/us"}) EXPECT_EQ(modeOf(dir / folder), 0700u) << folder;
}

// Under 000 a creating call gets exactly the mode it asks for, so a loose request shows at once.
// Under 022 only the write bits of group and others go: a folder asked for as 0777 would come out
// as 0755, which still fails the check for 0700.
INSTANTIATE_TEST_SUITE_P(Umasks, PrivateLaunchTest, ::testing::Values(mode_t{000}, mode_t{022}),
                         [](const auto& info) { return info.param == 0 ? std::string("Umask000") : std::string("Umask022"); });

// What an earlier run (or an earlier version) left with looser modes is brought back: the
// folders that hold records and the log become 0700, the log 0600; the data folder and
// the shim's folder only lose the write permission of others, each with one log line.
TEST_F(AppTest, ExistingFilesAreBroughtToPrivateModesAtLaunch) {
    // Made before the launch, so that it meets folders that exist and has to correct them instead
    // of creating them.
    std::filesystem::create_directories(home() + "/bin");
    std::filesystem::create_directories(home() + "/crashes");
    dir.write("logs/app-server.log", "earlier\n");
    ::chmod(home().c_str(), 0777);
    ::chmod((home() + "/bin").c_str(), 0777);
    ::chmod((home() + "/crashes").c_str(), 0755);
    ::chmod(logDir().c_str(), 0755);
    ::chmod((logDir() + "/app-server.log").c_str(), 0644);
    // The host's log already may hold lines from the setup; the comparison at the end starts after
    // them.
    const auto linesBefore = host.lines().size();

    launch();

    // 0777 without the write bits of group and others is 0755: reading stays allowed, unlike in
    // the folders with records and logs.
    EXPECT_EQ(modeOf(home()), 0755u);
    EXPECT_EQ(modeOf(home() + "/bin"), 0755u);
    EXPECT_EQ(modeOf(home() + "/crashes"), 0700u);
    EXPECT_EQ(modeOf(logDir()), 0700u);
    EXPECT_EQ(modeOf(logDir() + "/app-server.log"), 0600u);
    // Tightening the log's mode must not truncate it or replace it with an empty file.
    EXPECT_EQ(dir.read("logs/app-server.log"), "earlier\n");
    const auto lines = host.lines();
    // Exactly these two lines in this order. The crashes folder, the log folder and the log are
    // tightened too, but without a word, as others could not write to them.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
              (std::vector<std::string>{
                  "Tarnwick: other users could write to the data folder " + home() + "; that permission is removed",
                  "Tarnwick: other users could write to " + home() + "/bin; that permission is removed"}));
}

// Whatever is planted at the run mark's name is replaced by a fresh mark; a link's target
// keeps its bytes, and a pipe does not hold the launch.
TEST_F(AppTest, APlantedRunMarkIsReplacedNotFollowed) {
    for (const std::string kind : {"link", "pipe"}) {
        SCOPED_TRACE(kind);
        dir.write("elsewhere/precious", "keep me\n");
        std::filesystem::create_directories(home());
        // Takes away the link or file itself, never a link's target, and does nothing when the
        // name is free. The second round needs it: mkfifo fails on a name that exists, and the
        // first round has left its fresh mark there.
        std::filesystem::remove(runningMark());
        if (kind == "link") {
            std::filesystem::create_symlink(dir / "elsewhere/precious", runningMark());
        } else {
            // Nobody holds the other end of this pipe, so a launch that opened it in the ordinary
            // blocking way would wait here and the test would hang.
            ASSERT_EQ(::mkfifo(runningMark().c_str(), 0666), 0);
        }

        launch();

        EXPECT_EQ(dir.read("elsewhere/precious"), "keep me\n");
        struct stat info {};
        // stat would follow a link to the regular file behind it and pass the next check even if
        // the link were still there.
        ASSERT_EQ(::lstat(runningMark().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_size, 0);
        runUntilSettled();
        // The next round starts without the records of this one.
        std::filesystem::remove_all(home() + "/crashes");
    }
}

// The sandbox and the cache are given to the engine once, before its first view. Only a
// failed probe or the engine's own switch leaves the page process unconfined, and then one
// log line says why; the switch makes the probe pointless.
TEST_F(AppTest, WebEngineIsSetUpBeforeTheFirstViewWithTheSandboxWhereItWorks) {
    // In `variable`, nothing means unset, which is not the same as an empty value: unset leaves
    // the decision to the probe, while empty already counts as switched off. Among the values
    // tried, only "0" leaves the sandbox on.
    struct Case {
        const char* name;
        std::optional<std::string> variable;  // WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS
        bool probeUsable;
        bool confined;
        int probes;
        std::vector<std::string> logLines;
    };
    // The same text goes into the fake probe and into the expected log line, so the reason has to
    // arrive unchanged.
    const std::string failure = "/usr/bin/bwrap failed with status 1";
    const Case cases[] = {
        {"helpers work", std::nullopt, true, true, 1, {}},
        {"helpers fail", std::nullopt, false, false, 1,
         {"Tarnwick: the page process runs without its sandbox: " + failure}},
        {"switched off", "1", true, false, 0,
         {"Tarnwick: the page process runs without its sandbox: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set"}},
        {"switched off, any value", "", true, false, 0,
         {"Tarnwick: the page process runs without its sandbox: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set"}},
        {"switch at 0 is not off", "0", true, true, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvironmentMap env;
        if (c.variable) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = *c.variable;
        useRecord(env);
        ui.sandbox = {.usable = c.probeUsable, .failure = c.probeUsable ? "" : failure};
        // The fake platform is shared by all rounds, so the probe count and the setups start from
        // nothing in each.
        ui.sandboxProbes = 0;
        ui.engineSetups.clear();
        // Views of earlier rounds may still be in the list. The number before the launch is
        // therefore the reference, not zero.
        const auto viewsBefore = ui.webViews.size();
        const auto linesBefore = host.lines().size();

        launch();

        ASSERT_EQ(ui.engineSetups.size(), 1u);
        // The setup saw as many views as there were before launch(), so it ran before this launch
        // created its own.
        EXPECT_EQ(ui.engineSetups[0].viewsBefore, viewsBefore);
        EXPECT_EQ(ui.engineSetups[0].setup.sandbox, c.confined);
        EXPECT_FALSE(ui.engineSetups[0].setup.diskCache);
        EXPECT_EQ(ui.sandboxProbes, c.probes);
        // For the cases with no expected lines this also proves silence: a confined page process
        // is not worth a log line.
        const auto lines = host.lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
                  c.logLines);
        runUntilSettled();
    }
}

// The probe starts its helpers while the window comes up, on a thread of its own, and the
// engine is set up only once it has answered.
TEST_F(AppTest, TheSandboxProbeRunsBesideTheLaunchAndIsAwaitedBeforeTheEngine) {
    std::promise<std::thread::id> probedOn;
    std::promise<void> release;
    auto released = release.get_future().share();
    ui.onSandboxProbe = [&probedOn, released] {
        probedOn.set_value(std::this_thread::get_id());
        released.wait();
    };
    app = App::create();
    // Running before the launch sequence has begun.
    EXPECT_NE(probedOn.get_future().get(), std::this_thread::get_id());
    EXPECT_TRUE(ui.engineSetups.empty());
    std::thread later([&release] { release.set_value(); });
    ui.run(*app, record().bundleIdentifier);
    later.join();
    ASSERT_EQ(ui.engineSetups.size(), 1u);
    EXPECT_TRUE(ui.engineSetups[0].setup.sandbox);
    EXPECT_EQ(ui.sandboxProbes, 1);
    ui.onSandboxProbe = nullptr;
    runUntilSettled();
}

// The loop is not run to the end of the start here. The last check relies on that: it expects the
// loader as the only page so far.
TEST_F(AppTest, LaunchBuildsTheWindowAndWebViewAndShowsThem) {
    launch();

    EXPECT_EQ(ui.serviceName, "org.tarnwick.Tarnwick.service");
    ASSERT_NE(ui.web, nullptr);
    EXPECT_EQ(ui.web->options.userScript, bridgeScript("1.4.2"));
    EXPECT_EQ(ui.web->options.messageHandler, "tarnwick");
    EXPECT_TRUE(ui.web->options.transparent);

    ASSERT_NE(ui.window, nullptr);
    EXPECT_EQ(ui.window->options.title, "Tarnwick");
    EXPECT_EQ(ui.window->options.content.width, 1280);
    EXPECT_EQ(ui.window->options.content.height, 820);
    EXPECT_EQ(ui.window->options.minContent.width, 1000);
    EXPECT_EQ(ui.window->options.minContent.height, 640);
    EXPECT_EQ(ui.window->options.autosaveName, "Tarnwick");
    EXPECT_TRUE(ui.window->visible());
    EXPECT_TRUE(ui.sigtermQuits);
    EXPECT_EQ(ui.menusSet, 1);
    // The start sequence is under way: its loader is the first page.
    EXPECT_EQ(ui.web->htmlLoads().size(), 1u);
}

TEST_F(AppTest, SavedFrameBelowTheMinimumIsEnlarged) {
    // Width and height are raised separately, each only when below 1000 or 640: 1200x500 becomes
    // 1200x640, and 900x700 becomes 1000x700. A frame of exactly 1000x640 is left alone.
    struct Case {
        platform::Size saved;
        std::optional<platform::Size> resized;
    };
    const Case cases[] = {
        {{800, 500}, platform::Size{1000, 640}},
        {{1400, 900}, std::nullopt},
        {{1000, 640}, std::nullopt},
        {{1200, 500}, platform::Size{1200, 640}},
        {{900, 700}, platform::Size{1000, 700}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.saved.width) + "x" + std::to_string(c.saved.height));
        ui.savedContent = c.saved;
        launch();
        runUntilSettled();
        if (c.resized) {
            // Counting from zero works in every round because each launch brings a new window: the
            // second case expects no resize right after the first caused one.
            ASSERT_EQ(ui.window->resizes.size(), 1u);
            EXPECT_EQ(ui.window->resizes[0].width, c.resized->width);
            EXPECT_EQ(ui.window->resizes[0].height, c.resized->height);
        } else {
            EXPECT_TRUE(ui.window->resizes.empty());
        }
    }
}

TEST_F(AppTest, UpdateItemOnlyWithTheUpdateKey) {
    launch();
    runUntilSettled();
    // The updater and its menu item come and go together, so both are checked in both halves of
    // the test.
    EXPECT_EQ(app->updater, nullptr);
    EXPECT_EQ(applicationMenuTitles(),
              (std::vector<std::string>{"About Tarnwick", "-", "Settings\u2026", "-", "Hide Tarnwick", "Quit Tarnwick"}));

    // Only the update key differs in this second launch. The item goes directly below the About
    // item, ahead of the first separator.
    useRecord({}, /*hasUpdateKey=*/true);
    launch();
    runUntilSettled();
    EXPECT_NE(app->updater, nullptr);
    EXPECT_EQ(applicationMenuTitles(), (std::vector<std::string>{"About Tarnwick", "Check for Updates\u2026", "-",
                                                                  "Settings\u2026", "-", "Hide Tarnwick",
                                                                  "Quit Tarnwick"}));
}

TEST_F(AppTest, ReopenShowsTheSameWindowWithoutReloading) {
    launch();
    runUntilSettled();
    // Taken after the start has settled, so that its own page loads are not mistaken for a reload
    // on reopening.
    const auto loads = ui.web->loads.size();
    ui.window->close();

    app->applicationShouldHandleReopen();

    EXPECT_TRUE(ui.window->visible());
    EXPECT_EQ(ui.web->loads.size(), loads);
    EXPECT_EQ(ui.web->reloads, 0);
}

TEST_F(AppTest, CommandItemsBringTheWindowForwardThenRaiseTheEvent) {
    launch();
    runUntilSettled();
    // With the window closed first, the menu item has to show it again by itself.
    ui.window->close();
    bool visibleWhenSent = false;
    // Notes the window's state at the moment the script is sent. A check after the action alone
    // would also pass if the event were raised first and the window shown later.
    ui.web->onScript = [&](const std::string&) { visibleWhenSent = ui.window->visible(); };

    ui.findItem("Work")->action();

    // The whole list is compared, so the item sends one script and nothing else; its title "Work"
    // stands for the command 'board'.
    EXPECT_EQ(ui.web->scripts,
              std::vector<std::string>{"window.dispatchEvent(new CustomEvent('tarnwick:command', { detail: 'board' }))"});
    EXPECT_TRUE(visibleWhenSent);
}

// ---- Page bridge -------------------------------------------------------------------------

class BridgeTest : public AppTest {
protected:
    // Posts a message the way a page does and runs the loop until the answer is in. An empty
    // `sender` is a message whose frame is unknown.
    platform::ScriptReply send(std::string body, std::optional<std::string> sender) {
        std::optional<platform::ScriptReply> reply;
        int replies = 0;
        ui.web->post({std::move(body), std::move(sender)}, [&](platform::ScriptReply r) {
            reply = std::move(r);
            ++replies;
        });
        loop.runUntil([&] { return reply.has_value(); });
        // Another second of loop time, so that a second reply to the same message would be counted
        // and fail the check below.
        loop.runFor(1s);
        EXPECT_EQ(replies, 1);
        return *reply;
    }
};

TEST_F(BridgeTest, RefusesWhatDoesNotComeWellFormedFromTheOwnOrigin) {
    launch();
    runUntilSettled();
    struct Case {
        std::string body;
        std::optional<std::string> sender;
    };
    const Case cases[] = {
        // A post the platform could not attribute to a frame.
        {R"({"cmd":"background","arg":null})", std::nullopt},
        {R"({"cmd":"background","arg":null})", "about:blank"},
        {R"({"cmd":"background","arg":null})", "https://localhost:4747/"},
        {R"({"cmd":"background","arg":null})", "http://localhost/"},
        {R"({"cmd":"background","arg":null})", "http://localhost:4748/"},
        {R"({"cmd":"background","arg":null})", "http://localhost:4747/"},
        {R"({"cmd":"background","arg":null})", "http://[::1]:4747/"},
        {R"({"cmd":"background","arg":null})", "http://example.com:4747/"},
        {R"("background")", "http://127.0.0.1:4747/"},
        {R"({"arg":1})", "http://127.0.0.1:4747/"},
        {R"({"cmd":7})", "http://127.0.0.1:4747/"},
        {R"([{"cmd":"background"}])", "http://127.0.0.1:4747/"},
        {"not json", "http://127.0.0.1:4747/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " from " + c.sender.value_or("(unnamed)"));
        const auto reply = send(c.body, c.sender);
        // The same words for every refusal, whether the sender or the body was at fault, and no
        // value beside the error.
        EXPECT_EQ(reply.valueJson, std::nullopt);
        EXPECT_EQ(reply.error, "not allowed");
    }
}

TEST_F(BridgeTest, WellFormedMessagesFromTheOwnOriginNameTheUnknownCommand) {
    launch();
    runUntilSettled();
    // Path and query play no part in judging the sender; scheme, host and port are the same in
    // both.
    for (const char* sender : {"http://127.0.0.1:4747/", "http://127.0.0.1:4747/board?x=1"}) {
        // Command names must match exactly: case, a plural and a trailing space all make another
        // name. The empty string is still a string, so it passes as well formed and is answered
        // with "unknown command " and nothing after it.
        for (const char* cmd : {"Background", "RESTORE", "backgrounds", "reveal ", ""}) {
            SCOPED_TRACE(std::string(sender) + " " + cmd);
            const auto reply = send(nlohmann::json{{"cmd", cmd}}.dump(), std::string(sender));
            EXPECT_EQ(reply.valueJson, std::nullopt);
            EXPECT_EQ(reply.error, std::string("unknown command ") + cmd);
        }
    }
}

// ---- Quit ----------------------------------------------------------------------------------

class QuitTest : public DesktopTest {
protected:
    // A start that ends with a running child and the server page.
    void launchWithChild() {
        // `up` is not set here but in the launch callback, so the port is quiet until the shell
        // has started a child. A server answering from the beginning would be used as it is,
        // without a child, as in the first quit test.
        serveOurs();
        procs.onLaunch = [this](const std::shared_ptr<FakeProcess>&) {
            // The token is written before the server counts as up, so that whoever finds it
            // answering finds its token too.
            writeToken(token);
            up = true;
        };
        launch();
        runUntilUrls(1);
    }
};

TEST_F(QuitTest, WithoutARunningChildQuitsAtOnceAndRemovesTheRunMark) {
    // The server answers before the launch, so the shell has no child of its own to stop.
    up = true;
    serveOurs();
    writeToken(token);
    launch();
    runUntilUrls(1);

    ui.requestTerminate();

    // The loop does not run between the request and these checks: the answer, the end and the
    // removal of the mark all happen within the call.
    EXPECT_EQ(ui.terminateAnswers, std::vector<platform::TerminateReply>{platform::TerminateReply::Now});
    EXPECT_TRUE(ui.terminated);
    EXPECT_FALSE(std::filesystem::exists(runningMark()));
}

TEST_F(QuitTest, ChildThatAlreadyExitedDoesNotHoldTheQuitUp) {
    launchWithChild();
    procs.last()->exit(0);
    // Lets the news of the exit reach the application. Without this the quit would be asked while
    // the exit is still unreported.
    loop.runFor(1s);

    ui.requestTerminate();

    EXPECT_EQ(ui.terminateAnswers, std::vector<platform::TerminateReply>{platform::TerminateReply::Now});
    EXPECT_TRUE(ui.terminated);
}

TEST_F(QuitTest, RunningChildIsStoppedBeforeTheQuitProceeds) {
    launchWithChild();
    const auto child = procs.last();

    ui.requestTerminate();
    // Later holds the quit open. The run mark stays as long, so a run that dies during the stop
    // still counts as not properly ended.
    EXPECT_EQ(ui.terminateAnswers, std::vector<platform::TerminateReply>{platform::TerminateReply::Later});
    EXPECT_FALSE(ui.terminated);
    EXPECT_TRUE(std::filesystem::exists(runningMark()));
    // Asked again while the child is being stopped: the same stop answers both.
    ui.requestTerminate();

    loop.runUntil([&] { return ui.terminated; });
    // Two requests, but one reply and one SIGTERM: the second request joined the stop already
    // under way.
    EXPECT_EQ(ui.terminateReplies, std::vector<bool>{true});
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->terminateCount(), 1);
    EXPECT_FALSE(std::filesystem::exists(runningMark()));
    // It exited with 0 on SIGTERM: nothing to record.
    loop.runFor(1s);
    EXPECT_TRUE(crashFiles().empty());
}

TEST_F(QuitTest, SecondQuitAfterTheChildDiedStillWaitsForTheStopsReply) {
    launchWithChild();
    const auto child = procs.last();

    ui.requestTerminate();
    // The stop has ended the child, but the loop has not run, so its reply is not in yet.
    child->waitUntilExit();
    // No child runs any more at this point, yet the answer must again be Later. Looking only at
    // whether the child runs would give Now and end the application ahead of the reply still owed
    // to the first request.
    ui.requestTerminate();
    EXPECT_EQ(ui.terminateAnswers,
              (std::vector<platform::TerminateReply>{platform::TerminateReply::Later, platform::TerminateReply::Later}));
    EXPECT_FALSE(ui.terminated);

    loop.runUntil([&] { return ui.terminated; });
    EXPECT_EQ(ui.terminateReplies, std::vector<bool>{true});
    EXPECT_FALSE(std::filesystem::exists(runningMark()));
}

// ---- Automation hooks --------------------------------------------------------------------

class AutomationTest : public DesktopTest {
protected:
    // The variables have to be in the record before launch(). The server already answers with its
    // token, so the start leads straight to its page.
    void launchToServerPage(EnvironmentMap env) {
        useRecord(std::move(env));
        up = true;
        serveOurs();
        writeToken(token);
        launch();
        runUntilUrls(1);
    }
};

TEST_F(AutomationTest, RunOnceThreeSecondsAfterTheServerPageFinished) {
    launchToServerPage({{"TARNWICK_SNAPSHOT", "shot.png"}, {"TARNWICK_EVAL_JS", "return document.title"}});
    ui.web->asyncAnswer = [](const std::string&) { return std::string("Tarnwick board"); };

    ui.web->finishNavigation();
    // Set when the hooks are scheduled, not when they run three seconds later.
    EXPECT_TRUE(app->checked);
    // One millisecond short of the three seconds; the 1 ms step below reaches them.
    loop.runFor(2999ms);
    EXPECT_TRUE(ui.web->snapshots.empty());
    EXPECT_TRUE(ui.web->asyncBodies.empty());

    // The result of the script goes to standard output, so the capture covers just the moment when
    // the hooks run.
    testing::internal::CaptureStdout();
    loop.runFor(1ms);
    // A little more loop time for answers that arrive only after the timer has fired.
    loop.runFor(10ms);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ui.web->snapshots, std::vector<std::string>{"shot.png"});
    EXPECT_EQ(ui.web->asyncBodies, std::vector<std::string>{"return document.title"});
    EXPECT_EQ(out, "eval: Tarnwick board\n");

    // A reload of the page finishes again: nothing more happens.
    ui.web->finishNavigation();
    // Well past another three seconds, so a second schedule would have run by now.
    loop.runFor(10s);
    EXPECT_EQ(ui.web->snapshots.size(), 1u);
    EXPECT_EQ(ui.web->asyncBodies.size(), 1u);
}

TEST_F(AutomationTest, IdleWhileNoServerPageIsShownOrNothingAsksForThem) {
    // The variable is set, so something does ask for the hooks; what keeps them idle is that the
    // page shown is not the server's.
    useRecord({{"TARNWICK_SNAPSHOT", ""}});
    serveForeign();
    launch();
    runUntilSettled();
    // The port-in-use page finished loading.
    ui.web->finishNavigation();
    loop.runFor(5s);
    EXPECT_FALSE(app->checked);
    EXPECT_TRUE(ui.web->snapshots.empty());
}

TEST_F(AutomationTest, NoVariablesLeaveThemUnscheduled) {
    // The opposite of the test before: the right page, but no variable that asks for anything.
    launchToServerPage({});
    ui.web->finishNavigation();
    loop.runFor(5s);
    EXPECT_FALSE(app->checked);
    EXPECT_TRUE(ui.web->snapshots.empty());
    EXPECT_TRUE(ui.web->asyncBodies.empty());
}

TEST_F(AutomationTest, EmptySnapshotPathStillCounts) {
    launchToServerPage({{"TARNWICK_SNAPSHOT", ""}});
    // The fake reports a failed snapshot. What counts is that the attempt is made, with the empty
    // path passed on as it is.
    ui.web->snapshotSucceeds = false;
    ui.web->finishNavigation();
    loop.runFor(4s);
    EXPECT_EQ(ui.web->snapshots, std::vector<std::string>{""});
    // A snapshot alone does not bring the script along: each hook depends on its own variable.
    EXPECT_TRUE(ui.web->asyncBodies.empty());
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

// The first close of the window says where Tarnwick went, once ever: as a notification
// where a server answers, else in a small window of its own.
class CloseNoticeTest : public DesktopTest {
protected:
    CloseNoticeTest() {
        // The tray has to be in place before launch(), which the tests call later; the server
        // answers from the start, so no child is involved.
        ui.trayPlatform = &tray;
        up = true;
        serveOurs();
        writeToken(token);
    }
    void launchToTheServerPage() {
        launch();
        runUntilUrls(1);
    }
    // The monitor's first polls are answered, so none is left waiting when the App goes.
    void letThePollsFinish() { loop.runFor(1s); }
    FakeTray tray;
};

TEST_F(CloseNoticeTest, FirstCloseSaysWhereTarnwickWentAndHowToQuit) {
    struct Case {
        const char* name;
        bool hosted;
        bool notificationServer;
        const char* says;  // a part of the body
    };
    const Case cases[] = {
        {"tray and notifications", true, true, "keeps running in the tray"},
        {"no tray host", false, true, "Start Tarnwick again to bring its window back"},
        {"no notification server", true, false, "keeps running in the tray"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tray.centre.posted.clear();
        ui.notices.clear();
        tray.centre.caps = c.notificationServer ? std::optional(platform::NotificationCapabilities{}) : std::nullopt;
        app.reset();
        launchToTheServerPage();
        ASSERT_NE(tray.item, nullptr);
        tray.item->isHosted = c.hosted;

        ui.window->close();
        std::string body;
        if (c.notificationServer) {
            ASSERT_EQ(tray.centre.posted.size(), 1u);
            EXPECT_EQ(tray.centre.posted[0].title, "Tarnwick is still running");
            EXPECT_FALSE(tray.centre.posted[0].defaultAction);
            EXPECT_TRUE(tray.centre.posted[0].actions.empty());
            body = tray.centre.posted[0].body;
            EXPECT_TRUE(ui.notices.empty());
        } else {
            ASSERT_EQ(ui.notices.size(), 1u);
            EXPECT_EQ(ui.notices[0].first, "Tarnwick is still running");
            body = ui.notices[0].second;
        }
        EXPECT_NE(body.find(c.says), std::string::npos) << body;
        // How to quit from the window: the menu's place for it and its key, in the
        // platform's own writing.
        EXPECT_NE(body.find("choose File › Quit Tarnwick (Primary+q)"), std::string::npos) << body;
        EXPECT_TRUE(ui.window->remembered("closeNoticeGiven"));

        // Once: the next close says nothing.
        app->applicationShouldHandleReopen();
        ui.window->close();
        EXPECT_EQ(tray.centre.posted.size() + ui.notices.size(), 1u);
        letThePollsFinish();
    }
}

TEST_F(CloseNoticeTest, NoticeGivenInAnEarlierRunIsNotGivenAgain) {
    // With a notification server present, the silence below can only be due to the mark.
    tray.centre.caps = platform::NotificationCapabilities{};
    // Put there before the launch, as if an earlier run had stored it with the window.
    ui.savedMarks = {"closeNoticeGiven"};
    launchToTheServerPage();
    ui.window->close();
    EXPECT_TRUE(tray.centre.posted.empty());
    EXPECT_TRUE(ui.notices.empty());
    letThePollsFinish();
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

using Kind = platform::DownloadEnd::Kind;

// How a download ended, said once, through the monitor's one notification handler: a saved
// file named with "Show in Folder" and "Open"; one kept elsewhere with where it is; a failed
// transfer with why. "Show in Folder" reveals the file, "Open" opens it.
class DownloadNoticeTest : public CloseNoticeTest {};

TEST_F(DownloadNoticeTest, EachEndIsSaidOnceAndItsButtonsAct) {
    launchToTheServerPage();
    ASSERT_TRUE(app->menuBar);
    struct Case {
        platform::DownloadEnd end;
        const char* title;
        const char* says;
        std::vector<std::string> actions;
    };
    const std::vector<Case> cases = {
        {{Kind::Saved, "/home/u/Downloads/board.zip", "/home/u/Downloads/board.zip", ""},
         "Downloaded \u201cboard.zip\u201d", "It is in /home/u/Downloads.", {"reveal", "open"}},
        {{Kind::Beside, "/home/u/Downloads/board.zip", "/home/u/Downloads/board (2).zip", "a folder has that name"},
         "Downloaded \u201cboard.zip\u201d under another name", "(a folder has that name), so it is at /home/u/Downloads/board (2).zip.",
         {"reveal", "open"}},
        {{Kind::Kept, "/ro/board.zip", "/ro/board.zip.part", "Permission denied"},
         "\u201cboard.zip\u201d could not be put in place", "What was downloaded is kept at /ro/board.zip.part.", {"reveal"}},
        {{Kind::Failed, "/home/u/board.zip", "", "The connection was reset"},
         "\u201cboard.zip\u201d could not be downloaded", "The connection was reset. Nothing was kept.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        tray.centre.posted.clear();
        ui.web->downloadEnded(c.end);
        ASSERT_EQ(tray.centre.posted.size(), 1u);
        const auto& n = tray.centre.posted[0];
        EXPECT_EQ(n.title, c.title);
        EXPECT_NE(n.body.find(c.says), std::string::npos) << n.body;
        std::vector<std::string> actions;
        for (const auto& a : n.actions) actions.push_back(a.identifier);
        EXPECT_EQ(actions, c.actions);
        for (const auto& action : c.actions) tray.centre.respond(n.identifier, action);
    }
    EXPECT_EQ(workspace.revealed, (std::vector<std::string>{"/home/u/Downloads/board.zip", "/home/u/Downloads/board (2).zip",
                                                             "/ro/board.zip.part"}));
    EXPECT_EQ(workspace.openedPaths, (std::vector<std::string>{"/home/u/Downloads/board.zip", "/home/u/Downloads/board (2).zip"}));
    // Nothing of it reached the card or the main window's address.
    EXPECT_TRUE(!tray.card || !tray.card->shown());
    letThePollsFinish();
}

TEST_F(DownloadNoticeTest, WithoutANotificationServerASmallWindowSaysIt) {
    tray.centre.caps.reset();
    launchToTheServerPage();
    ui.web->downloadEnded({Kind::Saved, "/home/u/board.zip", "/home/u/board.zip", ""});
    ASSERT_EQ(ui.notices.size(), 1u);
    EXPECT_EQ(ui.notices[0].first, "Downloaded \u201cboard.zip\u201d");
    letThePollsFinish();
}

}  // namespace
}  // namespace tarnwick::test
