#include "platform/gtk/sandbox_probe_linux.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace tarnwick::platform::gtk {

namespace {

// How long one helper may take before it counts as not working. A stuck helper would
// otherwise hold the launch; a working one is done in a few milliseconds.
constexpr long kHelperLimitMs = 5000;

// Runs `argv` with no input and its output discarded; the reason it failed, or empty.
std::string runHelper(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return argv[0] + " cannot be started: " + std::strerror(spawned);

    int status = 0;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return argv[0] + " could not be waited for";
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed > kHelperLimitMs) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return argv[0] + " did not finish";
        }
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return argv[0] + " failed with status " + std::to_string(WEXITSTATUS(status));
    return argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
}

// WebKit proxies the session bus when it can find one: the address in the environment, or
// the bus socket in the runtime folder.
bool sessionBusExists() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat info {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// WebKit puts the proxies' sockets in the user's runtime folder (GLib's: the cache folder
// where XDG_RUNTIME_DIR is unset), under names as long as this one. A path too long for a
// socket address makes the proxy fail, bubblewrap then misses the socket, and WebKit ends
// the program.
std::string proxySocketTooLong(const std::string& runtimeFolder) {
    const std::string path = runtimeFolder + "/webkitgtk/a11y-proxy-XXXXXX";
    if (path.size() < sizeof(sockaddr_un{}.sun_path)) return {};
    return "the folder for its bus sockets has too long a path (" + path.substr(0, path.size() - 28) + ")";
}

}  // namespace

SandboxProbe probeSandboxHelpers(const std::string& bubblewrap, const std::string& busProxy,
                                 const std::string& runtimeFolder) {
    // The namespaces WebKit asks bubblewrap for first; a container or kernel that refuses
    // them fails here just as it would there.
    std::string failure = runHelper({bubblewrap, "--die-with-parent", "--unshare-pid", "--unshare-uts",
                                     "--ro-bind", "/", "/", "/bin/true"});
    if (failure.empty() && sessionBusExists()) {
        failure = runHelper({busProxy, "--version"});
        if (failure.empty()) failure = proxySocketTooLong(runtimeFolder.empty() ? g_get_user_runtime_dir() : runtimeFolder);
    }
    return {.usable = failure.empty(), .failure = failure};
}

}  // namespace tarnwick::platform::gtk
