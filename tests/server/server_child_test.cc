// The server child: real children (small shell scripts as the tool) for what the process
// sees and leaves behind, the fake platform for the timings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server/crash_records.h"
#include "server/server_child.h"
#include "tests/server/real_backend.h"
#include "tests/server/server_fixture.h"
#include "tests/support/canned_listener.h"
#include "tests/support/fake_loop.h"
#include "tests/support/fake_processes.h"
#include "tests/support/scripted_http.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using platform::ProcessPtr;

// One call of the exit observer that both fixtures install: which process ended, how, and whether
// the end was written down as a crash. The status is the exit code, or the signal number if a
// signal ended the process, so 3 after `exit 3` and 15 after SIGTERM. Tests that read an entry
// first run the loop until it has arrived in `exits`.
struct Exit {
    ProcessPtr process;
    int status;
    bool recorded;
};

// Scripts replace the shell with their last command (exec), so that signalling the child
// reaches the program that should get it and no grandchild can be left behind.
const std::string sleeper = "#!/bin/sh\nexec sleep 30\n";

// A tool that ignores SIGTERM says so through the FIFO at `ready` once its trap is set: the
// health answer alone comes from the listener, well before the shell has read its trap line.
std::string termIgnorer(const std::string& ready) {
    // An ignored signal stays ignored across exec, so the sleep that replaces the shell ignores
    // SIGTERM too. The echo blocks until a reader has opened the FIFO, so a test using this script
    // must call lineFrom(). The path sits in single quotes and must hold none itself.
    return "#!/bin/sh\ntrap '' TERM\necho ignoring > '" + ready + "'\nexec sleep 30\n";
}

// Waits for one line on the FIFO at `path`; the empty text if none comes. The limit only
// keeps a broken test from hanging.
std::string lineFrom(const std::string& path) {
    // Opened without O_NONBLOCK, a FIFO would hold the test here until a writer came, and for ever
    // if the script never got that far.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    // Until a writer has opened it, a FIFO reports nothing at all, not even a hang-up.
    pollfd p{fd, POLLIN, 0};
    // The 10 s apply to each wait, not to the whole line, which may arrive in several pieces.
    while (text.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        char buffer[64];
        const auto n = ::read(fd, buffer, sizeof buffer);
        // Zero means that the writer has closed its end; what was read so far is still returned.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // With no newline in the text, find() gives npos and substr() returns all of it.
    return text.substr(0, text.find('\n'));
}

// Runs ServerChild against real processes and a real listener. The order of the members matters:
// the backend is installed before anything uses the platform and is put back last, and the record
// needs the folder and the listener's port. As the health answer comes from that listener and not
// from the script, a start can succeed with a tool that serves nothing.
class ServerChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the first launch: an orphan goes to the reaper in force when its parent
        // dies, and the census in TearDown would miss one that had gone elsewhere.
        becomeSubreaper();
        server.route("/api/health", CannedListener::http(200, "{}"));
        child->setExitObserver([this](const ProcessPtr& p, int status, bool recorded) {
            exits.push_back({p, status, recorded});
        });
    }
    void TearDown() override {
        // Whatever a test left running goes now, so the census below sees only strays.
        for (auto& e : launched) {
            // Without a grace period, even a script that ignores SIGTERM cannot hold up the
            // teardown.
            if (e && e->running()) ServerChild::stop(e, 0ms);
        }
        // An ended child that nobody has waited for is still listed in /proc, so this also fails
        // on an unreaped process.
        EXPECT_EQ(childrenOfThisProcess(), std::vector<int>{}) << "a child or grandchild was left behind";
    }

    void useTool(const std::string& script) { dir.writeExecutable("tool", script); }

    bool start() {
        bool ok = runToCompletion(child->startChild());
        // Noted even after a failed start, since a child that never answered may still be held and
        // running. After a failed launch there is none to note.
        if (child->child()) launched.push_back(child->child());
        return ok;
    }

    // Runs the loop until `n` exits have been handled; false if that never happens.
    bool handledExits(std::size_t n) {
        // Counts from the start of the test, not from the previous call: a second exit is awaited
        // with 2.
        return RealBackend::runUntil([&] { return exits.size() >= n; }, 10s);
    }

    RealBackend backend;
    TempDir dir;
    CannedListener server;  // stands in for the server's HTTP side where a test needs one
    ScopedRecord scoped{recordIn(dir, server.port())};
    std::shared_ptr<ServerChild> child = ServerChild::create();
    std::vector<Exit> exits;
    std::vector<ProcessPtr> launched;
};

