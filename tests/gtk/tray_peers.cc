// The desktop's side of the tray and the notifications as a process of its own, for runs of
// the built program: a StatusNotifierWatcher and a notification server on the session bus
// named by DBUS_SESSION_BUS_ADDRESS. What they are asked is printed as one line each, so a
// test can wait for the line it expects:
//
//   ready                          both names are ours
//   registered <service>           an item registered with the watcher
//   label <text>                   the registered item's XAyatanaLabel, read as a host does
//   menu <revision> <rows>         the item's menu after each LayoutUpdated, its rows'
//                                  labels joined by " | " ("-" for a separator)
//   clicked <label>, no row <label>   the answer to a "click <label>" line on standard input
//   capabilities                   GetCapabilities, which a client asks first
//   notify <id> <summary>          Notify, with the id this server answered
//   body <id> <text>               its body, line feeds shown as \n, when it has one
//   actions <id> <identifiers>     its buttons' identifiers, space-separated, when it has any
//   close <id>                     CloseNotification
//   invoked <id> <action>          the answer to an "invoke <id> <action>" line
//   show <uri>                     org.freedesktop.FileManager1.ShowItems, one line a URI
//
// A line "click <label>" on standard input clicks that row of the menu, as a host does; a line
// "invoke <id> <action>" chooses that button of a notification, as a user does. It also stands
// in for the file manager (org.freedesktop.FileManager1). It ends on SIGTERM, or by itself
// when its bus goes away.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "dbus_peers.h"

namespace {

using tarnwick::test::FakeNotificationServer;
using tarnwick::test::FakeWatcher;

GMainLoop* loop = nullptr;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A text on one line of the record: a line feed would start a record of its own.
std::string oneLine(const std::string& text) {
    std::string line;
    for (char c : text) line += c == '\n' ? std::string("\\n") : std::string(1, c);
    return line;
}

// What has been printed so far, so each record is printed once.
struct Printed {
    std::size_t registrations = 0;
    std::size_t notifies = 0;
    std::size_t closes = 0;
    int capabilityQueries = 0;
    int labelSignals = -1;
    std::optional<std::string> label;
    int layoutSignals = -1;
    std::string menu;
};

struct Peers {
    FakeWatcher watcher;
    FakeNotificationServer notifications;
    Printed printed;
    bool reporting = false;
    // Reading the label or the menu waits for the item's answer on this same loop, where
    // the next change starts a report of its own. That one must not run inside the first:
    // it would print what it reads, and the first would then print its older answer after
    // it, so the last line would no longer be what the item shows. It asks the running
    // report to look again instead.
    bool inReport = false;
    bool lookAgain = false;

    // Runs from an idle callback rather than inside the method handler that recorded the
    // call: reading the label is a call of its own, answered on this same loop.
    void report() {
        reporting = false;
        if (inReport) {
            lookAgain = true;
            return;
        }
        inReport = true;
        do {
            lookAgain = false;
            reportOnce();
        } while (lookAgain);
        inReport = false;
    }

    void reportOnce() {
        for (; printed.registrations < watcher.registrations.size(); ++printed.registrations) {
            say("registered " + watcher.registrations[printed.registrations].service);
        }
        for (; printed.capabilityQueries < notifications.capabilityQueries; ++printed.capabilityQueries) {
            say("capabilities");
        }
        for (; printed.notifies < notifications.notifies.size(); ++printed.notifies) {
            const auto& n = notifications.notifies[printed.notifies];
            say("notify " + std::to_string(n.id) + " " + n.summary);
            if (!n.body.empty()) say("body " + std::to_string(n.id) + " " + oneLine(n.body));
            std::string ids;
            for (std::size_t i = 0; i + 1 < n.actions.size(); i += 2) ids += (ids.empty() ? "" : " ") + n.actions[i];
            if (!ids.empty()) say("actions " + std::to_string(n.id) + " " + ids);
        }
        for (; printed.closes < notifications.closes.size(); ++printed.closes) {
            say("close " + std::to_string(notifications.closes[printed.closes]));
        }
        const int signals = watcher.signalCounts["XAyatanaNewLabel"];
        if (!watcher.registrations.empty() && signals != printed.labelSignals) {
            printed.labelSignals = signals;
            tarnwick::test::Variant label = watcher.itemProperty("XAyatanaLabel");
            if (label && g_variant_is_of_type(label.value, G_VARIANT_TYPE_STRING)) {
                std::string text = g_variant_get_string(label.value, nullptr);
                if (printed.label != text) {
                    printed.label = text;
                    say("label " + text);
                }
            }
        }
        reportMenu();
    }

