/*
 * Runs posted functions, timers and background jobs on a fake clock that jumps to the next timer
 * instead of waiting for it. runUntil and runFor drive everything from the calling thread by
 * repeating runOne. The mutex guards the queues, the clock and the job counts, which background
 * threads also reach. The object is the platform's installed loop from construction to
 * destruction, so it must exist before code that asks for the loop.
 */
#include "tests/support/fake_loop.h"

#include <cstdio>
#include <cstdlib>

namespace tarnwick::test {

using platform::Clock;

namespace {
// 2025-03-04T05:06:07Z: a fixed wall time, so records named after it are predictable.
constexpr std::chrono::seconds kDefaultWallStart{1741064767};
}  // namespace

FakeLoop::FakeLoop(BackgroundMode mode)
    : mode_(mode),
      // A start well away from the epoch, so code that subtracts durations stays positive.
      start_(Clock::time_point{} + std::chrono::hours(1000)),
      now_(start_),
      wallStart_(std::chrono::system_clock::time_point{kDefaultWallStart}) {
    previous_ = platform::installLoop(this);
}

FakeLoop::~FakeLoop() {
    // A job still running may start another (a process's exit hands its callback to a
    // job of its own), so the list is taken one thread at a time under the lock.
    for (;;) {
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            if (threads_.empty()) break;
            t = std::move(threads_.back());
            threads_.pop_back();
        }
        // Joined without the lock: a finishing job takes the mutex to lower jobsRunning_, so
        // holding it here would deadlock.
        if (t.joinable()) t.join();
    }
    // Comes after the joins, so jobs still finishing find this loop installed.
    platform::installLoop(previous_);
}

void FakeLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    wake_.notify_all();
}

platform::TimerId FakeLoop::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    // Ids grow, and the timer key is due time then id, so timers due at the same moment fire in
    // the order they were scheduled.
    auto id = nextId_++;
    auto due = now_ + std::max(delay, std::chrono::milliseconds(0));
    timers_.emplace(TimerKey{due, id}, std::move(fn));
    dueOf_.emplace(id, due);
    return id;
}

void FakeLoop::cancel(platform::TimerId id) {
    std::lock_guard lock(mutex_);
    // The timer map is keyed by due time, so dueOf_ supplies the other half of the key. A timer
    // that has fired or been cancelled is no longer there, and cancelling it does nothing.
    auto it = dueOf_.find(id);
    if (it == dueOf_.end()) return;
    timers_.erase(TimerKey{it->second, id});
    dueOf_.erase(it);
}

void FakeLoop::runInBackground(std::function<void()> fn) {
    if (mode_ == BackgroundMode::Held) {
        std::lock_guard lock(mutex_);
        ++jobsStarted_;
        held_.push_back(std::move(fn));
        return;
    }
    if (mode_ == BackgroundMode::Inline) {
        {
            std::lock_guard lock(mutex_);
            ++jobsStarted_;
        }
        // Posted rather than called here, so the job can't run before runInBackground has returned
        // to its caller.
        post(std::move(fn));
        return;
    }
    // Held while the thread is created, so runOne sees the raised count and the thread together.
    std::lock_guard lock(mutex_);
    ++jobsRunning_;
    ++jobsStarted_;
    threads_.emplace_back([this, fn = std::move(fn)] {
        // The count drops only after the job returns, so anything it posted is queued before
        // runOne could think nothing is left.
        fn();
        {
            std::lock_guard inner(mutex_);
            --jobsRunning_;
        }
        wake_.notify_all();
    });
}

std::size_t FakeLoop::heldJobs() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void FakeLoop::releaseHeld(std::size_t index) {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (index >= held_.size()) return;
        job = std::move(held_[index]);
        // Later jobs move down by one: after releasing index 0, the former index 1 is the new 0.
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    post(std::move(job));
}

Clock::time_point FakeLoop::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::chrono::system_clock::time_point FakeLoop::wallNow() const {
    std::lock_guard lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

void FakeLoop::setWallStart(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    // Takes off the time already elapsed so that wallNow() gives t at this moment: 10 s into the
    // run, wallStart_ becomes t minus 10 s.
    wallStart_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

Clock::duration FakeLoop::elapsed() const {
    std::lock_guard lock(mutex_);
    return now_ - start_;
}

std::size_t FakeLoop::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::size_t FakeLoop::backgroundJobs() const {
    std::lock_guard lock(mutex_);
    return jobsStarted_;
}

// Picks one job in a fixed order: posted work, then timers already due, then a wait for running
// threads, and only then a jump of the clock. A timer past the limit stays queued.
FakeLoop::Next FakeLoop::runOne(Clock::time_point limit) {
    std::function<void()> job;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!posted_.empty()) {
                job = std::move(posted_.front());
                posted_.pop_front();
                break;
            }
            if (!timers_.empty() && timers_.begin()->first.first <= now_) {
                auto node = timers_.extract(timers_.begin());
                dueOf_.erase(node.key().second);
                job = std::move(node.mapped());
                break;
            }
            // Time stands still while a real thread works, so a fake timeout can't overtake a job
            // that is merely slow. The wait ends when something is posted or a job finishes.
            if (jobsRunning_ > 0) {
                wake_.wait(lock);
                continue;
            }
            if (!timers_.empty() && timers_.begin()->first.first <= limit) {
                // Only moves the clock; the next pass finds the timer due and takes it.
                now_ = timers_.begin()->first.first;
                continue;
            }
            return timers_.empty() && limit == Clock::time_point::max() ? Next::Stalled : Next::Idle;
        }
    }
    // Called without the lock, since the job may itself post, schedule or cancel.
    job();
    return Next::Ran;
}

void FakeLoop::runUntil(const std::function<bool()>& done) {
    // Tested before each job, so the run stops as soon as the condition holds and later work stays
    // queued.
    while (!done()) {
        if (runOne(Clock::time_point::max()) == Next::Stalled) {
            std::fputs("FakeLoop: nothing is left to run, but the awaited condition is still false\n",
                       stderr);
            std::abort();
        }
    }
}

void FakeLoop::runFor(Clock::duration d) {
    Clock::time_point limit;
    {
        std::lock_guard lock(mutex_);
        limit = now_ + d;
    }
    while (runOne(limit) == Next::Ran) {
    }
    std::lock_guard lock(mutex_);
    // With one timer at 10ms, runFor(30ms) fires it at 10 and still ends at 30.
    if (now_ < limit) now_ = limit;
}

}  // namespace tarnwick::test