TEST_F(ServerChildTest, AStartStopsTheHeldChildFirstEvenWhenItsLaunchThenFails) {
    useTool(sleeper);
    ASSERT_TRUE(start());
    const auto held = child->child();

    auto e = record();
    // Launching a path that does not exist fails, but by then the held child must already be gone.
    e.cli = dir / "no-such-tool";
    setRecord(e);
    EXPECT_FALSE(start());
    EXPECT_EQ(child->child(), nullptr);
    EXPECT_FALSE(held->running());
    // Ended by SIGTERM, so the grace period was enough and no SIGKILL was needed.
    EXPECT_EQ(held->terminationStatus(), 15);
    ASSERT_TRUE(handledExits(1));
    EXPECT_FALSE(exits[0].recorded);
    EXPECT_TRUE(dir.list("home/crashes").empty());
}

TEST_F(ServerChildTest, ChildExitingWithAnErrorDuringStartUpIsRecordedOnce) {
    // Moves the port away from the fixture's listener, whose 200 would let the start succeed
    // before the script has ended. As a local it goes before the fixture's own record, so the two
    // are undone in reverse order.
    ScopedRecord silentPort([&] {
        auto e = record();
        e.port = CannedListener::freePort();
        return e;
    }());
    // The pause keeps the child alive for the first probes, so that it ends in the middle of the
    // start. The shell waits for this sleep, which therefore leaves no grandchild.
    useTool("#!/bin/sh\necho starting\nsleep 0.3\necho giving up >&2\nexit 3\n");
    EXPECT_FALSE(start());
    ASSERT_TRUE(child->child());
    EXPECT_FALSE(child->child()->running());  // gave up because it ended, not by the clock
    ASSERT_TRUE(handledExits(1));
    EXPECT_TRUE(exits[0].recorded);
    EXPECT_EQ(exits[0].status, 3);

    const auto names = dir.list("home/crashes");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find("-server.json"), std::string::npos);
    const auto record = nlohmann::json::parse(*dir.read("home/crashes/" + names[0]));
    EXPECT_EQ(record.at("exit"), 3);
    EXPECT_EQ(record.at("kind"), "server");
    // Both output streams end up in the one log. Its text "starting\ngiving up\n" splits at the
    // newlines into three pieces, the last of them empty.
    EXPECT_EQ(record.at("log"), nlohmann::json::parse(R"(["starting","giving up",""])"));
}

TEST_F(ServerChildTest, ChildExitingCleanlyDuringStartUpLeavesNoRecord) {
    ScopedRecord silentPort([&] {
        auto e = record();
        e.port = CannedListener::freePort();
        return e;
    }());
    useTool("#!/bin/sh\nexit 0\n");
    // A clean exit is still a failed start, because no health answer came; it just isn't a crash.
    EXPECT_FALSE(start());
    ASSERT_TRUE(handledExits(1));
    EXPECT_FALSE(exits[0].recorded);
    EXPECT_TRUE(dir.list("home/crashes").empty());
}

