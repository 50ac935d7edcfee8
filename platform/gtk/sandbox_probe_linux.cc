#include "platform/gtk/sandbox_probe_linux.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

extern char** environ;

namespace tarnwick::platform::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// The descriptors the proxy's bubblewrap gets, at fixed numbers: its info file and the
// pipe the proxy says it is ready on (and whose closing ends it).
constexpr int kInfoFd = 3;
constexpr int kReadyFd = 4;

// Rounded up, so a wait that times out has reached the deadline.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A descriptor moved to 5 or above, close-on-exec, so the fixed numbers the helper gets are
// never one of ours.
int high(int fd) {
    if (fd < 0) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
    ::close(fd);
    return moved;
}

struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = high(fds[0]);
        write = high(fds[1]);
        return read >= 0 && write >= 0;
    }
    void close() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
        read = write = -1;
    }
};

// The helpers in a process group of their own, so a deadline ends all of them at once.
struct Helper {
    pid_t pid = -1;
    std::optional<int> status;

    // Kills the whole group (a no-op once it has ended) and reaps the helper.
    void end() {
        if (pid <= 0 || status) return;
        ::kill(-pid, SIGKILL);
        int s = 0;
        while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
        status = s;
    }
    bool ended() {
        if (status) return true;
        int s = 0;
        if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
        return status.has_value();
    }
    ~Helper() { end(); }
};

std::string describeStatus(const std::string& program, int status) {
    if (WIFEXITED(status)) return program + " failed with status " + std::to_string(WEXITSTATUS(status));
    return program + " ended by signal " + std::to_string(WTERMSIG(status));
}

// Starts `argv` with no input, its output discarded, its errors into `errors` (when given)
// and the descriptors in `fds` at the numbers given; the reason when it cannot start.
std::string spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int errors,
                  const std::vector<std::pair<int, int>>& fds, Helper& helper) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errors >= 0) {
        posix_spawn_file_actions_adddup2(&actions, errors, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // dup2 clears close-on-exec on the copy: only these reach the helper.
    for (const auto& [from, to] : fds) posix_spawn_file_actions_adddup2(&actions, from, to);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return argv[0] + " cannot be started: " + std::strerror(spawned);
    helper.pid = pid;
    return {};
}

// Runs `argv` to its end within the deadline; the reason it failed, or empty.
std::string runHelper(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      Clock::time_point deadline) {
    Helper helper;
    if (auto failed = spawn(argv, environment, -1, {}, helper); !failed.empty()) return failed;
    while (!helper.ended()) {
        if (Clock::now() >= deadline) {
            helper.end();
            return argv[0] + " did not finish";
        }
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(*helper.status) && WEXITSTATUS(*helper.status) == 0) return {};
    return describeStatus(argv[0], *helper.status);
}

// WebKit puts the proxies' sockets in the runtime folder under names as long as this one. A
// path too long for a socket address makes the proxy fail, and WebKit ends the program.
std::string proxySocketTooLong(const std::string& runtimeFolder) {
    const std::string path = runtimeFolder + "/webkitgtk/a11y-proxy-XXXXXX";
    if (path.size() < sizeof(sockaddr_un{}.sun_path)) return {};
    return "the folder for its bus sockets has too long a path (" + path.substr(0, path.size() - 28) + ")";
}

// A folder and any parents of it made for the probe (and removed after it, innermost
// first); what was there already stays.
struct Folder {
    std::string path;
    std::vector<std::string> made;
    bool make(const std::string& p, std::string& failure) {
        path = p;
        std::vector<std::string> missing;
        for (std::string at = p; !at.empty() && at != "/"; at = at.substr(0, at.rfind('/'))) {
            struct stat info {};
            if (::stat(at.c_str(), &info) == 0) {
                if (S_ISDIR(info.st_mode)) break;
                failure = "cannot make " + p + ": " + at + " is not a folder";
                return false;
            }
            missing.push_back(at);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
                failure = "cannot make " + *it + ": " + std::strerror(errno);
                return false;
            }
            made.push_back(*it);
        }
        return true;
    }
    void adopt(const std::string& p) {
        path = p;
        made.push_back(p);
    }
    ~Folder() {
        for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    }
};

