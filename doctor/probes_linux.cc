/*
 * Collects the facts the doctor's verdicts rest on by trying things out: connecting to sockets,
 * calling the session bus, making a GL context, checking files and asking the port for its health
 * answer. gatherFacts runs the probes one after another, and most of them write straight into the
 * one DoctorFacts it returns. A probe that fails leaves its field at the default or at the last
 * thing it could establish, so the fields are worked up from the weakest statement to the
 * strongest. The bus probes share one private connection, opened and closed in gatherFacts. Socket
 * and bus calls carry time limits, because a peer may accept and then stay silent.
 */
#include "doctor/probes_linux.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "launcher/bundle_integrity.h"
#include "launcher/renderer.h"
#include "launcher/sandbox.h"
#include "platform/gtk/render_nodes_linux.h"
#include "platform/unique_fd.h"
#include "platform/gtk/sandbox_probe_linux.h"
#include "server/contract.h"
#include "server/listener_owner.h"
#include "server/probes.h"
#include "server/start_sequence.h"

namespace tarnwick::doctor {

namespace {

// Milliseconds. The first limit applies to each connection attempt, the second to the whole HTTP
// answer and the third to each bus call, so several silent peers add up.
constexpr int kConnectTimeoutMs = 1000;
constexpr int kAnswerTimeoutMs = 3000;
constexpr int kBusTimeoutMs = 3000;

// An unset variable and one set to nothing give the same empty string, and the callers treat both
// as absent.
std::string valueOf(const EnvironmentMap& env, const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

// Connects without blocking for longer than the time limit. 0 when connected, else errno.
int connectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, address, length) == 0) return 0;
    // EINPROGRESS means the attempt goes on in the background; other errors are final and go to
    // the caller, which for the port needs to tell ECONNREFUSED apart.
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    // Anything but one ready descriptor counts as a timeout, an interrupted wait included.
    if (::poll(&p, 1, timeoutMs) != 1) return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof error;
    // Writable means the attempt has ended, not that it succeeded. SO_ERROR holds the outcome, 0
    // for a connection.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    ::fcntl(fd, F_SETFL, flags);
    return error;
}

// Whether a local stream socket accepts a connection; `abstract` names one in the abstract
// namespace. The connection is closed again at once, before anything is said on it.
bool unixSocketAnswers(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name begins with a zero byte. The address is zeroed above, so skipping one byte
    // is enough to supply it.
    const std::size_t offset = abstract ? 1 : 0;
    // The >= keeps a byte free for the zero that ends a file path; a name that does not fit counts
    // as no answer instead of being cut short.
    if (path.size() + offset >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // Each byte of an abstract name counts, so its length must be exact, while a path includes its
    // closing zero. For the 17 characters of /tmp/.X11-unix/X0 both come to 18 bytes after the
    // family: 1 + 17 for the abstract name, 17 + 1 for the path.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    return connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address), length, kConnectTimeoutMs) == 0;
}

bool tcpAnswers(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool answers = false;
    // A name may resolve to several addresses, IPv6 and IPv4 for instance. They are tried in order
    // until one answers, each with its own time limit.
    for (addrinfo* a = found; a && !answers; a = a->ai_next) {
        platform::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        answers = fd.get() >= 0 && connectWithin(fd.get(), a->ai_addr, a->ai_addrlen, kConnectTimeoutMs) == 0;
    }
    ::freeaddrinfo(found);
    return answers;
}

// ":N", ":N.S", "unix:N" and "host:N" as X11 clients read them.
bool x11DisplayAnswers(const std::string& name) {
    // The last colon separates the display number, so a host that itself contains colons stays
    // whole.
    const auto colon = name.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = name.substr(0, colon);
    std::string number = name.substr(colon + 1);
    // Drops the screen: "0.1" becomes "0". Without a dot, find gives npos and substr keeps the
    // whole number.
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        // X servers on Linux usually listen on both the abstract name and the file; either one is
        // enough.
        return unixSocketAnswers(path, true) || unixSocketAnswers(path, false);
    }
    // Display N listens on TCP port 6000 + N, so "host:10.0" is tried on port 6010.
    return tcpAnswers(host, 6000 + std::stoi(number));
}

