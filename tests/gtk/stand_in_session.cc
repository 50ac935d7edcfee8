// A stand-in for two services of a desktop session, on the session bus it is started on,
// for the end-to-end tests:
//
// - systemd's user manager (org.freedesktop.systemd1): unit file states, enabling and
//   disabling, and starting and stopping a unit for real. A started unit's ExecStart runs
//   as a child of this program with the unit's Environment= lines added, so a test sees a
//   real server on a real port and can tell who started it.
// - the file chooser portal (org.freedesktop.portal.FileChooser), which Tarnwick calls
//   for its panels: every OpenFile and SaveFile is answered at once with the path in
//   the file named by STAND_IN_ANSWER (read afresh each time), or cancelled when that
//   file is empty or missing.
//
//   stand_in_session        prints "ready" once it owns both names, runs until SIGTERM,
//                           and then stops whatever units it started.
//
// A unit's object (/org/freedesktop/systemd1/unit/<name>) has the properties ActiveState,
// SubState and NRestarts; GetUnitByPID names the unit whose started process is the given
// one or one of its ancestors, as membership of the unit's control group would.
//
// Units are read from $XDG_CONFIG_HOME/systemd/user. STAND_IN_MASKED=<unit> reports that
// unit as masked and refuses to enable it, as systemd does. Every call is appended to the
// file named by STAND_IN_LOG, one line each, when that is set.
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gtk/gtk_service_unit.h"

namespace {

constexpr const char* kSystemdXml =
    "<node><interface name='org.freedesktop.systemd1.Manager'>"
    "<method name='GetUnitFileState'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
    "<method name='EnableUnitFiles'><arg type='as' direction='in'/><arg type='b' direction='in'/>"
    "<arg type='b' direction='in'/><arg type='b' direction='out'/><arg type='a(sss)' direction='out'/></method>"
    "<method name='DisableUnitFiles'><arg type='as' direction='in'/><arg type='b' direction='in'/>"
    "<arg type='a(sss)' direction='out'/></method>"
    "<method name='Reload'/>"
    "<method name='Subscribe'/>"
    "<method name='GetUnitByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='ResetFailedUnit'><arg type='s' direction='in'/></method>"
    "<method name='StartUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='StopUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='RestartUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "</interface></node>";

constexpr const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

GDBusConnection* bus = nullptr;
GMainLoop* loop = nullptr;
std::map<std::string, std::string> states;  // unit -> enabled / disabled
std::map<std::string, GPid> running;        // unit -> its ExecStart's process
int owned = 0;

void log(const std::string& line) {
    if (const char* path = g_getenv("STAND_IN_LOG")) {
        std::ofstream out(path, std::ios::app);
        out << line << "\n";
    }
}

std::string unitPath(const std::string& unit) {
    g_autofree char* path = g_build_filename(g_get_user_config_dir(), "systemd", "user", unit.c_str(), nullptr);
    return path;
}

bool masked(const std::string& unit) { return g_strcmp0(g_getenv("STAND_IN_MASKED"), unit.c_str()) == 0; }

// The words of a unit line as systemd reads them: double-quoted words with C escapes,
// single-quoted words as they are, "%%" for "%", and in command lines "$$" for "$" unless a
// ":" before the program turns expansion off (the ":" itself is not part of the program).
std::vector<std::string> words(const std::string& text, bool command) {
    std::vector<std::string> out;
    std::size_t i = 0;
    bool expand = command;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        if (command && out.empty() && text[i] == ':') {
            expand = false;
            ++i;
        }
        std::string word;
        const char quote = text[i] == '"' || text[i] == '\'' ? text[i] : 0;
        if (quote) ++i;
        while (i < text.size() && (quote ? text[i] != quote : text[i] != ' ')) {
            char c = text[i++];
            if (quote == '\'') {
                word += c;
            } else if (c == '\\' && i < text.size()) {
                char e = text[i++];
                if (e == 'x' && i + 1 < text.size()) {
                    word += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
                    i += 2;
                } else {
                    word += e;
                }
            } else if ((c == '%' || (expand && c == '$')) && i < text.size() && text[i] == c) {
                word += c;
                ++i;
            } else {
                word += c;
            }
        }
        if (quote) ++i;
        out.push_back(word);
    }
    return out;
}