TEST_F(ServerChildTest, StopChildLetsGoFirstSoEvenADeathBySignalIsNoCrash) {
    useTool(sleeper);
    ASSERT_TRUE(start());
    // Kept here because the child is let go by stopChild(), after which child() is null.
    const auto process = child->child();
    runToCompletion(child->stopChild());
    EXPECT_EQ(child->child(), nullptr);
    EXPECT_FALSE(process->running());
    EXPECT_EQ(process->terminationStatus(), 15);
    ASSERT_TRUE(handledExits(1));
    EXPECT_FALSE(exits[0].recorded);
    EXPECT_TRUE(dir.list("home/crashes").empty());
}

TEST_F(ServerChildTest, ChildIgnoringSigtermIsKilledAfterTheGrace) {
    const auto ready = dir / "ready";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    useTool(termIgnorer(ready));
    child->setStopTimings(300ms, 20ms);
    ASSERT_TRUE(start());
    const auto process = child->child();
    // Without this wait SIGTERM could reach the shell before its trap is set, and the status would
    // be 15 instead of 9.
    ASSERT_EQ(lineFrom(ready), "ignoring");
    runToCompletion(child->stopChild());
    EXPECT_FALSE(process->running());
    EXPECT_EQ(process->terminationStatus(), 9);
    EXPECT_TRUE(dir.list("home/crashes").empty());
}

TEST_F(ServerChildTest, StopChildWithNoneOrAnEndedChildReturnsAtOnce) {
    runToCompletion(child->stopChild());  // none yet
    useTool("#!/bin/sh\nexit 0\n");
    (void)start();
    ASSERT_TRUE(handledExits(1));
    // A child that has ended stays held until stopChild() or the next start lets it go.
    ASSERT_TRUE(child->child());
    runToCompletion(child->stopChild());  // already ended
    EXPECT_EQ(child->child(), nullptr);
}

TEST_F(ServerChildTest, ASecondStartStopsTheFirstBeforeItLaunches) {
    useTool(sleeper);
    ASSERT_TRUE(start());
    const auto first = child->child();
    ASSERT_TRUE(start());
    const auto second = child->child();
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->running());
    EXPECT_TRUE(second->running());

    // The second child is still running, so the one exit to wait for is the first child's.
    ASSERT_TRUE(handledExits(1));
    EXPECT_EQ(exits[0].process, first);
    EXPECT_EQ(exits[0].status, 15);
    EXPECT_FALSE(exits[0].recorded);

    runToCompletion(child->stopChild());
    EXPECT_TRUE(dir.list("home/crashes").empty());
}

TEST_F(ServerChildTest, OutputIsAppendedToTheServerLogAfterEarlierText) {
    dir.write("logs/app-server.log", "earlier run\n");
    useTool("#!/bin/sh\necho \"out $*\"\necho err >&2\nexit 0\n");
    EXPECT_TRUE(start());  // the listener answers at once
    ASSERT_TRUE(handledExits(1));
    EXPECT_EQ(dir.read("logs/app-server.log"),
              "earlier run\nout serve --port " + std::to_string(server.port()) + "\nerr\n");
}

TEST_F(ServerChildTest, LogFolderIsCreatedAndAnUnopenableLogDoesNotStopTheStart) {
    auto e = record();
    e.logDir = dir / "deep/er/logs";
    setRecord(e);
    useTool("#!/bin/sh\necho hello\nexit 0\n");
    EXPECT_TRUE(start());
    ASSERT_TRUE(handledExits(1));
    EXPECT_EQ(dir.read("deep/er/logs/app-server.log"), "hello\n");

    // A plain file at this path means the folder cannot be created and no log can be opened inside
    // it.
    dir.write("blocked", "a file where the log folder should be");
    e.logDir = dir / "blocked";
    setRecord(e);
    useTool("#!/bin/sh\nexit 0\n");
    EXPECT_TRUE(start());
    // Two in all: the exit from the first half of the test is already in the list.
    ASSERT_TRUE(handledExits(2));
}

