// The sandbox probe against the real helpers (Debian's bubblewrap and xdg-dbus-proxy) and a
// real session bus of the test's own, and against stand-ins where a helper must fail: what
// it says, and that it leaves no process, socket or folder behind.
#include "platform/gtk/sandbox_probe_linux.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarnwick::platform::gtk {
namespace {

using namespace std::chrono_literals;

// The processes whose parent is this one.
std::vector<int> children() {
    std::vector<int> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* e = ::readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        // A process may end while it is read; then it is nobody's child any more.
        const int fd = ::open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n <= 0) continue;
        const std::string text(buffer, static_cast<std::size_t>(n));
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid()) {
            out.push_back(pid);
        }
    }
    ::closedir(proc);
    return out;
}

// A session bus of the test's own, on a socket in `folder`; gone with the object.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& folder) : address_("unix:path=" + folder + "/bus") {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(ready[1], 1);
            ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address",
                    ("--address=" + address_).c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        // It prints its address once it listens.
        char c = 0;
        while (::read(ready[0], &c, 1) == 1 && c != '\n') {
        }
        ::close(ready[0]);
    }
    ~PrivateBus() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
};

// Whether the real bubblewrap can make its namespaces here at all: in a chroot whose root is no
// mount point, or a container without user namespaces, it cannot, and every probe through it
// fails before the proxy's own steps.
bool bubblewrapRunsHere() {
    const std::string command = std::string(kBubblewrap) +
                                " --die-with-parent --unshare-pid --unshare-uts --ro-bind / / /bin/true >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST(SandboxProbe, RepeatsWebKitsStepsAndSaysWhatFailed) {
    const bool bubblewrapRuns = bubblewrapRunsHere();
    test::TempDir dir;
    dir.writeExecutable("fails", "#!/bin/sh\nexit 3\n");
    dir.writeExecutable("killed", "#!/bin/sh\nkill -9 $$\n");
    // A proxy that starts but never listens.
    dir.writeExecutable("stuck", "#!/bin/sh\nexec sleep 30\n");
    dir.write("runtime/keep", "");
    const std::string runtime = dir / "runtime";
    PrivateBus bus(dir.path());
    // A socket address holds 107 bytes of path; the proxy's socket names take 28 of them.
    const std::string tooLong = "/run/user/" + std::string(70, 'r');

    struct Case {
        const char* name;
        std::string bubblewrap = kBubblewrap;
        std::string proxy = kBusProxy;
        std::string runtimeFolder;
        std::string busAddress;
        std::chrono::milliseconds deadline = kSandboxProbeDeadline;
        std::string failure;  // empty: usable
    };
    const Case cases[] = {
        {"both helpers work", kBubblewrap, kBusProxy, runtime, bus.address()},
        {"no session bus: no proxy", kBubblewrap, dir / "fails", runtime, ""},
        {"no session bus, bubblewrap fails", dir / "fails", kBusProxy, runtime, "", kSandboxProbeDeadline,
         dir / "fails" + " failed with status 3"},
        {"no session bus, bubblewrap is killed", dir / "killed", kBusProxy, runtime, "", kSandboxProbeDeadline,
         dir / "killed" + " ended by signal 9"},
        {"no bubblewrap", dir / "missing", kBusProxy, runtime, bus.address(), kSandboxProbeDeadline,
         dir / "missing" + " cannot be started: No such file or directory"},
        {"bubblewrap fails", dir / "fails", kBusProxy, runtime, bus.address(), kSandboxProbeDeadline,
         "the bus proxy could not be started under " + dir / "fails" + " (" + dir / "fails" + " failed with status 3)"},
        {"no proxy", kBubblewrap, dir / "missing", runtime, bus.address(), kSandboxProbeDeadline,
         std::string("the bus proxy could not be started under ") + kBubblewrap + " (bwrap: execvp " + dir / "missing" +
             ": No such file or directory)"},
        {"a proxy that never listens", kBubblewrap, dir / "stuck", runtime, bus.address(), 1500ms,
         std::string("the bus proxy could not be started under ") + kBubblewrap + " in time"},
        {"a bus that does not answer", kBubblewrap, kBusProxy, runtime, "unix:path=" + dir / "nobus",
         kSandboxProbeDeadline, "the bus did not answer through the proxy"},
        {"too long a runtime path", kBubblewrap, kBusProxy, tooLong, bus.address(), kSandboxProbeDeadline,
         "the folder for its bus sockets has too long a path (" + tooLong + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path check comes before anything is started, so that row needs no bubblewrap.
        if (!bubblewrapRuns && c.bubblewrap == kBubblewrap && c.runtimeFolder != tooLong) {
            std::fprintf(stderr, "bubblewrap cannot run here: \"%s\" is not tried\n", c.name);
            continue;
        }
        SandboxProbeSetup setup;
        setup.bubblewrap = c.bubblewrap;
        setup.busProxy = c.proxy;
        setup.runtimeFolder = c.runtimeFolder;
        setup.busAddress = c.busAddress;
        setup.environment = {{"PATH", "/usr/bin:/bin"}};
        setup.deadline = c.deadline;
        const SandboxProbe probe = probeSandboxHelpers(setup);
        EXPECT_EQ(probe.failure, c.failure);
        EXPECT_EQ(probe.usable, c.failure.empty());
        // Nothing is left: no helper, no info file, no socket, no folder the probe made.
        EXPECT_EQ(children().size(), 1u) << "only the bus may still run";
        EXPECT_EQ(dir.list("runtime"), std::vector<std::string>{"keep"});
    }
}

// Folders the user already has keep what they hold; only what the probe made goes.
TEST(SandboxProbe, LeavesTheFoldersItFoundAsTheyWere) {
    if (!bubblewrapRunsHere()) GTEST_SKIP() << "bubblewrap cannot run here";
    test::TempDir dir;
    dir.write("runtime/webkitgtk/theirs", "");
    dir.write("runtime/.flatpak/theirs", "");
    PrivateBus bus(dir.path());
    SandboxProbeSetup setup;
    setup.runtimeFolder = dir / "runtime";
    setup.busAddress = bus.address();
    setup.environment = {{"PATH", "/usr/bin:/bin"}};
    EXPECT_EQ(probeSandboxHelpers(setup).failure, "");
    EXPECT_EQ(dir.list("runtime/webkitgtk"), std::vector<std::string>{"theirs"});
    EXPECT_EQ(dir.list("runtime/.flatpak"), std::vector<std::string>{"theirs"});

    // A cache folder not made yet (no runtime folder, a fresh home) is made for the probe
    // and removed again.
    setup.runtimeFolder = dir / "home/.cache";
    EXPECT_EQ(probeSandboxHelpers(setup).failure, "");
    EXPECT_EQ(dir.list(""), (std::vector<std::string>{"bus", "runtime"}));
}

}  // namespace
}  // namespace tarnwick::platform::gtk
