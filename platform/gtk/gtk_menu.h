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

// An item's role, also for the standard actions that carry one without saying (About,
// Hide, Quit).
MenuRole roleOf(const MenuItem& item);

// The menus as GNOME and KDE programs lay them out: no application menu; "Quit" last in
// File and "Settings…" last in Edit, each after a separator; "Check for Updates…" and
// "About" in a Help menu at the end, after "Keyboard Shortcuts" (Ctrl+?) when
// `showShortcuts` is given; no "Hide" (closing the window puts it away); "Zoom" reads
// "Maximize"; an item that answers a key with and without Alt shows the one without.
// Separators left at an edge or doubled by the moves go.
std::vector<Menu> linuxMenus(const std::vector<Menu>& menus, std::function<void()> showShortcuts = {});

// "File › Quit Tarnwick" for the item with `role` in menus laid out by linuxMenus.
std::string menuPlace(const std::vector<Menu>& linux, MenuRole role);

// Every key of `item` as GTK names accelerators, separated by spaces ("<Control>r
// <Control><Alt>r").
std::string acceleratorNames(const MenuItem& item);

// The keyboard shortcuts window for menus laid out by linuxMenus: a group per menu, each
// item with its keys, so it never disagrees with the menu bar.
GtkWidget* buildShortcutsWindow(const std::vector<Menu>& menus);

// Labels with mnemonics (Alt+letter) for one menu's entries, or the bar's: each title's
// literal underscores doubled and one "_" before a letter no sibling uses, preferring the
// letters desktops use for standard actions, then the start of a word, then any letter.
// Separators (empty titles) get an empty label.
std::vector<std::string> mnemonicLabels(const std::vector<std::string>& titles,
                                        const std::vector<StandardAction>& actions);

struct MenuBarWidgets {
    GObjectPtr<GtkWidget> bar;
    GObjectPtr<GtkAccelGroup> accelerators;  // to be added to the window that shows `bar`
    // The "Maximize" item, owned by `bar`, and its labels for a window that is not
    // maximised and one that is ("Restore").
    GtkWidget* zoom = nullptr;
    std::pair<std::string, std::string> zoomLabels;
};

// Builds the bar from menus laid out by linuxMenus. Items with a standard action call
// `perform`; the others run their own action.
MenuBarWidgets buildMenuBar(const std::vector<Menu>& menus,
                            std::function<void(StandardAction)> perform);

}  // namespace tarnwick::platform::gtk
