#pragma once
// A main loop on a virtual clock, so that tests of timed sequences take no real time and
// see the same order of events on every run.
//
//   tarnwick::test::FakeLoop loop;          // installs itself as platform::loop()
//   bool ok = tarnwick::runToCompletion(someTask());
//   EXPECT_EQ(loop.elapsed(), std::chrono::seconds(15));
//
// runUntil() runs posted work first, then timers that are due, one at a time, checking the
// condition after each. When nothing is ready and no background job is running, it moves
// the clock straight to the next timer. Time stands still while a background job runs, so
// work a job posts back is seen before any later timer.
//
// Background jobs run on real threads by default (joined when the loop is destroyed); with
// BackgroundMode::Inline they run as posted work on the loop thread instead, which makes a
// test fully deterministic as long as no job blocks. With BackgroundMode::Held they wait
// until the test releases them, one at a time and in any order (releaseHeld), so a test can
// finish background work out of the order it was started in.
//
// If the condition is still false when nothing is ready, no job is running and no timer is
// left, nothing could ever change it: runUntil prints what it waited for and aborts, so a
// broken test fails loudly instead of hanging.
//
// runFor(d) runs everything due within the next `d` of virtual time and then leaves the
// clock at exactly now + d. wallNow() starts at setWallStart() (2025-03-04T05:06:07Z unless
// set) and moves with the virtual clock.
//
// The destructor puts back the loop that was installed before.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/loop.h"

namespace tarnwick::test {

class FakeLoop : public platform::Loop {
public:
    enum class BackgroundMode { Thread, Inline, Held };

    explicit FakeLoop(BackgroundMode mode = BackgroundMode::Thread);
    ~FakeLoop() override;
    FakeLoop(const FakeLoop&) = delete;
    FakeLoop& operator=(const FakeLoop&) = delete;

    void post(std::function<void()> fn) override;
    platform::TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void cancel(platform::TimerId id) override;
    void runInBackground(std::function<void()> fn) override;
    platform::Clock::time_point now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    void runUntil(const std::function<bool()>& done) override;

    // Runs everything due within `d` of virtual time, then sets the clock to now + d.
    void runFor(platform::Clock::duration d);

    // Virtual time since construction.
    platform::Clock::duration elapsed() const;
    void setWallStart(std::chrono::system_clock::time_point t);

    std::size_t pendingTimers() const;
    // BackgroundMode::Held: how many jobs wait, and running the one at `index` (in the order
    // they were started) as posted work.
    std::size_t heldJobs() const;
    void releaseHeld(std::size_t index);
    std::size_t backgroundJobs() const;  // how many were started so far

private:
    using TimerKey = std::pair<platform::Clock::time_point, platform::TimerId>;

    enum class Next { Ran, Idle, Stalled };
    // Runs one piece of work that is ready by `limit`; waits for running jobs first.
    Next runOne(platform::Clock::time_point limit);

    BackgroundMode mode_;
    platform::Loop* previous_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::function<void()>> held_;
    std::map<TimerKey, std::function<void()>> timers_;
    std::map<platform::TimerId, platform::Clock::time_point> dueOf_;
    platform::TimerId nextId_ = 1;
    platform::Clock::time_point start_;
    platform::Clock::time_point now_;
    std::chrono::system_clock::time_point wallStart_;
    int jobsRunning_ = 0;
    std::size_t jobsStarted_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace tarnwick::test
