/*
 * Turns a menu description laid out for macOS into the layout Linux programs use, then builds GTK
 * widgets from it. linuxMenus moves items between menus by their role; menuPlace, buildMenuBar and
 * buildShortcutsWindow take menus as given, so the reshaping has to come first for them to agree
 * on places and titles. Keys reach both the menu bar and the shortcuts window through
 * acceleratorsOf, which keeps the two in step. Letters to underline are chosen menu by menu, since
 * each needs to be unique only among its neighbours.
 */
#include "platform/gtk/gtk_menu.h"

#include <memory>

namespace tarnwick::platform::gtk {

// Empty when there is no key or GDK has no key value for it. An upper-case letter implies Shift:
// 'R' with command becomes the key value of 'r' with Control and Shift, while 'r' gives Control
// alone.
std::optional<Accelerator> acceleratorFor(char key, bool command, bool option) {
    if (key == 0) return std::nullopt;
    // Unsigned, so that a byte above 0x7f does not turn into a negative number and then a huge
    // code point.
    auto c = static_cast<unsigned char>(key);
    unsigned modifiers = 0;
    if (command) modifiers |= GDK_CONTROL_MASK;
    if (option) modifiers |= GDK_MOD1_MASK;
    // GTK matches a shifted letter by its lower-case key value plus Shift.
    if (c >= 'A' && c <= 'Z') {
        modifiers |= GDK_SHIFT_MASK;
        c = static_cast<unsigned char>(c - 'A' + 'a');
    }
    // For a character without a key value GDK returns its code with 0x01000000 added: 8 comes back
    // as 0x01000008, which the next test turns away.
    guint keyval = gdk_unicode_to_keyval(c);
    if (keyval == 0 || (keyval & 0x01000000)) return std::nullopt;  // no key of its own
    return Accelerator{keyval, GdkModifierType(modifiers)};
}

// The item's own key comes first, and buildItem relies on that order to choose the key it shows.
// Keys that yield no accelerator are skipped, so an alternative can move up to first place.
std::vector<Accelerator> acceleratorsOf(const MenuItem& item) {
    std::vector<Accelerator> all;
    if (auto a = acceleratorFor(item.key, item.command, item.option)) all.push_back(*a);
    for (const auto& s : item.alsoAnswers) {
        if (auto a = acceleratorFor(s.key, s.command, s.option)) all.push_back(*a);
    }
    return all;
}

namespace {

bool isSeparator(const MenuItem& item) { return item.separator || item.title.empty(); }

// Leading, trailing and doubled separators, as removing an item can leave them.
void tidySeparators(std::vector<MenuItem>& items) {
    // A separator is kept only after a real item, which drops leading and doubled ones; the loop
    // after that takes off a trailing one. Separator, Cut, separator, separator, Paste, separator
    // becomes Cut, separator, Paste. A list of nothing but separators ends up empty.
    std::vector<MenuItem> kept;
    for (auto& item : items) {
        if (isSeparator(item) && (kept.empty() || isSeparator(kept.back()))) continue;
        kept.push_back(std::move(item));
    }
    while (!kept.empty() && isSeparator(kept.back())) kept.pop_back();
    items = std::move(kept);
}

// The letter desktops give a standard action, where there is a custom.
char conventionalLetter(StandardAction action) {
    // The letters are lower case because chooseMnemonic compares them with lowered titles. Copy
    // and CloseWindow share one, as do SelectAll and About; in the same menu the earlier item gets
    // it and the later one falls back to another letter. 0 means no custom, which also puts the
    // item in the second pass of mnemonicLabels.
    switch (action) {
        case StandardAction::Cut: return 't';
        case StandardAction::Copy: return 'c';
        case StandardAction::Paste: return 'p';
        case StandardAction::SelectAll: return 'a';
        case StandardAction::Undo: return 'u';
        case StandardAction::Redo: return 'r';
        case StandardAction::Quit: return 'q';
        case StandardAction::CloseWindow: return 'c';
        case StandardAction::About: return 'a';
        default: return 0;
    }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// ASCII only, so the underscore can't land inside a multi-byte UTF-8 character.
bool isMnemonicCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Where in `title` the mnemonic goes, or npos when every usable letter is taken.
std::size_t chooseMnemonic(const std::string& title, StandardAction action, const std::string& taken) {
    // `taken` holds lower-case letters, so "S" and "s" count as the same one.
    auto free = [&](std::size_t i) {
        return isMnemonicCharacter(title[i]) && taken.find(lower(title[i])) == std::string::npos;
    };
    // The customary letter may stand anywhere in the title: "Cut" gives index 2, for the t.
    if (const char wanted = conventionalLetter(action)) {
        for (std::size_t i = 0; i < title.size(); ++i) {
            if (lower(title[i]) == wanted && free(i)) return i;
        }
    }
    // Next the first letters of words, in order: "Save As" gives index 5 when s is taken and a is
    // not.
    for (std::size_t i = 0; i < title.size(); ++i) {
        const bool wordStart = i == 0 || title[i - 1] == ' ';
        if (wordStart && free(i)) return i;
    }
    for (std::size_t i = 0; i < title.size(); ++i) {
        if (free(i)) return i;
    }
    return std::string::npos;
}

}  // namespace

MenuRole roleOf(const MenuItem& item) {
    // An explicit role wins over the standard action. Settings and CheckForUpdates have no
    // standard action mapped to them here, so those items are recognised by their role alone.
    if (item.role != MenuRole::None) return item.role;
    switch (item.standard) {
        case StandardAction::About: return MenuRole::About;
        case StandardAction::Hide: return MenuRole::Hide;
        case StandardAction::Quit: return MenuRole::Quit;
        default: return MenuRole::None;
    }
}

namespace {

// Linux programs show the plainer of two keys that choose the same item: Ctrl+R for
// Reload, with Ctrl+Alt+R still working.
void showPlainerKey(MenuItem& item) {
    // Key and command are equal in the matching pair, so exchanging the option flags exchanges the
    // two shortcuts and loses neither.
    if (!item.option) return;
    for (auto& other : item.alsoAnswers) {
        if (other.key == item.key && other.command == item.command && !other.option) {
            std::swap(other.option, item.option);
            return;
        }
    }
}

// Finds the menu by exact title or inserts an empty one, with `at` cut down to the end of the
// list. The reference holds only until `menus` next grows, so use it at once.
Menu& menuTitled(std::vector<Menu>& menus, const std::string& title, std::size_t at) {
    for (Menu& m : menus) {
        if (m.title == title) return m;
    }
    return *menus.insert(menus.begin() + static_cast<std::ptrdiff_t>(std::min(at, menus.size())), Menu{title, {}});
}

void appendGroup(Menu& menu, std::vector<MenuItem> items) {
    if (items.empty()) return;
    // Sets the group apart from what is there already; in a newly made menu this separator would
    // lead, and tidySeparators removes it.
    menu.items.push_back(MenuItem::separatorItem());
    for (auto& item : items) menu.items.push_back(std::move(item));
    tidySeparators(menu.items);
}

}  // namespace

std::vector<Menu> linuxMenus(const std::vector<Menu>& menus, std::function<void()> showShortcuts) {
    std::vector<Menu> out;
    // Gathered from all the menus first, because their new places depend on which menus are left
    // afterwards.
    std::vector<MenuItem> about, updates, settings, quit;
    for (const Menu& menu : menus) {
        Menu copy = menu;
        std::vector<MenuItem> items;
        for (auto& item : copy.items) {
            // Has to come before the switch, which moves the item away.
            showPlainerKey(item);
            // What macOS calls zooming is maximising here.
            if (item.standard == StandardAction::Zoom) item.title = "Maximize";
            switch (roleOf(item)) {
                case MenuRole::About: about.push_back(std::move(item)); break;
                case MenuRole::CheckForUpdates: updates.push_back(std::move(item)); break;
                case MenuRole::Settings: settings.push_back(std::move(item)); break;
                case MenuRole::Quit: quit.push_back(std::move(item)); break;
                // Closing the window is how a Linux desktop puts a program away.
                case MenuRole::Hide: break;
                case MenuRole::None: items.push_back(std::move(item)); break;
            }
        }
        copy.items = std::move(items);
        tidySeparators(copy.items);
        // The application's own menu empties, and goes: Linux programs have none.
        if (!copy.items.empty()) out.push_back(std::move(copy));
    }
    // File goes in before Edit so that the positions come out right: with only View left, File at
    // 0 and then Edit at 1 give File, Edit, View. The other way round would give File, View, Edit.
    if (!quit.empty()) appendGroup(menuTitled(out, "File", 0), std::move(quit));
    if (!settings.empty()) appendGroup(menuTitled(out, "Edit", 1), std::move(settings));
    std::vector<MenuItem> help;
    if (showShortcuts) {
        MenuItem keys;
        keys.title = "Keyboard Shortcuts";
        keys.key = '?';
        keys.action = std::move(showShortcuts);
        help.push_back(std::move(keys));
        // Left dangling when neither updates nor about items follow; tidySeparators then drops it.
        help.push_back(MenuItem::separatorItem());
    }
    for (auto& item : updates) help.push_back(std::move(item));
    for (auto& item : about) help.push_back(std::move(item));
    tidySeparators(help);
    if (!help.empty()) out.push_back(Menu{"Help", std::move(help)});
    return out;
}

// The first item with the role, written as "File › Quit", or an empty string when there is none.
// After linuxMenus that is the answer for Hide, whose items are left out.
std::string menuPlace(const std::vector<Menu>& linux, MenuRole role) {
    for (const Menu& menu : linux) {
        for (const MenuItem& item : menu.items) {
            if (!item.separator && roleOf(item) == role) return menu.title + " \u203a " + item.title;
        }
    }
    return {};
}

// Returns one label per title, in the same order. `actions` may be shorter than `titles`; the rest
// count as having no standard action. For a plain "Close" followed by the standard "Copy", Copy
// takes c in the first pass, leaving "C_lose" and "_Copy".
std::vector<std::string> mnemonicLabels(const std::vector<std::string>& titles,
                                        const std::vector<StandardAction>& actions) {
    // npos stands for no mnemonic and never equals an index in the loop that writes the labels.
    std::vector<std::size_t> at(titles.size(), std::string::npos);
    std::string taken;
    // Standard actions choose first, so their customary letters are still free.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < titles.size(); ++i) {
            const StandardAction action = i < actions.size() ? actions[i] : StandardAction::None;
            const bool conventional = conventionalLetter(action) != 0;
            // The first pass takes only titles with a customary letter, the second only the
            // others, so each title is handled once.
            if ((pass == 0) != conventional || titles[i].empty()) continue;
            at[i] = chooseMnemonic(titles[i], action, taken);
            if (at[i] != std::string::npos) taken += lower(titles[i][at[i]]);
        }
    }
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        std::string label;
        for (std::size_t j = 0; j < titles[i].size(); ++j) {
            // A mnemonic is never itself an underscore, so this mark and the doubling below can't
            // fall on the same character: "Save_As" becomes "_Save__As".
            if (j == at[i]) label += '_';
            // A literal underscore would otherwise mark the next letter.
            if (titles[i][j] == '_') label += '_';
            label += titles[i][j];
        }
        labels.push_back(std::move(label));
    }
    return labels;
}