void onChildExit(GPid pid, gint, gpointer) {
    for (auto it = running.begin(); it != running.end(); ++it) {
        if (it->second == pid) {
            running.erase(it);
            break;
        }
    }
    g_spawn_close_pid(pid);
}

std::optional<std::string> start(const std::string& unit) {
    if (running.count(unit)) return std::nullopt;
    std::ifstream in(unitPath(unit));
    if (!in) return "Unit " + unit + " not found.";
    std::vector<std::string> argv;
    g_auto(GStrv) env = g_get_environ();
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("ExecStart=", 0) == 0) argv = words(line.substr(10), true);
        if (line.rfind("Environment=", 0) == 0) {
            for (const auto& pair : words(line.substr(12), false)) {
                const auto eq = pair.find('=');
                if (eq != std::string::npos) {
                    env = g_environ_setenv(env, pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str(), TRUE);
                }
            }
        }
    }
    if (argv.empty()) return "Unit " + unit + " has no ExecStart.";
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GPid pid = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_async(nullptr, args.data(), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error)) {
        return std::string(error->message);
    }
    running[unit] = pid;
    g_child_watch_add(pid, onChildExit, nullptr);
    log("started " + unit + " " + std::to_string(pid));
    return std::nullopt;
}

// Stops the unit's process and waits for it, as systemd's stop job does before it ends.
void stop(const std::string& unit) {
    auto it = running.find(unit);
    if (it == running.end()) return;
    const GPid pid = it->second;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200 && running.count(unit); ++i) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(50000);
    }
    if (running.count(unit)) kill(pid, SIGKILL);
    log("stopped " + unit);
}

// The parent of `pid`, or 0.
long parentOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    return parent;
}

std::optional<std::string> unitOfProcess(long pid) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth, pid = parentOf(pid)) {
        for (const auto& [unit, started] : running) {
            if (started == pid) return unit;
        }
    }
    return std::nullopt;
}

void answerSystemd(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                   GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    if (m == "GetUnitByPID") {
        guint32 pid = 0;
        g_variant_get(parameters, "(u)", &pid);
        log("GetUnitByPID " + std::to_string(pid));
        if (const auto unit = unitOfProcess(pid)) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", tarnwick::platform::gtk::unitObjectPath(*unit).c_str()));
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoUnitForPID",
                                                       "No unit for that PID.");
        }
        return;
    }
    std::string unit;
    if (m == "EnableUnitFiles" || m == "DisableUnitFiles") {
        g_autoptr(GVariant) files = g_variant_get_child_value(parameters, 0);
        g_autofree const char** list = g_variant_get_strv(files, nullptr);
        unit = list[0] ? list[0] : "";
    } else if (m != "Reload" && m != "Subscribe") {
        const char* name = nullptr;
        g_variant_get_child(parameters, 0, "&s", &name);
        unit = name;
    }
    log(unit.empty() ? m : m + " " + unit);
    const bool file = g_file_test(unitPath(unit).c_str(), G_FILE_TEST_IS_REGULAR);

    if (m == "Reload" || m == "Subscribe" || m == "ResetFailedUnit") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetUnitFileState") {
        if (masked(unit)) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "masked"));
        } else if (!file && !states.count(unit)) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.FileNotFound",
                                                       "No such file or directory");
        } else {
            const auto it = states.find(unit);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(s)", it == states.end() ? "disabled" : it->second.c_str()));
        }
    } else if (m == "EnableUnitFiles") {
        if (masked(unit)) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.UnitMasked",
                                                       ("Unit file " + unit + " is masked.").c_str());
        } else if (!file) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.FileNotFound",
                                                       "No such file or directory");
        } else {
            states[unit] = "enabled";
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ba(sss))", FALSE, nullptr));
        }
    } else if (m == "DisableUnitFiles") {
        states[unit] = "disabled";
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sss))", nullptr));
    } else {
        if (m == "StopUnit" || m == "RestartUnit") stop(unit);
        std::optional<std::string> failed;
        if (m == "StartUnit" || m == "RestartUnit") {
            failed = masked(unit) ? std::optional<std::string>("Unit " + unit + " is masked.") : start(unit);
        }
        if (failed) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit",
                                                       failed->c_str());
        } else {
            // Each job has a path of its own and has ended by the time it is answered; the
            // manager tells its subscribers so.
            static guint32 jobs = 0;
            const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(++jobs);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", job.c_str()));
            g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                          "JobRemoved", g_variant_new("(uoss)", jobs, job.c_str(), unit.c_str(), "done"),
                                          nullptr);
        }
    }
}