TEST_F(ServerChildTest, ChildSeesTheShellsEnvironmentWithTheFourEntriesSetAnew) {
    auto e = record();
    // Wrong values for three of the four entries, to show that they are replaced and not merely
    // filled in. The fourth, the machine identifier, is already in the record in upper case.
    e.env["TARNWICK_HOME"] = "/somewhere/else";
    e.env["TARNWICK_DESKTOP"] = "0";
    e.env["TARNWICK_PARENT_PID"] = "1";
    e.env["SOMETHING_ELSE"] = "kept as it is";
    setRecord(e);
    useTool("#!/bin/sh\n/usr/bin/env\nexit 0\n");
    EXPECT_TRUE(start());
    ASSERT_TRUE(handledExits(1));

    std::map<std::string, std::string> seen;
    std::istringstream log(*dir.read("logs/app-server.log"));
    for (std::string line; std::getline(log, line);) {
        // Splits at the first equals sign, so a value may contain more of them.
        auto eq = line.find('=');
        if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::string lowerId = testMachineId;
    // tolower() is undefined for negative values, which a plain char can have.
    for (auto& c : lowerId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(seen["TARNWICK_HOME"], dir / "home");
    EXPECT_EQ(seen["TARNWICK_DESKTOP"], "1");
    EXPECT_EQ(seen["TARNWICK_MACHINE_ID"], lowerId);
    EXPECT_EQ(seen["TARNWICK_PARENT_PID"], std::to_string(::getpid()));
    EXPECT_EQ(seen["SOMETHING_ELSE"], "kept as it is");
    EXPECT_EQ(seen["PATH"], "/usr/bin:/bin");
    EXPECT_EQ(seen["HOME"], dir.path());
}

TEST_F(ServerChildTest, StopOnAnEndedOrMissingProcessReturnsAtOnce) {
    ServerChild::stop(nullptr);
    useTool("#!/bin/sh\nexit 0\n");
    EXPECT_TRUE(start());
    ASSERT_TRUE(handledExits(1));
    ServerChild::stop(child->child());  // ended: the default 20 s grace must not matter
    // Still the script's own exit code, so stopping it afterwards has not changed the outcome.
    EXPECT_EQ(child->child()->terminationStatus(), 0);
}

// ---- On the virtual clock ------------------------------------------------------------------

class ServerChildOnTheClock : public ::testing::Test {
protected:
    void SetUp() override {
        child->setExitObserver([this](const ProcessPtr& p, int status, bool recorded) {
            exits.push_back({p, status, recorded});
        });
    }
    FakeLoop loop;
    ScriptedHttp http;
    FakeProcesses procs;
    TempDir dir;
    // No socket is opened on this port; it just has to match the one in `health`, under which the
    // answers are scripted.
    ScopedRecord scoped{recordIn(dir, 4747)};
    std::shared_ptr<ServerChild> child = ServerChild::create();
    std::vector<Exit> exits;
    const std::string health = "http://127.0.0.1:4747/api/health";
};

TEST_F(ServerChildOnTheClock, LaunchesTheToolToServeOnThePort) {
    http.answer(health, ScriptedHttp::status(200));
    EXPECT_TRUE(runToCompletion(child->startChild()));
    ASSERT_EQ(procs.launches().size(), 1u);
    const auto options = procs.launches()[0];
    EXPECT_EQ(options.executable, dir / "tool");
    EXPECT_EQ(options.arguments, (std::vector<std::string>{"serve", "--port", "4747"}));
    EXPECT_GE(options.outputFd, 0);
    EXPECT_EQ(options.environment.at("TARNWICK_DESKTOP"), "1");
    EXPECT_EQ(child->child(), procs.last());
}

TEST_F(ServerChildOnTheClock, SilentChildIsGivenFifteenSecondsAndKept) {
    // No answer is scripted for the health address, so the probes keep failing until the time is
    // up.
    EXPECT_FALSE(runToCompletion(child->startChild()));
    EXPECT_EQ(loop.elapsed(), 15s);
    EXPECT_TRUE(child->child()->running());
    // From 0 to 14.75 s in steps of 0.25 s makes 60 probes, and the one at 15 s makes 61.
    EXPECT_EQ(http.count(health), 61);  // every 250 ms from 0 to 14.75 s, then the last word
}

TEST_F(ServerChildOnTheClock, ASilentChildIsStoppedBeforeTheNextOneIsLaunched) {
    // Whether an earlier child still ran when each launch happened.
    std::vector<bool> earlierRunning;
    procs.onLaunch = [&](const std::shared_ptr<test::FakeProcess>& p) {
        bool running = false;
        // Leaves out the process being launched, which would otherwise count as an earlier one.
        for (const auto& other : procs.processes()) running = running || (other != p && other->running());
        earlierRunning.push_back(running);
    };
    EXPECT_FALSE(runToCompletion(child->startChild()));
    const auto silent = procs.last();
    ASSERT_TRUE(silent->running());

    http.answer(health, ScriptedHttp::status(200));
    EXPECT_TRUE(runToCompletion(child->startChild()));
    // One entry per launch. Had the new child been launched before the silent one was stopped, the
    // second would be true.
    EXPECT_EQ(earlierRunning, (std::vector<bool>{false, false}));
    EXPECT_EQ(silent->terminateCount(), 1);
    EXPECT_EQ(child->child(), procs.last());
    EXPECT_NE(procs.last(), silent);
}

TEST_F(ServerChildOnTheClock, ExitIsNoticedAtTheNextPollAndRecordedWithTheTimeItIsHandled) {
    procs.onLaunch = [&](const std::shared_ptr<test::FakeProcess>& p) {
        // The copy of `p` keeps the process alive until the timer fires.
        loop.schedule(1000ms, [p] { p->exit(3); });
    };
    EXPECT_FALSE(runToCompletion(child->startChild()));
    // The poll at 4 x 250 ms falls on the moment of the exit, so the start gives up there and not
    // at 15 s.
    EXPECT_EQ(loop.elapsed(), 1000ms);
    // The start can finish before the exit has been handled, so the loop has to run on until the
    // observer is called.
    loop.runUntil([&] { return !exits.empty(); });
    EXPECT_TRUE(exits[0].recorded);
    // The loop's wall clock starts at 2025-03-04T05:06:07Z.
    EXPECT_EQ(dir.list("home/crashes"), std::vector<std::string>{"2025-03-04T05-06-08Z-server.json"});
}

TEST_F(ServerChildOnTheClock, StopSendsTermThenKillsAfterTheGrace) {
    http.answer(health, ScriptedHttp::status(200));
    procs.terminateBehaviour = test::FakeProcess::TerminateBehaviour::Ignore;
    child->setStopTimings(50ms, 5ms);
    ASSERT_TRUE(runToCompletion(child->startChild()));
    auto process = procs.last();
    runToCompletion(child->stopChild());
    // Asked once and killed once: the wait in between does not repeat the signal.
    EXPECT_EQ(process->terminateCount(), 1);
    EXPECT_EQ(process->killCount(), 1);
    EXPECT_EQ(process->terminationStatus(), 9);
    EXPECT_EQ(child->child(), nullptr);
    loop.runUntil([&] { return !exits.empty(); });
    EXPECT_FALSE(exits[0].recorded);
}

TEST_F(ServerChildOnTheClock, ChildThatOutlivesItsOwnerIsForgottenQuietly) {
    http.answer(health, ScriptedHttp::status(200));
    ASSERT_TRUE(runToCompletion(child->startChild()));
    auto process = procs.last();
    child.reset();
    // A status of 1 would count as a crash if the owner were still there to record it.
    process->exit(1);
    // Gives a late exit handler the chance to run, without which the empty folder would prove
    // nothing.
    loop.runFor(10ms);
    EXPECT_TRUE(dir.list("home/crashes").empty());
}

}  // namespace
}  // namespace tarnwick::test