namespace {

using Activation = std::function<void()>;

void onActivate(GtkMenuItem*, gpointer data) {
    // A copy: the action may replace the menu, and with it this closure.
    Activation action = *static_cast<Activation*>(data);
    action();
}

GtkWidget* buildItem(const MenuItem& item, const std::string& label, GtkAccelGroup* group,
                     const std::function<void(StandardAction)>& perform) {
    if (item.separator) return gtk_separator_menu_item_new();
    GtkWidget* widget = gtk_menu_item_new_with_mnemonic(label.c_str());
    Activation action;
    if (item.standard != StandardAction::None) {
        // Holds its own copy of `perform`, since the item is activated long after buildMenuBar has
        // returned.
        action = [perform, standard = item.standard] { perform(standard); };
    } else {
        action = item.action;
    }
    if (action) {
        // The connection owns the heap copy: GLib passes it to freeHeldClosure when the handler
        // goes, at the latest with the widget.
        g_signal_connect_data(widget, "activate", G_CALLBACK(onActivate),
                              new Activation(std::move(action)), freeHeldClosure<Activation>,
                              GConnectFlags(0));
    }
    bool first = true;
    for (const Accelerator& a : acceleratorsOf(item)) {
        // The label shows the item's own key; further keys work without being shown.
        gtk_widget_add_accelerator(widget, "activate", group, a.key, a.modifiers,
                                   first ? GTK_ACCEL_VISIBLE : GtkAccelFlags(0));
        first = false;
    }
    return widget;
}

}  // namespace