void probeDisplay(const EnvironmentMap& env, DoctorFacts& f) {
    const std::string backend = valueOf(env, "GDK_BACKEND");
    const std::string wayland = valueOf(env, "WAYLAND_DISPLAY");
    const std::string x11 = valueOf(env, "DISPLAY");
    // GTK tries Wayland first unless GDK_BACKEND says otherwise.
    if (!wayland.empty() && backend.find("x11") != 0) {
        // Once Wayland is chosen, X11 is not tried, even when the Wayland socket is dead: the
        // facts must describe the display GTK would pick, not the best one available.
        f.display = DisplayKind::Wayland;
        f.displayName = wayland;
        // WAYLAND_DISPLAY may be an absolute path; otherwise it names a socket in the runtime
        // folder, so "wayland-0" with /run/user/1000 gives /run/user/1000/wayland-0.
        const std::string path = wayland.starts_with('/') ? wayland : valueOf(env, "XDG_RUNTIME_DIR") + "/" + wayland;
        f.displayReachable = unixSocketAnswers(path, false);
        return;
    }
    if (!x11.empty() && backend.find("wayland") != 0) {
        f.display = DisplayKind::X11;
        f.displayName = x11;
        f.displayReachable = x11DisplayAnswers(x11);
    }
}

// ---- The session bus ---------------------------------------------------------------------

// Every call here leaves services that are not running alone.
constexpr GDBusCallFlags kNoStart = G_DBUS_CALL_FLAGS_NO_AUTO_START;

// The session bus the desktop announced, and no other: GLib on its own would launch a new
// bus when none is announced, which is not the doctor's to do.
GDBusConnection* sessionBus(const EnvironmentMap& env) {
    std::string address = valueOf(env, "DBUS_SESSION_BUS_ADDRESS");
    if (address.empty()) {
        const std::string runtime = valueOf(env, "XDG_RUNTIME_DIR");
        struct stat info {};
        // With no address announced, the runtime folder's bus socket is accepted as the
        // announcement, provided it exists and really is a socket.
        if (runtime.empty() || ::stat((runtime + "/bus").c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return nullptr;
        // Commas, semicolons and the like have a meaning in D-Bus addresses, so the path has to be
        // escaped before it goes into one.
        g_autofree char* escaped = g_dbus_address_escape_value((runtime + "/bus").c_str());
        address = std::string("unix:path=") + escaped;
    }
    // Gives the caller a private connection it must close and release, or null on failure. The
    // message bus flag makes GLib send the Hello that a bus demands before other calls.
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// Returns a reply the caller must release, or null when the call fails, times out or is answered
// with another type than replyType. It takes over a floating `parameters`, which is why callers
// pass a fresh g_variant_new.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
               const char* method, GVariant* parameters, const char* replyType, GError** error = nullptr) {
    return g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                       G_VARIANT_TYPE(replyType), kNoStart, kBusTimeoutMs, nullptr, error);
}

bool hasOwner(GDBusConnection* bus, const char* name) {
    g_autoptr(GVariant) reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", g_variant_new("(s)", name), "(b)");
    // A failed call leaves this FALSE, so a bus that does not answer looks the same as a name
    // without an owner.
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply, "(b)", &owned);
    return owned;
}