// ---- Unit objects ----------------------------------------------------------------------------

constexpr const char* kUnitXml =
    "<node><interface name='org.freedesktop.systemd1.Unit'>"
    "<property name='ActiveState' type='s' access='read'/><property name='SubState' type='s' access='read'/>"
    "</interface><interface name='org.freedesktop.systemd1.Service'>"
    "<property name='NRestarts' type='u' access='read'/>"
    "</interface></node>";
GDBusNodeInfo* unitNode = nullptr;

GVariant* unitProperty(GDBusConnection*, const char*, const char* path, const char*, const char* property, GError**,
                       gpointer) {
    bool up = false;
    for (const auto& [unit, pid] : running) up = up || tarnwick::platform::gtk::unitObjectPath(unit) == path;
    const std::string p = property;
    if (p == "ActiveState") return g_variant_new_string(up ? "active" : "inactive");
    if (p == "SubState") return g_variant_new_string(up ? "running" : "dead");
    if (p == "NRestarts") return g_variant_new_uint32(0);
    return nullptr;
}

char** enumerateUnits(GDBusConnection*, const char*, const char*, gpointer) {
    std::vector<std::string> names;
    for (const auto& [unit, state] : states) names.push_back(tarnwick::platform::gtk::unitObjectPath(unit).substr(std::strlen("/org/freedesktop/systemd1/unit/")));
    for (const auto& [unit, pid] : running) names.push_back(tarnwick::platform::gtk::unitObjectPath(unit).substr(std::strlen("/org/freedesktop/systemd1/unit/")));
    char** out = g_new0(char*, names.size() + 1);
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = g_strdup(names[i].c_str());
    return out;
}

GDBusInterfaceInfo** introspectUnit(GDBusConnection*, const char*, const char*, const char* node, gpointer) {
    if (!node) return nullptr;
    GDBusInterfaceInfo** out = g_new0(GDBusInterfaceInfo*, 3);
    out[0] = g_dbus_interface_info_ref(unitNode->interfaces[0]);
    out[1] = g_dbus_interface_info_ref(unitNode->interfaces[1]);
    return out;
}

const GDBusInterfaceVTable* dispatchUnit(GDBusConnection*, const char*, const char*, const char*, const char* node,
                                         gpointer*, gpointer) {
    static const GDBusInterfaceVTable table = {nullptr, unitProperty, nullptr, {}};
    return node ? &table : nullptr;
}

struct PortalResponse {
    std::string caller;
    std::string path;
    guint response;
    std::optional<std::string> uri;
};

