/*
 * Simulates child processes purely as state in memory. launch() makes a FakeProcess, and however
 * it is ended, the call goes through end(), which clears the running flag once, wakes waiters and
 * passes onExit to the loop. The launcher's mutex guards its list and counters, each process's own
 * mutex guards how it ended, and neither is held while a callback is handed on or called. A loop
 * must be installed by the time a process with an onExit ends.
 */
#include "tests/support/fake_processes.h"

#include "platform/loop.h"

namespace tarnwick::test {

FakeProcess::FakeProcess(int pid, platform::ProcessOptions options,
                         std::function<void(const platform::ProcessPtr&, int)> onExit,
                         TerminateBehaviour behaviour)
    : pid_(pid), spec_(std::move(options)), onExit_(std::move(onExit)), behaviour_(behaviour) {}

bool FakeProcess::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int FakeProcess::terminationStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

platform::Termination FakeProcess::termination() const {
    std::lock_guard lock(mutex_);
    return termination_;
}

void FakeProcess::terminate() {
    ++terminates_;
    TerminateBehaviour b;
    {
        // The lock covers just the copy: exit() and endBySignal() lock the same non-recursive
        // mutex in end(), so holding it across the switch would deadlock.
        std::lock_guard lock(mutex_);
        b = behaviour_;
    }
    switch (b) {
        case TerminateBehaviour::ExitZero: exit(0); break;
        case TerminateBehaviour::ExitSignal: endBySignal(15); break;
        case TerminateBehaviour::Ignore: break;
    }
}

void FakeProcess::kill() {
    ++kills_;
    endBySignal(9);
}

void FakeProcess::waitUntilExit() {
    std::unique_lock lock(mutex_);
    exited_.wait(lock, [this] { return !running_; });
}

void FakeProcess::exit(int status) { end({platform::Termination::Kind::Exited, status}); }

void FakeProcess::endBySignal(int signal) { end({platform::Termination::Kind::Signalled, signal}); }

void FakeProcess::end(platform::Termination how) {
    const int status = how.code;
    {
        std::lock_guard lock(mutex_);
        // The first ending wins: after terminate() has exited with 0, kill() still raises
        // killCount() to 1, but the status stays 0 and onExit is not handed over twice.
        if (!running_) return;
        running_ = false;
        status_ = status;
        termination_ = how;
    }
    exited_.notify_all();
    if (onExit_) {
        // The captured self keeps the process alive until the job has run. shared_from_this()
        // needs an object owned by a shared_ptr, as launch() makes it.
        platform::loop().runInBackground(
            [self = shared_from_this(), onExit = onExit_, status] { onExit(self, status); });
    }
}

void FakeProcess::setTerminateBehaviour(TerminateBehaviour b) {
    std::lock_guard lock(mutex_);
    behaviour_ = b;
}

FakeProcesses::FakeProcesses() { previous_ = platform::installProcesses(this); }

FakeProcesses::~FakeProcesses() { platform::installProcesses(previous_); }

platform::ProcessPtr FakeProcesses::launch(
    const platform::ProcessOptions& options,
    std::function<void(const platform::ProcessPtr&, int status)> onExit, std::string* error) {
    std::shared_ptr<FakeProcess> p;
    {
        std::lock_guard lock(mutex_);
        ++attempts_;
        // A planned failure is used up by one launch; it counts as an attempt but takes no pid and
        // does not call onLaunch.
        if (failNext_) {
            if (error) *error = *failNext_;
            failNext_.reset();
            return nullptr;
        }
        p = std::make_shared<FakeProcess>(nextPid_++, options, std::move(onExit), terminateBehaviour);
        processes_.push_back(p);
    }
    // Called after the lock is released, so the hook can use last() or launches(), which lock the
    // same mutex.
    if (onLaunch) onLaunch(p);
    return p;
}

void FakeProcesses::failNextLaunch(std::string error) {
    std::lock_guard lock(mutex_);
    failNext_ = std::move(error);
}

std::vector<platform::ProcessOptions> FakeProcesses::launches() const {
    std::lock_guard lock(mutex_);
    std::vector<platform::ProcessOptions> out;
    for (const auto& p : processes_) out.push_back(p->options());
    return out;
}

std::vector<std::shared_ptr<FakeProcess>> FakeProcesses::processes() const {
    std::lock_guard lock(mutex_);
    return processes_;
}

std::shared_ptr<FakeProcess> FakeProcesses::last() const {
    std::lock_guard lock(mutex_);
    return processes_.empty() ? nullptr : processes_.back();
}

int FakeProcesses::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

}  // namespace tarnwick::test
