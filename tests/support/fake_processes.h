#pragma once
// A process launcher that starts nothing: every launch yields a FakeProcess that the test
// ends when it likes, for tests of code that starts, watches and stops the server child.
//
//   tarnwick::test::FakeProcesses procs;    // installs itself as platform::processes()
//   procs.onLaunch = [&](const std::shared_ptr<FakeProcess>& p) {
//       loop.schedule(std::chrono::seconds(1), [p] { p->exit(3); });
//   };
//   procs.failNextLaunch("No such file or directory");
//   procs.launches()[0].environment.at("TARNWICK_DESKTOP");   // what was asked for
//   procs.last()->terminateCount();                           // SIGTERMs it received
//
// exit(status) marks the process as ended, wakes waitUntilExit() and hands onExit to
// loop().runInBackground(), as a reaper thread would; endBySignal(n) does the same for a
// process a signal ended (termination() then says Signalled, terminationStatus() is n).
// terminate() acts as the process's TerminateBehaviour says (by default it exits with
// status 0, as a server that handles SIGTERM does); kill() always ends it by signal 9. Pids are made up (from 900000 on) and
// never signal a real process. The destructor puts back the launcher installed before.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tarnwick::test {

class FakeProcess : public platform::Process, public std::enable_shared_from_this<FakeProcess> {
public:
    enum class TerminateBehaviour {
        ExitZero,    // handles SIGTERM and exits with status 0
        ExitSignal,  // dies of SIGTERM: status 15
        Ignore,      // keeps running until killed
    };

    FakeProcess(int pid, platform::ProcessOptions options,
                std::function<void(const platform::ProcessPtr&, int)> onExit,
                TerminateBehaviour behaviour);

    bool running() const override;
    int pid() const override { return pid_; }
    int terminationStatus() const override;
    platform::Termination termination() const override;
    void terminate() override;
    void kill() override;
    void waitUntilExit() override;

    // Ends the process with `status`; a second call does nothing.
    void exit(int status);
    // Ends the process as signal `signal` would; a second call does nothing.
    void endBySignal(int signal);

    void setTerminateBehaviour(TerminateBehaviour b);
    const platform::ProcessOptions& options() const { return spec_; }
    int terminateCount() const { return terminates_; }
    int killCount() const { return kills_; }

private:
    void end(platform::Termination how);

    const int pid_;
    const platform::ProcessOptions spec_;
    std::function<void(const platform::ProcessPtr&, int)> onExit_;

    mutable std::mutex mutex_;
    std::condition_variable exited_;
    bool running_ = true;
    int status_ = 0;
    platform::Termination termination_;
    TerminateBehaviour behaviour_;
    std::atomic<int> terminates_{0};
    std::atomic<int> kills_{0};
};

class FakeProcesses : public platform::Processes {
public:
    FakeProcesses();
    ~FakeProcesses() override;
    FakeProcesses(const FakeProcesses&) = delete;
    FakeProcesses& operator=(const FakeProcesses&) = delete;

    platform::ProcessPtr launch(const platform::ProcessOptions& options,
                                std::function<void(const platform::ProcessPtr&, int status)> onExit,
                                std::string* error) override;

    // The next launch fails with `error` (the system's text) and records nothing else.
    void failNextLaunch(std::string error);

    // Called on the launching thread right after each successful launch.
    std::function<void(const std::shared_ptr<FakeProcess>&)> onLaunch;
    // How processes launched from now on answer SIGTERM.
    FakeProcess::TerminateBehaviour terminateBehaviour = FakeProcess::TerminateBehaviour::ExitZero;

    std::vector<platform::ProcessOptions> launches() const;        // successful ones, in order
    std::vector<std::shared_ptr<FakeProcess>> processes() const;
    std::shared_ptr<FakeProcess> last() const;                   // null before the first
    int attempts() const;                                        // failed ones included

private:
    platform::Processes* previous_ = nullptr;
    mutable std::mutex mutex_;
    std::optional<std::string> failNext_;
    std::vector<std::shared_ptr<FakeProcess>> processes_;
    int attempts_ = 0;
    int nextPid_ = 900000;
};

}  // namespace tarnwick::test
