#pragma once
// The tray item's menu as com.canonical.dbusmenu, which hosts that open a menu on a click
// (GNOME's AppIndicator extension, Xfce) or on a right click (KDE Plasma) read and click.
// The menu is flat: the root's children are the core's rows, in order.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/tray.h"

namespace tarnwick::platform::gtk {

class DbusMenu {
public:
    DbusMenu();
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    // Serves the menu at `path` on `bus` until stop(), or until served again on another
    // connection. False when the bus refused the object.
    bool serve(GDBusConnection* bus, const char* path);
    void stop();

    // A new layout, told to the host; rows that stay but read differently are told as
    // property changes as well.
    void setEntries(std::vector<StatusMenuEntry> entries);
    // Called when the user chose a row, with its id.
    void setHandler(std::function<void(int id, const Activation& activation)> handler);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::platform::gtk