    void reportMenu() {
        const int signals = watcher.signalCounts["LayoutUpdated"];
        if (watcher.registrations.empty() || signals == printed.layoutSignals) return;
        printed.layoutSignals = signals;
        std::uint32_t revision = 0;
        std::string rows;
        for (const auto& row : watcher.menuRows(&revision)) {
            if (!rows.empty()) rows += " | ";
            rows += row.type == "separator" ? "-" : row.label;
        }
        const std::string line = "menu " + std::to_string(revision) + " " + rows;
        if (line != printed.menu) {
            printed.menu = line;
            say(line);
        }
    }

    void invoke(const std::string& what) {
        const auto space = what.find(' ');
        if (space == std::string::npos) return;
        const auto id = static_cast<std::uint32_t>(std::stoul(what.substr(0, space)));
        notifications.emitAction(id, what.substr(space + 1));
        say("invoked " + what);
    }

    void click(const std::string& label) {
        for (const auto& row : watcher.menuRows()) {
            if (row.type.empty() && row.label == label) {
                say(watcher.menuClicked(row.id, 0) ? "clicked " + label : "refused " + label);
                return;
            }
        }
        say("no row " + label);
    }

    void changed() {
        if (reporting) return;
        reporting = true;
        g_idle_add(
            [](gpointer data) -> gboolean {
                static_cast<Peers*>(data)->report();
                return G_SOURCE_REMOVE;
            },
            this);
    }
};

// The file manager's ShowItems, answered and printed.
void serveFileManager(GDBusConnection* connection) {
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg name='uris' type='as' direction='in'/><arg name='startup' type='s' direction='in'/>"
        "</method></interface></node>";
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer) {
            g_autoptr(GVariantIter) uris = nullptr;
            const char* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const char* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri)) say(std::string("show ") + uri);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    if (!connection) return;
    g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
    g_bus_own_name_on_connection(connection, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                 nullptr, nullptr, nullptr);
}

void quitOnClose(GDBusConnection* connection) {
    if (!connection) return;
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_signal_connect(connection, "closed",
                     G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) { g_main_loop_quit(loop); }),
                     nullptr);
}

}  // namespace

int main() {
    loop = g_main_loop_new(nullptr, FALSE);
    Peers peers;
    if (!peers.watcher.start() || !peers.notifications.start()) {
        std::fprintf(stderr, "tray_peers: could not take the watcher's and the notification server's names\n");
        return 1;
    }
    peers.watcher.changed = [&] { peers.changed(); };
    peers.notifications.changed = [&] { peers.changed(); };
    quitOnClose(peers.watcher.connection());
    quitOnClose(peers.notifications.connection());
    g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
        g_main_loop_quit(loop);
        return G_SOURCE_REMOVE;
    }, nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
        gchar* line = nullptr;
        if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) return G_SOURCE_REMOVE;
        std::string text = line;
        g_free(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.rfind("click ", 0) == 0) static_cast<Peers*>(data)->click(text.substr(6));
        if (text.rfind("invoke ", 0) == 0) static_cast<Peers*>(data)->invoke(text.substr(7));
        return G_SOURCE_CONTINUE;
    }, &peers);
    serveFileManager(peers.notifications.connection());
    say("ready");
    // An item that registered while the names were being taken is reported now.
    peers.changed();
    g_main_loop_run(loop);
    return 0;
}