gboolean emitResponse(gpointer data) {
    std::unique_ptr<PortalResponse> r(static_cast<PortalResponse*>(data));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // The list of chosen files goes with every response, empty when the panel was
    // cancelled. GTK 3.24 reads it from a cancelled response too, through a pointer it
    // leaves unset when the list is missing, and then crashes or not depending on what
    // was on its stack; a delay before the response changed that stack and so only hid
    // the crash.
    const char* chosen[] = {r->uri ? r->uri->c_str() : nullptr, nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(chosen, -1));
    // Sent to the caller alone, as the portal does: GTK listens without a match rule.
    g_dbus_connection_emit_signal(bus, r->caller.c_str(), r->path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", r->response, &results), nullptr);
    return G_SOURCE_REMOVE;
}

void answerPortal(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const char* title = nullptr;
    g_autoptr(GVariant) options = nullptr;
    g_variant_get(parameters, "(&s&s@a{sv})", nullptr, &title, &options);
    const char* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    gboolean directory = FALSE;
    g_variant_lookup(options, "directory", "b", &directory);
    // The request's path is made from the caller's unique name, as the portal does.
    std::string name = sender + 1;
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    std::string path = std::string("/org/freedesktop/portal/desktop/request/") + name + "/" + token;
    std::string line = std::string(method) + (directory ? " directory " : " ") + title;
    // Where a save panel starts, and the name it offers.
    const char* currentName = nullptr;
    if (g_variant_lookup(options, "current_name", "&s", &currentName)) line += std::string(" name=") + currentName;
    const char* folder = nullptr;
    if (g_variant_lookup(options, "current_folder", "^&ay", &folder)) line += std::string(" folder=") + folder;
    log(line);

    std::optional<std::string> answer;
    if (const char* file = g_getenv("STAND_IN_ANSWER")) {
        g_autofree char* text = nullptr;
        if (g_file_get_contents(file, &text, nullptr, nullptr)) {
            std::string chosen = g_strstrip(text);
            if (!chosen.empty()) {
                g_autoptr(GFile) f = g_file_new_for_path(chosen.c_str());
                g_autofree char* uri = g_file_get_uri(f);
                answer = uri;
            }
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    // The response follows at once; nothing needs to wait for the caller. Both messages
    // leave in this order on one connection, and the caller's GDBus thread reads them in
    // that order and queues each for the caller's main context as an idle source of the
    // same priority, the reply first. Such sources are dispatched in the order they were
    // attached, so GTK has finished with the reply before it sees the response.
    g_idle_add(emitResponse, new PortalResponse{sender, path, answer ? 0u : 1u, answer});
}

GVariant* portalProperty(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                         gpointer) {
    return g_strcmp0(property, "version") == 0 ? g_variant_new_uint32(3) : nullptr;
}

void onNameAcquired(GDBusConnection*, const char*, gpointer) {
    if (++owned == 2) {
        std::printf("ready\n");
        std::fflush(stdout);
    }
}

void onNameLost(GDBusConnection*, const char* name, gpointer) {
    std::fprintf(stderr, "stand_in_session: could not own %s\n", name);
    g_main_loop_quit(loop);
}

gboolean onTerm(gpointer) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    g_autoptr(GError) error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "stand_in_session: %s\n", error->message);
        return 1;
    }
    loop = g_main_loop_new(nullptr, FALSE);
    GDBusNodeInfo* systemd = g_dbus_node_info_new_for_xml(kSystemdXml, nullptr);
    GDBusNodeInfo* portal = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    static const GDBusInterfaceVTable systemdTable = {answerSystemd, nullptr, nullptr, {}};
    static const GDBusInterfaceVTable portalTable = {answerPortal, portalProperty, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/systemd1", systemd->interfaces[0], &systemdTable,
                                      nullptr, nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", portal->interfaces[0], &portalTable,
                                      nullptr, nullptr, nullptr);
    unitNode = g_dbus_node_info_new_for_xml(kUnitXml, nullptr);
    static const GDBusSubtreeVTable unitTable = {enumerateUnits, introspectUnit, dispatchUnit, {}};
    g_dbus_connection_register_subtree(bus, "/org/freedesktop/systemd1/unit", &unitTable,
                                       G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, nullptr, nullptr, nullptr);
    g_bus_own_name_on_connection(bus, "org.freedesktop.systemd1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                 onNameAcquired, onNameLost, nullptr, nullptr);
    g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                 onNameAcquired, onNameLost, nullptr, nullptr);
    g_unix_signal_add(SIGTERM, onTerm, nullptr);
    g_unix_signal_add(SIGINT, onTerm, nullptr);
    g_main_loop_run(loop);

    std::vector<std::string> units;
    for (const auto& [unit, pid] : running) units.push_back(unit);
    for (const auto& unit : units) stop(unit);
    return 0;
}