bool writeAll(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        pollfd p{fd, POLLOUT, 0};
        const int polled = ::poll(&p, 1, remainingMs(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `done` says the bytes are enough; false at the deadline or the end.
template <typename Done>
bool readUntil(int fd, std::string& into, Clock::time_point deadline, Done done) {
    while (!done(into)) {
        pollfd p{fd, POLLIN, 0};
        const int polled = ::poll(&p, 1, remainingMs(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Authenticates on the proxy's socket as a bus client does and says Hello; the bus must
// answer with a name. The reason when it does not.
std::string sayHello(const std::string& socketPath, Clock::time_point deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::string("cannot make a socket: ") + std::strerror(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        return "cannot connect to the proxy's socket: " + std::string(std::strerror(errno));
    }

    std::string uid;
    for (const char c : std::to_string(::geteuid())) {
        static constexpr char hex[] = "0123456789abcdef";
        uid += hex[(c >> 4) & 0xF];
        uid += hex[c & 0xF];
    }
    const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + uid + "\r\n";
    std::string line;
    if (!writeAll(fd, auth.data(), auth.size(), deadline) ||
        !readUntil(fd, line, deadline, [](const std::string& s) { return s.find("\r\n") != std::string::npos; })) {
        return "the bus did not answer through the proxy";
    }
    if (line.rfind("OK ", 0) != 0) return "the bus refused the login through the proxy";

    g_autoptr(GDBusMessage) hello = g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                   "org.freedesktop.DBus", "Hello");
    g_dbus_message_set_serial(hello, 1);
    gsize size = 0;
    g_autofree guchar* blob = g_dbus_message_to_blob(hello, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    if (!blob) return "cannot write a Hello";
    const std::string begin = "BEGIN\r\n";
    if (!writeAll(fd, begin.data(), begin.size(), deadline) ||
        !writeAll(fd, reinterpret_cast<const char*>(blob), size, deadline)) {
        return "the proxy did not take the Hello";
    }
    std::string reply;
    gssize needed = -1;
    const bool whole = readUntil(fd, reply, deadline, [&needed](const std::string& s) {
        if (s.size() < 16) return false;
        if (needed < 0) {
            needed = g_dbus_message_bytes_needed(reinterpret_cast<guchar*>(const_cast<char*>(s.data())), 16, nullptr);
            if (needed < 0) return true;
        }
        return s.size() >= static_cast<std::size_t>(needed);
    });
    if (!whole || needed < 0) return "the bus did not answer the Hello through the proxy";
    g_autoptr(GDBusMessage) answer = g_dbus_message_new_from_blob(
        reinterpret_cast<guchar*>(reply.data()), static_cast<gsize>(needed), G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    if (!answer) return "the bus's answer to the Hello cannot be read";
    if (g_dbus_message_get_message_type(answer) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) return {};
    const char* error = g_dbus_message_get_error_name(answer);
    return std::string("the bus refused the Hello: ") + (error ? error : "no reason given");
}

std::string lastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

// The proxy as WebKit starts it: under bubblewrap, which writes its info file into
// <runtime>/.flatpak, with its socket in <runtime>/webkitgtk. The reason it fails, or empty.
std::string tryBusProxy(const SandboxProbeSetup& s, const std::vector<std::string>& environment,
                        Clock::time_point deadline) {
    std::string failure;
    Folder flatpak, info, sockets;
    if (!flatpak.make(s.runtimeFolder + "/.flatpak", failure)) return failure;
    std::string infoTemplate = s.runtimeFolder + "/.flatpak/tarnwick-probe-XXXXXX";
    if (!::mkdtemp(infoTemplate.data())) return "cannot make a folder in " + flatpak.path + ": " + std::strerror(errno);
    info.adopt(infoTemplate);
    const std::string infoFile = info.path + "/bwrapinfo.json";
    const int infoFd = high(::open(infoFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct Removal {
        std::string path;
        int fd;
        ~Removal() {
            if (fd >= 0) ::close(fd);
            ::unlink(path.c_str());
        }
    } infoRemoval{infoFile, infoFd};
    if (infoFd < 0) return "cannot make " + infoFile + ": " + std::strerror(errno);

    if (!sockets.make(s.runtimeFolder + "/webkitgtk", failure)) return failure;
    // A fresh name the proxy binds; it is removed again whatever happens.
    std::string socketPath = sockets.path + "/probe-proxy-XXXXXX";
    const int reserved = ::mkstemp(socketPath.data());
    if (reserved < 0) return "cannot name a socket in " + sockets.path + ": " + std::strerror(errno);
    ::close(reserved);
    ::unlink(socketPath.c_str());
    struct Unlink {
        std::string path;
        ~Unlink() { ::unlink(path.c_str()); }
    } socketRemoval{socketPath};

    Pipe ready, errors;
    if (!ready.open() || !errors.open()) {
        ready.close();
        errors.close();
        return std::string("cannot make a pipe: ") + std::strerror(errno);
    }
    Helper helper;
    const std::vector<std::string> argv = {s.bubblewrap,    "--die-with-parent", "--unshare-pid", "--unshare-uts",
                                           "--ro-bind",     "/",                 "/",             "--bind",
                                           sockets.path,    sockets.path,        "--info-fd",     std::to_string(kInfoFd),
                                           "--",            s.busProxy,          "--fd=" + std::to_string(kReadyFd),
                                           s.busAddress,    socketPath};
    failure = spawn(argv, environment, errors.write, {{infoFd, kInfoFd}, {ready.write, kReadyFd}}, helper);
    ::close(ready.write);
    ::close(errors.write);
    ready.write = errors.write = -1;
    if (failure.empty()) {
        // The proxy writes one byte once its socket listens; the pipe ends early when it or
        // bubblewrap fails, and bubblewrap says why on its error output.
        std::string said, text;
        const bool listening = readUntil(ready.read, said, deadline, [](const std::string& b) { return !b.empty(); });
        if (!listening) {
            const bool late = Clock::now() >= deadline;
            // What bubblewrap said before it gave up, up to the end of its error output.
            (void)readUntil(errors.read, text, Clock::now() + std::chrono::milliseconds(200),
                            [](const std::string&) { return false; });
            std::string why = lastLine(text);
            if (why.empty() && !late) {
                // The pipe ends as the helper exits; its status follows a moment later.
                const auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(200));
                while (!helper.ended() && Clock::now() < until) {
                    const timespec pause{0, 1000000};
                    nanosleep(&pause, nullptr);
                }
                if (helper.status) why = describeStatus(s.bubblewrap, *helper.status);
            }
            helper.end();
            failure = "the bus proxy could not be started under " + s.bubblewrap +
                      (why.empty() ? (late ? std::string(" in time") : std::string()) : " (" + why + ")");
        } else {
            failure = sayHello(socketPath, deadline);
        }
    }
    helper.end();
    ready.close();
    errors.close();
    return failure;
}

}  // namespace

SandboxProbeSetup currentSandboxProbeSetup() {
    SandboxProbeSetup setup;
    setup.runtimeFolder = g_get_user_runtime_dir();
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) setup.environment.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    // WebKit proxies the session bus it can find: the address in the environment, or the
    // bus socket in the runtime folder.
    if (const auto it = setup.environment.find("DBUS_SESSION_BUS_ADDRESS"); it != setup.environment.end() && !it->second.empty()) {
        setup.busAddress = it->second;
    } else if (const auto rt = setup.environment.find("XDG_RUNTIME_DIR"); rt != setup.environment.end() && !rt->second.empty()) {
        struct stat info {};
        const std::string bus = rt->second + "/bus";
        if (::stat(bus.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) setup.busAddress = "unix:path=" + bus;
    }
    return setup;
}

SandboxProbe probeSandboxHelpers(const SandboxProbeSetup& setup) {
    const auto deadline = Clock::now() + setup.deadline;
    std::vector<std::string> environment;
    for (const auto& [name, value] : setup.environment) environment.push_back(name + "=" + value);
    // The namespaces WebKit asks bubblewrap for; a container or kernel that refuses them
    // fails here just as it would there. Where WebKit starts the proxy, the proxy's own
    // bubblewrap asks for the same ones, so one start answers both questions.
    std::string failure;
    if (setup.busAddress.empty()) {
        failure = runHelper({setup.bubblewrap, "--die-with-parent", "--unshare-pid", "--unshare-uts", "--ro-bind", "/",
                             "/", "/bin/true"},
                            environment, deadline);
    } else {
        failure = proxySocketTooLong(setup.runtimeFolder);
        if (failure.empty()) failure = tryBusProxy(setup, environment, deadline);
    }
    return {.usable = failure.empty(), .failure = failure};
}

}  // namespace tarnwick::platform::gtk
