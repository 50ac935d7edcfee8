// The process launcher with real children: launch failures, statuses, what the child
// inherits, and that nothing is left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/server/real_backend.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using platform::ProcessPtr;
using platform::ProcessOptions;

// Launches real programs through the installed process launcher and checks what comes back: error
// texts, exit and signal statuses, and what the child inherited. Each test builds its options
// here, launches, waits for the process itself, and where the exit callback matters also runs the
// loop, because the callback comes on another thread and hands its news over by posting. The
// fixture makes the test process the reaper of orphans before a test and counts its children
// afterwards, so a test must have waited for what it launched.
ProcessOptions launchOptions(std::string exe, std::vector<std::string> args = {},
                             std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}}, int fd = -1) {
    ProcessOptions s;
    s.executable = std::move(exe);
    s.arguments = std::move(args);
    s.environment = std::move(env);
    s.outputFd = fd;
    return s;
}

class PosixProcessesTest : public ::testing::Test {
protected:
    // Must come before the first launch: a grandchild orphaned earlier would be adopted by another
    // process and escape the census in TearDown.
    void SetUp() override { becomeSubreaper(); }
    void TearDown() override {
        EXPECT_EQ(childrenOfThisProcess(), std::vector<int>{}) << "a child or grandchild was left behind";
    }

    // A failed launch is noted but does not end the test, since a helper that returns a value
    // cannot use ASSERT. The result may therefore be null, and callers that go on to use it assert
    // it first.
    ProcessPtr launch(const ProcessOptions& s, std::function<void(const ProcessPtr&, int)> onExit = {}) {
        std::string error;
        auto p = platform::processes().launch(s, std::move(onExit), &error);
        EXPECT_TRUE(p) << error;
        return p;
    }

    RealBackend backend;
    TempDir dir;
};

TEST_F(PosixProcessesTest, LaunchFailuresAreReportedAtOnceWithTheSystemsText) {
    dir.write("plain", "#!/bin/sh\nexit 0\n");  // not executable
    // The literal is split after \x7f because E is a hex digit and would be read as part of the
    // escape. The length cuts the 18 bytes to 16: the right magic number, then too little for a
    // valid header.
    dir.writeExecutable("garbage", std::string("\x7f" "ELF\x01\x02junkjunkjunk", 16));
    // The kernel refuses a script without a #! line. A shell would run it anyway, and the launcher
    // must not fall back to one.
    dir.writeExecutable("noshebang", "exit 0\n");
    struct Case {
        std::string executable;
        std::string error;
    };
    // The first five texts are the system's for the failed exec; a directory counts as a file that
    // may not be executed. The last is the launcher's own: a bare name is refused, not looked up
    // in PATH.
    const std::vector<Case> cases = {
        {dir / "missing", "No such file or directory"},
        {dir / "plain", "Permission denied"},
        {dir / "garbage", "Exec format error"},
        {dir / "noshebang", "Exec format error"},
        {dir.path(), "Permission denied"},
        {"sh", "not an absolute path: sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        std::string error;
        bool called = false;
        auto p = platform::processes().launch(launchOptions(c.executable), [&](const ProcessPtr&, int) { called = true; },
                                              &error);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(called);
    }
}

TEST_F(PosixProcessesTest, ReportsTheExitCodeOnceOnAThreadOfItsOwn) {
    const auto main = std::this_thread::get_id();
    std::atomic<int> calls{0};
    std::atomic<int> status{-1};
    std::atomic<bool> onMain{false};
    // Needs no atomic, unlike the counters above: it is changed by the posted task and read by the
    // wait, both on the loop's thread.
    int handed = 0;
    ProcessPtr seenProcess;
    std::mutex m;
    auto p = launch(launchOptions("/bin/sh", {"-c", "exit 7"}), [&](const ProcessPtr& self, int s) {
        onMain = std::this_thread::get_id() == main;
        {
            // The shared pointer is written on the callback's thread and read on the test's, so
            // both sides take the lock.
            std::lock_guard lock(m);
            seenProcess = self;
        }
        status = s;
        ++calls;
        // Nothing else wakes the loop that waits below; the count it reads comes from here.
        platform::loop().post([&] { ++handed; });
    });
    ASSERT_TRUE(p);
    EXPECT_GT(p->pid(), 0);
    // Returns when the process has ended, which says nothing about whether the callback has run
    // yet; hence the second wait further down.
    p->waitUntilExit();
    EXPECT_FALSE(p->running());
    EXPECT_EQ(p->terminationStatus(), 7);
    EXPECT_EQ(p->termination(), (platform::Termination{platform::Termination::Kind::Exited, 7}));
    // The post is the callback's last step, so once it has arrived the status, the count and the
    // process pointer have all been stored.
    ASSERT_TRUE(RealBackend::runUntil([&] { return handed > 0; }, 5s));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, 7);
    EXPECT_FALSE(onMain);
    std::lock_guard lock(m);
    EXPECT_EQ(seenProcess.get(), p.get());
}

