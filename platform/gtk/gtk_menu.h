#pragma once
// The main menu as a GtkMenuBar whose key equivalents live in a GtkAccelGroup on the window.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/gtk/gtk_object.h"
#include "platform/ui.h"

namespace tarnwick::platform::gtk {

struct Accelerator {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);

    bool operator==(const Accelerator&) const = default;
};

// Command is Ctrl, Option is Alt, and an upper-case letter is Shift with that letter.
// Nothing when the item has no key equivalent.
std::optional<Accelerator> acceleratorFor(char key, bool command, bool option);

// Every key equivalent that chooses `item`: its own first, then the further ones.
std::vector<Accelerator> acceleratorsOf(const MenuItem& item);

struct MenuBarWidgets {
    GObjectPtr<GtkWidget> bar;
    GObjectPtr<GtkAccelGroup> accelerators;  // to be added to the window that shows `bar`
};

// Builds the bar. Items with a standard action call `perform`; the others run their own
// action.
MenuBarWidgets buildMenuBar(const std::vector<Menu>& menus,
                            std::function<void(StandardAction)> perform);

}  // namespace tarnwick::platform::gtk
