#pragma once
// The main menu as a GtkMenuBar whose key equivalents live in a GtkAccelGroup on the window.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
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

// The menus as a Linux desktop lays them out: "About" moves from the application's menu
// to a "Help" menu of its own at the end, and separators left at an edge or doubled by
// the move go.
std::vector<Menu> linuxMenus(const std::vector<Menu>& menus);

// Labels with mnemonics (Alt+letter) for one menu's entries, or the bar's: each title's
// literal underscores doubled and one "_" before a letter no sibling uses, preferring the
// letters desktops use for standard actions, then the start of a word, then any letter.
// Separators (empty titles) get an empty label.
std::vector<std::string> mnemonicLabels(const std::vector<std::string>& titles,
                                        const std::vector<StandardAction>& actions);

struct MenuBarWidgets {
    GObjectPtr<GtkWidget> bar;
    GObjectPtr<GtkAccelGroup> accelerators;  // to be added to the window that shows `bar`
};

// Builds the bar. Items with a standard action call `perform`; the others run their own
// action.
MenuBarWidgets buildMenuBar(const std::vector<Menu>& menus,
                            std::function<void(StandardAction)> perform);

}  // namespace tarnwick::platform::gtk