TEST_F(PosixProcessesTest, SignalledChildReportsTheSignalNumber) {
    struct Case {
        bool kill;
        int status;
    };
    for (auto c : {Case{false, SIGTERM}, Case{true, SIGKILL}}) {
        auto p = launch(launchOptions("/bin/sleep", {"30"}));
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->running());
        c.kill ? p->kill() : p->terminate();
        p->waitUntilExit();
        EXPECT_EQ(p->terminationStatus(), c.status);
        // The same number, told apart from an exit status.
        EXPECT_EQ(p->termination(), (platform::Termination{platform::Termination::Kind::Signalled, c.status}));
        p->terminate();  // after the end: nothing to signal, nothing happens
    }
}

TEST_F(PosixProcessesTest, ChildStartsWithDefaultSignalsWhateverTheParentIgnores) {
    struct sigaction ignore{}, previous{};
    // An ignored signal stays ignored across exec, whereas a handler is reset to the default.
    // Ignoring is thus the setting a child could inherit.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &previous);
    auto p = launch(launchOptions("/bin/sleep", {"30"}));
    ::sigaction(SIGTERM, &previous, nullptr);
    // Checked after the old disposition is back, so that a failed launch does not leave the whole
    // test program ignoring SIGTERM.
    ASSERT_TRUE(p);
    p->terminate();
    // A child that had inherited the ignored signal would sleep out its 30 seconds here and end
    // with status 0.
    p->waitUntilExit();
    EXPECT_EQ(p->terminationStatus(), SIGTERM);
}

TEST_F(PosixProcessesTest, ChildGetsExactlyTheGivenEnvironmentArgumentsAndOutput) {
    // One open file serves both children. They share its offset, so the second child's text
    // follows the first's although the file is not opened for appending.
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    // A name with an equals sign cannot be expressed in an environment, and the entry is expected
    // to be dropped without failing the launch.
    auto p = launch(launchOptions("/usr/bin/env", {}, {{"A", "1"}, {"B", "two words"}, {"BAD=NAME", "x"}}, out));
    ASSERT_TRUE(p);
    p->waitUntilExit();
    // After -c and its script the shell takes the next arguments as $0, $1 and $2. The empty one
    // must survive as an argument of its own, which gives "a b||c".
    auto p2 = launch(launchOptions("/bin/sh", {"-c", "echo \"$0|$1|$2\"; echo to-stderr >&2", "a b", "", "c"}, {}, out));
    ASSERT_TRUE(p2);
    p2->waitUntilExit();
    ::close(out);
    EXPECT_EQ(dir.read("out"), "A=1\nB=two words\na b||c\nto-stderr\n");
}

TEST_F(PosixProcessesTest, DescriptorsBeyondTheStandardThreeDoNotReachTheChild) {
    // A descriptor without close-on-exec, as a careless library might leave one.
    const int original = ::open("/dev/null", O_RDONLY);
    // F_DUPFD takes the lowest free number from 200 up and clears close-on-exec. The high number
    // keeps the child's own descriptors from being mistaken for the leak.
    const int leaky = ::fcntl(original, F_DUPFD, 200);
    ::close(original);
    ASSERT_GE(leaky, 200);
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // $$ is the shell's own pid, so the test looks into the child's descriptor table and not the
    // parent's.
    auto p = launch(launchOptions("/bin/sh",
                         {"-c", "if [ -e /proc/$$/fd/" + std::to_string(leaky) + " ]; then echo leaked; else echo closed; fi"},
                         {}, out));
    ASSERT_TRUE(p);
    p->waitUntilExit();
    ::close(out);
    ::close(leaky);
    EXPECT_EQ(dir.read("out"), "closed\n");
}

TEST_F(PosixProcessesTest, ManyShortChildrenAreAllReaped) {
    std::vector<ProcessPtr> all;
    int exits = 0;
    // The callbacks run on the reapers' threads; posting the count wakes the loop below.
    for (int i = 0; i < 20; ++i) {
        all.push_back(launch(launchOptions("/bin/true"),
                             [&](const ProcessPtr&, int) { platform::loop().post([&] { ++exits; }); }));
    }
    // Works before the loop has run at all, because waiting for a process does not depend on the
    // loop.
    for (auto& p : all) p->waitUntilExit();
    ASSERT_TRUE(RealBackend::runUntil([&] { return exits == 20; }, 10s));
    for (auto& p : all) EXPECT_EQ(p->terminationStatus(), 0);
}

}  // namespace
}  // namespace tarnwick::test
