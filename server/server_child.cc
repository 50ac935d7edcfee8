#include "server/server_child.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "launcher/environment.h"
#include "launcher/machine_id.h"
#include "launcher/private_files.h"
#include "platform/loop.h"
#include "server/contract.h"
#include "server/crash_records.h"
#include "server/probes.h"

namespace tarnwick {

namespace {
constexpr double startBudgetSeconds = 15;
}

std::shared_ptr<ServerChild> ServerChild::create() { return std::make_shared<ServerChild>(Key{}); }

std::map<std::string, std::string> ServerChild::childEnvironment() {
    auto env = record().env;
    env.insert_or_assign(std::string(contract::homeVariable), record().home);
    env.insert_or_assign(std::string(contract::desktopVariable), std::string("1"));
    env.insert_or_assign(std::string(contract::machineIdVariable), machineId());
    env.insert_or_assign(std::string(contract::parentPidVariable), std::to_string(::getpid()));
    return env;
}

Task<bool> ServerChild::startChild() {
    // Whoever awaits this may drop the last owner meanwhile; the frame keeps one.
    auto self = shared_from_this();
    if (refused_) co_return false;
    // Never two servers: whoever starts one, the child held now goes first, stopped the
    // way every child is (a silent one keeps its port and would otherwise run on unseen).
    if (child_) co_await stopChild();
    // Quit may have come while the old child was being stopped.
    if (refused_) co_return false;

    // The log quotes what the server prints, which is the user's alone to read.
    makePrivateFolder(record().logDir, ExistingFolder::MakePrivate);
    // Created when missing, always written at its end, so earlier runs' output stays; a
    // link or a pipe planted in its place is never written through. Without it the child
    // simply writes where the shell does.
    const int log = openPrivateAppend(serverLog());
    // Where this start's output will begin, so a failure shows none of the earlier runs.
    lastStart_ = {};
    struct stat info {};
    if ((log >= 0 && ::fstat(log, &info) == 0) || (log < 0 && ::lstat(serverLog().c_str(), &info) == 0)) {
        lastStart_.logOffset = static_cast<std::uintmax_t>(info.st_size);
    }

    platform::ProcessOptions options;
    options.executable = record().cli;
    options.arguments = {"serve", "--port", std::to_string(record().port)};
    options.environment = childEnvironment();
    options.outputFd = log;

    std::weak_ptr<ServerChild> weak = self;
    auto onExit = [weak](const platform::ProcessPtr& process, int status) {
        // The status was read on the reaper's thread; the decision needs `child_`, which
        // only the main thread touches.
        platform::loop().post([weak, process, status] {
            if (auto owner = weak.lock()) owner->childEnded(process, status);
        });
    };
    std::string error;
    auto process = platform::processes().launch(options, std::move(onExit), &error);
    if (log >= 0) ::close(log);
    if (!process) {
        lastStart_.launchError = error;
        co_return false;
    }

    child_ = process;
    // Named, not written inside the co_await: GCC 12 destroys a capturing lambda made in a
    // co_await expression twice.
    std::function<bool()> ended = [process] { return !process->running(); };
    const bool answered = co_await waitUntil(true, startBudgetSeconds, std::move(ended));
    // A newer start may have replaced this report meanwhile; only this start's own counts.
    if (!answered && child_ == process) lastStart_.ended = process->termination();
    co_return answered;
}

void ServerChild::childEnded(const platform::ProcessPtr& process, int status) {
    // A child let go by stopChild, or replaced by a newer one, is none of our business.
    const bool recorded = child_ && child_.get() == process.get() && status != 0;
    if (recorded) recordCrash("server", platform::loop().wallNow(), status);
    if (exitObserver_) exitObserver_(process, status, recorded);
}

Task<void> ServerChild::stopChild() {
    auto self = shared_from_this();
    // Emptied first, so the exit this causes is not taken for a crash.
    auto process = std::exchange(child_, nullptr);
    if (!process || !process->running()) co_return;
    // Still ours until it has ended: a quit meanwhile must wait for it as for a held child.
    stopping_ = process;
    auto stopping = [process, grace = grace_, poll = poll_] { stop(process, grace, poll); };
    co_await offMainThread(std::move(stopping));
    if (stopping_ == process) stopping_ = nullptr;
}

platform::ProcessPtr ServerChild::running() const {
    if (child_ && child_->running()) return child_;
    if (stopping_ && stopping_->running()) return stopping_;
    return nullptr;
}

void ServerChild::stop(const platform::ProcessPtr& process, std::chrono::milliseconds grace,
                       std::chrono::milliseconds poll) {
    if (!process || !process->running()) return;
    process->terminate();
    if (poll.count() <= 0) poll = std::chrono::milliseconds(1);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (process->running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(poll);
    }
    if (process->running()) {
        process->kill();
        process->waitUntilExit();
    }
}

void ServerChild::setStopTimings(std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
    grace_ = grace;
    poll_ = poll;
}

}  // namespace tarnwick
