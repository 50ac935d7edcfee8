// The coroutine runtime: where tasks resume, what they hand back, and how they chain.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/task.h"
#include "tests/support/fake_loop.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::FakeLoop;

Task<int> answer(int v) { co_return v; }

// Adds 1 for each child awaited, so the result equals n and a lost or repeated resumption would
// show in the sum.
Task<int> sumOfAnswers(int n) {
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += co_await answer(1);
    co_return sum;
}

// A unique_ptr can't be copied, so this compiles only if the result is moved the whole way from
// co_return to the caller.
Task<std::unique_ptr<std::string>> moveOnly() { co_return std::make_unique<std::string>("moved"); }

Task<int> sleepThen(int v, std::chrono::milliseconds d) {
    co_await sleepFor(d);
    co_return v;
}

// Only the innermost level sleeps, and each level above it adds 1 to its 7: nested(20) gives 20 +
// 7 = 27 after a single 10ms timer.
Task<int> nested(int depth) {
    if (depth == 0) co_return co_await sleepThen(7, 10ms);
    co_return 1 + co_await nested(depth - 1);
}

TEST(Task, HandsBackValuesOfEveryKind) {
    FakeLoop loop(FakeLoop::BackgroundMode::Inline);
    EXPECT_EQ(runToCompletion(answer(42)), 42);
    EXPECT_EQ(*runToCompletion(moveOnly()), "moved");
    bool ran = false;
    runToCompletion([](bool& r) -> Task<void> {
        r = true;
        co_return;
    }(ran));
    EXPECT_TRUE(ran);
}

TEST(Task, StartsOnlyWhenAwaited) {
    FakeLoop loop(FakeLoop::BackgroundMode::Inline);
    int started = 0;
    auto make = [](int& s) -> Task<int> {
        ++s;
        co_return 1;
    };
    auto t = make(started);
    // Calling the coroutine has only created it; the body, and with it the increment, waits for
    // the first await.
    EXPECT_EQ(started, 0);
    EXPECT_EQ(runToCompletion(std::move(t)), 1);
    EXPECT_EQ(started, 1);
}

TEST(Task, NestedAwaitsThroughTimersComeBackInOrder) {
    FakeLoop loop(FakeLoop::BackgroundMode::Inline);
    EXPECT_EQ(runToCompletion(nested(20)), 27);
    EXPECT_EQ(loop.elapsed(), 10ms);
}

// Every step completes without suspending; symmetric transfer keeps the stack flat, so a
// long chain must not overflow it.
TEST(Task, LongChainOfSynchronousAwaitsDoesNotGrowTheStack) {
    FakeLoop loop(FakeLoop::BackgroundMode::Inline);
    EXPECT_EQ(runToCompletion(sumOfAnswers(200000)), 200000);
}

TEST(Task, AwaitedAgainAfterItFinishedDoesNotRunTwice) {
    FakeLoop loop(FakeLoop::BackgroundMode::Inline);
    int runs = 0;
    auto outer = [](int& r) -> Task<int> {
        auto inner = [](int& r2) -> Task<int> {
            ++r2;
            co_await sleepFor(5ms);
            co_return 5;
        }(r);
        // Awaiting the named task rather than a moved one leaves it owned here, so its stored 5
        // can be read a second time: 5 + 5 = 10, with runs still 1.
        int first = co_await inner;
        int second = co_await inner;  // finished: ready at once
        co_return first + second;
    };
    EXPECT_EQ(runToCompletion(outer(runs)), 10);
    EXPECT_EQ(runs, 1);
}

TEST(Task, SleepResumesFromTheLoopNotInline) {
    FakeLoop loop(FakeLoop::BackgroundMode::Inline);
    std::vector<std::string> events;
    // State comes in as a parameter, not a capture: the closure is a temporary that is gone after
    // this statement, while the coroutine is still asleep. The reference stays good because events
    // outlives the run.
    spawn([](std::vector<std::string>& e) -> Task<void> {
        e.push_back("before");
        co_await sleepFor(0ms);
        e.push_back("after");
    }(events));
    events.push_back("spawned");
    // Even a zero sleep goes through a timer, so "after" can't appear until the loop runs here,
    // behind "spawned".
    loop.runFor(0ms);
    EXPECT_EQ(events, (std::vector<std::string>{"before", "spawned", "after"}));
}

TEST(Task, SpawnedTaskFreesItselfWhenDone) {
    FakeLoop loop(FakeLoop::BackgroundMode::Inline);
    auto witness = std::make_shared<int>(0);
    std::weak_ptr<int> watch = witness;
    // The witness is moved into the coroutine's parameter, leaving no strong reference in the
    // test. It can therefore expire only once the coroutine's frame is destroyed.
    spawn([](std::shared_ptr<int> w) -> Task<void> {
        co_await sleepFor(1ms);
        ++*w;
    }(std::move(witness)));
    EXPECT_FALSE(watch.expired());
    loop.runFor(1ms);
    EXPECT_TRUE(watch.expired());
}

TEST(Task, FromCallbackCompletingSynchronouslyDoesNotSuspend) {
    FakeLoop loop(FakeLoop::BackgroundMode::Inline);
    auto t = []() -> Task<int> {
        // done is called before the starting function has returned, so the value is already there
        // when the await would otherwise suspend.
        int v = co_await fromCallback<int>([](std::function<void(int)> done) { done(11); });
        co_return v;
    };
    // Nothing posted, no timer: the task finishes inside spawn, before the loop runs at all.
    bool finished = false;
    spawn([](Task<int> inner, bool& f) -> Task<void> {
        EXPECT_EQ(co_await std::move(inner), 11);
        f = true;
    }(t(), finished));
    EXPECT_TRUE(finished);
}

TEST(Task, FromCallbackCompletingLaterResumesFromTheLoop) {
    FakeLoop loop(FakeLoop::BackgroundMode::Inline);
    auto t = []() -> Task<std::string> {
        co_return co_await fromCallback<std::string>([](std::function<void(std::string)> done) {
            // The timer's closure keeps its own copy of done, since the starting function returns
            // long before the 30ms are up. The fake clock jumps there without a real wait.
            platform::loop().schedule(30ms, [done] { done("late"); });
        });
    };
    EXPECT_EQ(runToCompletion(t()), "late");
    EXPECT_EQ(loop.elapsed(), 30ms);
}

TEST(Task, OffMainThreadRunsElsewhereAndResumesOnTheLoopThread) {
    FakeLoop loop;  // real background threads
    const auto loopThread = std::this_thread::get_id();
    auto t = [](std::thread::id main) -> Task<bool> {
        auto worker = co_await offMainThread([] { return std::this_thread::get_id(); });
        co_await offMainThread([] {});  // void work too
        // Checked after the last await, so it shows the thread on which the coroutine was resumed,
        // not the one that ran the job.
        co_return worker != main && std::this_thread::get_id() == main;
    };
    EXPECT_TRUE(runToCompletion(t(loopThread)));
    EXPECT_EQ(loop.backgroundJobs(), 2u);
}

}  // namespace
}  // namespace tarnwick
