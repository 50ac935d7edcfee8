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
//   close <id>                     CloseNotification
//
// A line "click <label>" on standard input clicks that row of the menu, as a host does. It
// ends on SIGTERM, or by itself when its bus goes away.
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
        return G_SOURCE_CONTINUE;
    }, &peers);
    say("ready");
    // An item that registered while the names were being taken is reported now.
    peers.changed();
    g_main_loop_run(loop);
    return 0;
}
