#include "platform/gtk/gtk_menu.h"

#include <memory>

namespace tarnwick::platform::gtk {

std::optional<Accelerator> acceleratorFor(char key, bool command, bool option) {
    if (key == 0) return std::nullopt;
    auto c = static_cast<unsigned char>(key);
    unsigned modifiers = 0;
    if (command) modifiers |= GDK_CONTROL_MASK;
    if (option) modifiers |= GDK_MOD1_MASK;
    // GTK matches a shifted letter by its lower-case key value plus Shift.
    if (c >= 'A' && c <= 'Z') {
        modifiers |= GDK_SHIFT_MASK;
        c = static_cast<unsigned char>(c - 'A' + 'a');
    }
    guint keyval = gdk_unicode_to_keyval(c);
    if (keyval == 0 || (keyval & 0x01000000)) return std::nullopt;  // no key of its own
    return Accelerator{keyval, GdkModifierType(modifiers)};
}

std::vector<Accelerator> acceleratorsOf(const MenuItem& item) {
    std::vector<Accelerator> all;
    if (auto a = acceleratorFor(item.key, item.command, item.option)) all.push_back(*a);
    for (const auto& s : item.alsoAnswers) {
        if (auto a = acceleratorFor(s.key, s.command, s.option)) all.push_back(*a);
    }
    return all;
}

namespace {

using Activation = std::function<void()>;

void onActivate(GtkMenuItem*, gpointer data) {
    // A copy: the action may replace the menu, and with it this closure.
    Activation action = *static_cast<Activation*>(data);
    action();
}

GtkWidget* buildItem(const MenuItem& item, GtkAccelGroup* group,
                     const std::function<void(StandardAction)>& perform) {
    if (item.separator) return gtk_separator_menu_item_new();
    // A plain label: titles are the program's own text, with no mnemonic underscores.
    GtkWidget* widget = gtk_menu_item_new_with_label(item.title.c_str());
    Activation action;
    if (item.standard != StandardAction::None) {
        action = [perform, standard = item.standard] { perform(standard); };
    } else {
        action = item.action;
    }
    if (action) {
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
    built.bar = GObjectPtr<GtkWidget>::retain(gtk_menu_bar_new());
    built.accelerators = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
    for (const Menu& menu : menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), built.accelerators.get());
        for (const MenuItem& item : menu.items) {
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu),
                                  buildItem(item, built.accelerators.get(), perform));
        }
        // GTK keeps no list of open windows in a menu, and there is only one window, so
        // a windows menu is shown as the plain menu it is.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
        gtk_menu_shell_append(GTK_MENU_SHELL(built.bar.get()), top);
    }
    gtk_widget_show_all(built.bar.get());
    return built;
}

}  // namespace tarnwick::platform::gtk