MenuBarWidgets buildMenuBar(const std::vector<Menu>& menus,
                            std::function<void(StandardAction)> perform) {
    MenuBarWidgets built;
    // GTK hands out a new widget with a floating reference but an accelerator group with a full
    // one, hence retain here and adopt below. The keys work only once the caller has added the
    // group to a window.
    built.bar = GObjectPtr<GtkWidget>::retain(gtk_menu_bar_new());
    built.accelerators = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
    std::vector<std::string> menuTitles;
    for (const Menu& menu : menus) menuTitles.push_back(menu.title);
    const auto menuLabels = mnemonicLabels(menuTitles, {});
    for (std::size_t m = 0; m < menus.size(); ++m) {
        const Menu& menu = menus[m];
        GtkWidget* top = gtk_menu_item_new_with_mnemonic(menuLabels[m].c_str());
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), built.accelerators.get());
        std::vector<std::string> titles;
        std::vector<StandardAction> actions;
        for (const MenuItem& item : menu.items) {
            // An empty title keeps a separator from using up a letter, while its entry keeps
            // labels and items at the same index.
            titles.push_back(item.separator ? std::string() : item.title);
            actions.push_back(item.standard);
        }
        const auto labels = mnemonicLabels(titles, actions);
        for (std::size_t i = 0; i < menu.items.size(); ++i) {
            GtkWidget* widget = buildItem(menu.items[i], labels[i], built.accelerators.get(), perform);
            if (menu.items[i].standard == StandardAction::Zoom) {
                // The same letter while the item reads "Restore", where it is free.
                std::vector<std::string> restored = titles;
                restored[i] = "Restore";
                built.zoom = widget;
                // The label as built comes first, the one for "Restore" second. Should several
                // items have the Zoom action, the last one is recorded.
                built.zoomLabels = {labels[i], mnemonicLabels(restored, actions)[i]};
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), widget);
        }
        // GTK keeps no list of open windows in a menu, and there is only one window, so
        // a windows menu is shown as the plain menu it is.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
        gtk_menu_shell_append(GTK_MENU_SHELL(built.bar.get()), top);
    }
    // Widgets start hidden in GTK 3. This reaches the items inside the submenus too, without
    // popping the menus up.
    gtk_widget_show_all(built.bar.get());
    return built;
}