void probeTray(GDBusConnection* bus, DoctorFacts& f) {
    constexpr const char* watcher = "org.kde.StatusNotifierWatcher";
    f.trayWatcher = hasOwner(bus, watcher);
    if (!f.trayWatcher) return;
    g_autoptr(GVariant) reply = call(bus, watcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", watcher, "IsStatusNotifierHostRegistered"), "(v)");
    if (!reply) return;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The property arrives as a variant that could hold any type, and reading a boolean out of
    // another type is a GLib error, so the type is checked first.
    f.trayHost = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
}

void probeNotifications(GDBusConnection* bus, DoctorFacts& f) {
    constexpr const char* name = "org.freedesktop.Notifications";
    constexpr const char* path = "/org/freedesktop/Notifications";
    if (!hasOwner(bus, name)) return;
    g_autoptr(GVariant) info = call(bus, name, path, name, "GetServerInformation", nullptr, "(ssss)");
    if (info) {
        const char* serverName = nullptr;
        // The & formats lend pointers into the reply instead of copying, so the name has to be
        // copied while `info` is still alive.
        g_variant_get(info, "(&s&s&s&s)", &serverName, nullptr, nullptr, nullptr);
        f.notificationServer = serverName ? serverName : "";
    } else {
        // The name has an owner, so a server runs even if it will not describe itself. The field
        // must hold something, since an empty optional means that none runs.
        f.notificationServer = "(unnamed)";
    }
    g_autoptr(GVariant) capabilities = call(bus, name, path, name, "GetCapabilities", nullptr, "(as)");
    if (!capabilities) return;
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(capabilities, "(as)", &iter);
    const char* capability = nullptr;
    // With &s the loop lends each string, so nothing has to be freed here; the iterator itself is
    // released by g_autoptr.
    while (g_variant_iter_loop(iter, "&s", &capability)) {
        if (g_str_equal(capability, "actions")) f.notificationActions = true;
        if (g_str_equal(capability, "body-markup")) f.notificationBodyMarkup = true;
    }
}

void probeServiceManager(GDBusConnection* bus, DoctorFacts& f) {
    constexpr const char* systemd = "org.freedesktop.systemd1";
    f.userManager = hasOwner(bus, systemd);
    if (!f.userManager) return;
    g_autoptr(GError) error = nullptr;
    // Uses f.unitName, which must be filled in before this probe runs.
    g_autoptr(GVariant) reply = call(bus, systemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                     "GetUnitFileState", g_variant_new("(s)", f.unitName.c_str()), "(s)", &error);
    if (!reply) return;  // no such unit file: not installed
    const char* state = nullptr;
    g_variant_get(reply, "(&s)", &state);
    f.unitState = state;
}

// ---- Files -------------------------------------------------------------------------------

void probeDataFolder(const std::string& home, DoctorFacts& f) {
    f.home = home;
    struct stat info {};
    if (::stat(home.c_str(), &info) != 0) {
        // It is created with its parents at the first start: the nearest folder that exists
        // decides whether that can work.
        std::string parent = home;
        while (!parent.empty()) {
            const auto slash = parent.rfind('/');
            // One step up: "/a/b" becomes "/a", "/a" becomes "/", and a name without a slash
            // becomes ".".
            parent = slash == std::string::npos || slash == 0 ? (slash == 0 ? "/" : ".") : parent.substr(0, slash);
            struct stat up {};
            if (::stat(parent.c_str(), &up) == 0) {
                // The first ancestor that exists settles it. If it is a file, or a folder that may
                // not be written and entered, the answer stays no and the climb ends.
                f.homeWritable = S_ISDIR(up.st_mode) && ::access(parent.c_str(), W_OK | X_OK) == 0;
                break;
            }
            // "/" and "." lead back to themselves, so the loop would never end without this.
            if (parent == "/" || parent == ".") break;
        }
        return;
    }
    f.homeExists = true;
    f.homeIsFolder = S_ISDIR(info.st_mode);
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 040700
    // becomes 0700.
    f.homeMode = info.st_mode & 07777;
    // Creating files in a folder takes both write and search permission.
    f.homeWritable = f.homeIsFolder && ::access(home.c_str(), W_OK | X_OK) == 0;
    struct stat token {};
    if (::stat((home + "/" + std::string(contract::tokenFileName)).c_str(), &token) == 0) {
        f.tokenMode = token.st_mode & 07777;
    }
}

std::optional<std::string> findOnPath(const std::string& path, const char* program) {
    std::size_t start = 0;
    // The <= lets a trailing empty entry count: in "/a:" the second round starts at 3, which is
    // the size, and yields an empty folder. An empty PATH gets one round for the same reason.
    while (start <= path.size()) {
        const auto end = std::min(path.find(':', start), path.size());
        std::string folder = path.substr(start, end - start);
        // An empty PATH entry stands for the current folder.
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + program;
        struct stat info {};
        // Folders usually have the execute bit too, so access alone would accept a folder named
        // like the program.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// ---- The port ------------------------------------------------------------------------------

// The kernel's word on whose listeners hold the port, read as Tarnwick reads it, without
// the log line Tarnwick writes when it cannot tell.
void probePortOwner(std::int64_t port, DoctorFacts& f) {
    const auto check = checkListener(port, LogUnreadable::Never);
    f.portHolder = check.holder;
    f.portStranger = check.strangerLabel();
    f.portOwnerSource = check.source;
}

// Asks the listener for its health answer. The token is never sent: a server of this data
// folder proves itself with the instance proof it derives from the token, which is
// compared here.
void probePort(std::int64_t port, const std::string& home, DoctorFacts& f) {
    f.port = port;
    probePortOwner(port, f);
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int error = connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address, kConnectTimeoutMs);
    // A refusal is the one result that shows the port is free. Other failures, a timeout among
    // them, leave the state at Unknown.
    if (error == ECONNREFUSED) {
        f.portState = DoctorFacts::PortState::Free;
        return;
    }
    if (error != 0) return;
    // Something listens, so Foreign holds from here on; each return below keeps the last state
    // that was proven, which may later rise to OtherTarnwick and then to Ours.
    f.portState = DoctorFacts::PortState::Foreign;

    // HTTP/1.0 with Connection: close asks the server to hang up after its answer, and that end of
    // stream is what finishes the read loop early.
    const std::string request = "GET " + std::string(contract::healthPath) + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a listener that has already hung up into an error return; otherwise
    // SIGPIPE would end the doctor.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
    std::string answer;
    // One deadline covers the whole answer, so a listener that sends a byte now and then cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    char buffer[4096];
    // Bounds what an unknown listener can make the doctor store. The size is checked before each
    // read, so the answer may pass 65536 by less than one buffer.
    while (answer.size() < 65536) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const auto bodyAt = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.") || bodyAt == std::string::npos) return;
    // With exceptions switched off, a body that is not JSON becomes a discarded value, which fails
    // the is_object test below.
    const auto body = nlohmann::json::parse(answer.substr(bodyAt + 4), nullptr, false);
    if (!body.is_object() || !body.contains("version") || !body["version"].is_string()) return;
    f.serverVersion = body["version"].get<std::string>();
    f.portState = DoctorFacts::PortState::OtherTarnwick;
    const std::string token = readToken(home + "/" + std::string(contract::tokenFileName));
    // An empty token is never compared, so a data folder without a usable token cannot claim the
    // server as its own.
    if (!token.empty() && body.contains("instance") && body["instance"].is_string() &&
        body["instance"].get<std::string>() == instanceProof(token)) {
        f.portState = DoctorFacts::PortState::Ours;
    }
}

}  // namespace

std::optional<std::string> glRendererName() {
    // Mesa's surfaceless platform makes a context with no window and no display server;
    // without it (another driver), the default display is the fallback.
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay display = EGL_NO_DISPLAY;
    if (getPlatformDisplay) display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
        display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return std::nullopt;
    }
    std::optional<std::string> name;
    if (eglBindAPI(EGL_OPENGL_ES_API)) {
        const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
        eglChooseConfig(display, wanted, &config, 1, &count);
        // If no config matched, the context is asked for without one, which drivers with the
        // no-config extension allow.
        EGLContext context = eglCreateContext(display, count > 0 ? config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (context != EGL_NO_CONTEXT) {
            // No surface is bound, since nothing is drawn; glGetString just needs a current
            // context.
            if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                // The string belongs to GL, so it is copied before the context goes away.
                if (const auto* text = glGetString(GL_RENDERER)) name = reinterpret_cast<const char*>(text);
                // Released first, because EGL puts off destroying a context for as long as it is
                // current.
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            eglDestroyContext(display, context);
        }
    }
    eglTerminate(display);
    return name;
}

DoctorFacts gatherFacts(const Environment& e) {
    DoctorFacts f;
    probeDisplay(e.env, f);

    f.renderNode = platform::gtk::hasUsableRenderNode();
    f.softwareForced = softwareRenderingForced(e.env);
    f.choice = e.renderer;
    f.glRenderer = glRendererName();

    f.sandboxTurnedOff = sandboxTurnedOff(e.env);
    if (!f.sandboxTurnedOff) f.sandboxProbe = platform::gtk::probeSandboxHelpers(platform::gtk::currentSandboxProbeSetup());

    // Set before the bus probes, because probeServiceManager asks about this unit.
    f.unitName = e.bundleIdentifier + ".service";
    // Without a bus the tray, notification and service manager facts keep their defaults, and
    // sessionBus lets the verdicts tell that apart from a missing service.
    if (GDBusConnection* bus = sessionBus(e.env)) {
        f.sessionBus = true;
        probeTray(bus, f);
        probeNotifications(bus, f);
        probeServiceManager(bus, f);
        // Closing is allowed because the connection is private to this call; GLib's shared bus
        // connection must not be closed this way.
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }

    f.bundleHasDigests = !bundledManifest().empty();
    f.bundleReason = verifyBundleIntegrity();
    probeDataFolder(e.home, f);
    probePort(e.port, e.home, f);
    f.shimOnPath = findOnPath(valueOf(e.env, "PATH"), "tarnwick");
    return f;
}

}  // namespace tarnwick::doctor
