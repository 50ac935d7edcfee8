#include "platform/gtk/posix_processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnwick::platform::gtk {

namespace {

class PosixProcess : public Process {
public:
    explicit PosixProcess(pid_t pid, std::function<void(const ProcessPtr&, int)> onExit)
        : pid_(pid), onExit_(std::move(onExit)) {}

    bool running() const override { return running_.load(); }
    int pid() const override { return pid_; }

    int terminationStatus() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    Termination termination() const override {
        std::lock_guard lock(mutex_);
        return termination_;
    }

    void terminate() override { signal(SIGTERM); }
    void kill() override { signal(SIGKILL); }

    void waitUntilExit() override {
        std::unique_lock lock(mutex_);
        reapedCondition_.wait(lock, [this] { return reaped_; });
    }

    // The reaper thread's whole life.
    static void reap(std::shared_ptr<PosixProcess> self) {
        // Wait without reaping first: while the child is a zombie its pid cannot be handed
        // to another process, so a signal sent meanwhile can only reach our own child.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(self->pid_), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        int status;
        {
            std::lock_guard lock(self->mutex_);
            int raw = 0;
            pid_t r;
            do {
                r = ::waitpid(self->pid_, &raw, 0);
            } while (r < 0 && errno == EINTR);
            Termination end;
            if (r == self->pid_ && WIFEXITED(raw)) {
                status = WEXITSTATUS(raw);
                end = {Termination::Kind::Exited, status};
            } else if (r == self->pid_ && WIFSIGNALED(raw)) {
                status = WTERMSIG(raw);
                end = {Termination::Kind::Signalled, status};
            } else {
                // Someone else reaped it (SIGCHLD ignored, or a stray wait for any child):
                // the status is lost, and a lost status is not a clean exit.
                status = -1;
                end = {Termination::Kind::Lost, -1};
            }
            self->status_ = status;
            self->termination_ = end;
            self->reaped_ = true;
            self->running_.store(false);
        }
        self->reapedCondition_.notify_all();
        if (self->onExit_) self->onExit_(self, status);
    }

private:
    void signal(int sig) {
        std::lock_guard lock(mutex_);
        if (!reaped_) ::kill(pid_, sig);
    }

    const pid_t pid_;
    const std::function<void(const ProcessPtr&, int)> onExit_;
    std::atomic<bool> running_{true};
    mutable std::mutex mutex_;
    std::condition_variable reapedCondition_;
    bool reaped_ = false;
    int status_ = 0;
    Termination termination_;
};

std::string errorText(int err) { return std::generic_category().message(err); }

// posix_spawn's own objects, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

ProcessPtr PosixProcesses::launch(const ProcessOptions& options,
                                  std::function<void(const ProcessPtr&, int status)> onExit,
                                  std::string* error) {
    auto fail = [error](std::string text) -> ProcessPtr {
        if (error) *error = std::move(text);
        return nullptr;
    };
    if (options.executable.empty() || options.executable.front() != '/') {
        return fail("not an absolute path: " + options.executable);
    }

    std::vector<std::string> envStrings;
    envStrings.reserve(options.environment.size());
    for (const auto& [name, value] : options.environment) {
        // A name holding "=" cannot be written as one entry and would be read back wrongly.
        if (name.empty() || name.find('=') != std::string::npos) continue;
        envStrings.push_back(name + "=" + value);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.executable.c_str()));
    for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    if (options.outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, options.outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, options.outputFd, STDERR_FILENO);
    }
    // Nothing of ours beyond the three standard streams reaches the server: no sockets of
    // the web engine, no pipes of other children.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    // Start from default signal handling and an empty mask, whatever this process (or the
    // thread calling) has set up for itself; ignored signals would otherwise survive exec.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // posix_spawn reports a failed exec (missing, not executable, bad format) as its result,
    // carried back from the child before it returns, so the failure is known right here.
    pid_t pid = 0;
    int rc = posix_spawn(&pid, options.executable.c_str(), &setup.actions, &setup.attributes,
                         argv.data(), envp.data());
    if (rc != 0) return fail(errorText(rc));

    auto process = std::make_shared<PosixProcess>(pid, std::move(onExit));
    try {
        std::thread(&PosixProcess::reap, process).detach();
    } catch (const std::system_error& e) {
        // Without a reaper nobody would ever collect it; take it down rather than leave it.
        ::kill(pid, SIGKILL);
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return fail(std::string("cannot watch the process: ") + e.what());
    }
    return process;
}

}  // namespace tarnwick::platform::gtk