// Names in GTK's accelerator syntax, separated by spaces, which the shortcuts window reads as
// alternatives: "<Primary>r <Primary><Alt>r" for Ctrl+R that also answers Ctrl+Alt+R.
std::string acceleratorNames(const MenuItem& item) {
    std::string names;
    for (const Accelerator& a : acceleratorsOf(item)) {
        g_autofree char* name = gtk_accelerator_name(a.key, a.modifiers);
        if (!names.empty()) names += ' ';
        names += name;
    }
    return names;
}

// The window is returned unshown, for the caller to show; its contents are created visible so that
// showing the window is enough.
GtkWidget* buildShortcutsWindow(const std::vector<Menu>& menus) {
    GtkWidget* window = GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_WINDOW, "modal", TRUE, nullptr));
    GtkWidget* section = GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_SECTION, "section-name", "shortcuts",
                                                 "visible", TRUE, nullptr));
    for (const Menu& menu : menus) {
        // Created at the first item that has a key, so a menu without shortcuts leaves no empty
        // heading.
        GtkWidget* group = nullptr;
        for (const MenuItem& item : menu.items) {
            if (item.separator) continue;
            const std::string names = acceleratorNames(item);
            if (names.empty()) continue;
            if (!group) {
                group = GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_GROUP, "title", menu.title.c_str(),
                                                "visible", TRUE, nullptr));
            }
            GtkWidget* shortcut = GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_SHORTCUT, "title", item.title.c_str(),
                                                          "accelerator", names.c_str(), "visible", TRUE, nullptr));
            gtk_container_add(GTK_CONTAINER(group), shortcut);
        }
        if (group) gtk_container_add(GTK_CONTAINER(section), group);
    }
    gtk_container_add(GTK_CONTAINER(window), section);
    return window;
}

}  // namespace tarnwick::platform::gtk
