#pragma once
// Child processes. The handle is safe to query from any thread, so the blocking stop loop
// can poll it off the main thread while the main thread compares it by identity.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::platform {

// How a process ended. The termination status alone cannot say whether 9 is an exit
// status or SIGKILL; the not-started page needs to know which.
struct Termination {
    enum class Kind {
        Running,    // not ended yet
        Exited,     // `code` is the exit status
        Signalled,  // `code` is the signal number
        Lost,       // something else reaped it; nothing is known
    };
    Kind kind = Kind::Running;
    int code = 0;

    bool operator==(const Termination&) const = default;
};

struct ProcessOptions {
    std::string executable;              // an absolute path; no search of PATH
    std::vector<std::string> arguments;  // without argument 0, which is the executable
    std::map<std::string, std::string> environment;  // the complete environment
    int outputFd = -1;                   // stdout and stderr of the child; -1 inherits ours
};

class Process {
public:
    virtual ~Process() = default;
    virtual bool running() const = 0;
    virtual int pid() const = 0;
    // The exit status, or the signal number when a signal ended it; 0 while running, -1
    // when the status was lost because something else reaped the child.
    virtual int terminationStatus() const = 0;
    // The same end, telling an exit from a signal.
    virtual Termination termination() const = 0;
    virtual void terminate() = 0;  // SIGTERM
    virtual void kill() = 0;       // SIGKILL
    // Blocks until the process has exited and been reaped. Never on the main thread.
    virtual void waitUntilExit() = 0;
};

using ProcessPtr = std::shared_ptr<Process>;

class Processes {
public:
    virtual ~Processes() = default;
    // Starts the child. `onExit` runs once on a background thread after the child has been
    // reaped, with the termination status. On failure returns null and sets `error` to the
    // system's text.
    virtual ProcessPtr launch(const ProcessOptions& options,
                              std::function<void(const ProcessPtr&, int status)> onExit,
                              std::string* error) = 0;
};

// A pipe whose two ends are closed on exec, as a child's outputFd wants; pipe2 is not on
// every system. A process another thread starts between the two calls could inherit the
// ends: the platform's launchers close in the child every descriptor it was not handed, and
// the updater helper starts its children from its one working thread. On failure errno
// says why.
inline bool openPipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
            const int error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            errno = error;
            return false;
        }
    }
    return true;
}

Processes& processes();
Processes* installProcesses(Processes* p);  // hands back the launcher installed before

}  // namespace tarnwick::platform
