// The main menu on GTK: key equivalents as accelerators, and the items they choose in a
// real window.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gtk_test_support.h"
#include "platform/gtk/gtk_menu.h"
#include "platform/gtk/gtk_ui.h"

namespace tarnwick::test {
namespace {

using platform::Menu;
using platform::MenuItem;
using platform::StandardAction;
using platform::gtk::Accelerator;
using platform::gtk::acceleratorFor;

// Checks the GTK menu code at two levels. The first tests pass small hand-written tables and
// models to acceleratorFor, mnemonicLabels, linuxMenus and menuPlace and compare what comes back,
// with no window involved. The MenuTest fixture then gives a macOS-style model to a real UiGtk,
// shows a window around a web view, and reads the result back from the GTK widgets. Its custom
// items append a word to a shared list when chosen, so a test can press a key and see which item
// answered. The fixture's tests run twice, with the menu set before the window is created and
// after it.
constexpr unsigned kCtrl = GDK_CONTROL_MASK;
constexpr unsigned kAlt = GDK_MOD1_MASK;
constexpr unsigned kShift = GDK_SHIFT_MASK;

// One row of the key table. The key, command and option fields go into acceleratorFor, keyval and
// modifiers are what must come out, and name becomes part of the test's name.
struct KeyCase {
    const char* name;
    char key;
    bool command;
    bool option;
    guint keyval;
    unsigned modifiers;
};

class MenuKeyTest : public testing::TestWithParam<KeyCase> {};

// A capital letter in the model stands for Shift, and the keyval stays lower case. 'Z' with
// command set must therefore give GDK_KEY_z with Ctrl and Shift, not GDK_KEY_Z with Ctrl.
TEST_P(MenuKeyTest, CommandIsCtrlOptionIsAltCapitalIsShift) {
    const KeyCase& c = GetParam();
    auto a = acceleratorFor(c.key, c.command, c.option);
    // This has to be the fatal kind of check, because the next line dereferences the optional and
    // that is undefined when it is empty.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, (Accelerator{c.keyval, GdkModifierType(c.modifiers)}));
}

// The names returned by the lambda must be unique and made of letters and digits, since GoogleTest
// builds test names from them. The Bare row shows that a key without command or option still
// yields an accelerator, with no modifiers at all.
INSTANTIATE_TEST_SUITE_P(
    Keys, MenuKeyTest,
    testing::Values(KeyCase{"Quit", 'q', true, false, GDK_KEY_q, kCtrl},
                    KeyCase{"Redo", 'Z', true, false, GDK_KEY_z, kCtrl | kShift},
                    KeyCase{"Reload", 'r', true, true, GDK_KEY_r, kCtrl | kAlt},
                    KeyCase{"Settings", ',', true, false, GDK_KEY_comma, kCtrl},
                    KeyCase{"Digit", '2', true, false, GDK_KEY_2, kCtrl},
                    KeyCase{"Bare", 'k', false, false, GDK_KEY_k, 0}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// Key 0 means the item has no key equivalent. The command flag is set here to show that a modifier
// alone does not make an accelerator.
TEST(MenuKeyTest, NoKeyMeansNoAccelerator) {
    EXPECT_FALSE(acceleratorFor(0, true, false).has_value());
}

// Each case is one set of siblings, labelled together because a letter given to one entry is taken
// for those after it. An empty title is a separator: it gets an empty label but keeps its slot, so
// titles, actions and labels stay aligned by index. The actions list may be left empty when no
// title has a standard action.
TEST(MenuMnemonicTest, EveryEntryGetsALetterNoSiblingUses) {
    using A = StandardAction;
    struct Case {
        const char* name;
        std::vector<std::string> titles;
        std::vector<StandardAction> actions;
        std::vector<std::string> labels;
    };
    // Two cases worked through. In "Reload" the R already belongs to "Review" and there is no
    // second word, so the mark moves to the next free letter and gives "R_eload". In "_x" the
    // literal underscore is doubled and the marker then goes before the x, which makes three
    // underscores. The last case shows that a digit can carry the mnemonic while the ellipsis and
    // the space cannot.
    const std::vector<Case> cases = {
        {"the bar", {"Tarnwick", "File", "Edit", "View", "Window", "Help"}, {},
         {"_Tarnwick", "_File", "_Edit", "_View", "_Window", "_Help"}},
        {"edit: the customary letters first",
         {"Undo", "Redo", "", "Cut", "Copy", "Paste", "Select All", "", "Search"},
         {A::Undo, A::Redo, A::None, A::Cut, A::Copy, A::Paste, A::SelectAll, A::None, A::None},
         {"_Undo", "_Redo", "", "Cu_t", "_Copy", "_Paste", "Select _All", "", "_Search"}},
        {"a taken first letter moves to the next word, then to any letter",
         {"Now", "Work", "Review", "", "Reload"}, {},
         {"_Now", "_Work", "_Review", "", "R_eload"}},
        {"literal underscores are doubled", {"snake_case", "_x"}, {}, {"_snake__case", "___x"}},
        {"no letter left: no mnemonic, still doubled underscores", {"a", "a_"}, {}, {"_a", "a__"}},
        {"non-letters are passed over", {"\u2026 42"}, {}, {"\u2026 _42"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::gtk::mnemonicLabels(c.titles, c.actions), c.labels) << c.name;
    }
}

// The places GNOME and KDE programs give the items whose place is the platform's, from a
// model laid out as macOS lays it out.
TEST(LinuxMenusTest, RolesGoWhereLinuxProgramsHaveThem) {
    using platform::MenuRole;
    // Builds a row without key or action, since this test looks mainly at where rows end up and
    // what they are called.
    auto row = [](std::string title, MenuRole role = MenuRole::None, StandardAction standard = StandardAction::None) {
        MenuItem m;
        m.title = std::move(title);
        m.role = role;
        m.standard = standard;
        return m;
    };
    MenuItem reload = row("Reload");
    reload.key = 'r';
    reload.option = true;
    // The model gives Reload the key r with option, plus a second key without it. linuxMenus is
    // expected to swap the two, so the plain one becomes the key on show.
    reload.alsoAnswers.push_back({'r', true, false});
    const std::vector<Menu> given = {
        {"Tarnwick",
         {row("About Tarnwick", MenuRole::About, StandardAction::About), row("Check for Updates…", MenuRole::CheckForUpdates),
          MenuItem::separatorItem(), row("Settings…", MenuRole::Settings), MenuItem::separatorItem(),
          row("Hide Tarnwick", MenuRole::Hide, StandardAction::Hide), row("Quit Tarnwick", MenuRole::Quit, StandardAction::Quit)}},
        {"File", {row("New Task"), MenuItem::separatorItem(), row("Close Window", MenuRole::None, StandardAction::CloseWindow)}},
        {"Edit", {row("Undo"), row("Search")}},
        {"View", {row("Now"), reload}},
        {"Window", {row("Minimize", MenuRole::None, StandardAction::Minimize), row("Zoom", MenuRole::None, StandardAction::Zoom)}},
    };
    // The callback only has to exist here: its presence is what adds the Keyboard Shortcuts item,
    // and nothing in this test calls it.
    const auto menus = platform::gtk::linuxMenus(given, [] {});
    std::vector<std::string> layout;
    for (const Menu& m : menus) {
        std::string line = m.title + ":";
        for (const MenuItem& i : m.items) line += " " + (i.separator ? std::string("-") : i.title);
        layout.push_back(line);
    }
    // The application menu disappears and its rows are spread out: Quit ends File, Settings ends
    // Edit, and Updates and About go to a Help menu the model did not have. Hide is dropped, Zoom
    // is renamed Maximize, and the separators the moved rows leave behind do not show up anywhere.
    EXPECT_EQ(layout, (std::vector<std::string>{
                          "File: New Task - Close Window - Quit Tarnwick",
                          "Edit: Undo Search - Settings…",
                          "View: Now Reload",
                          "Window: Minimize Maximize",
                          "Help: Keyboard Shortcuts - Check for Updates… About Tarnwick",
                      }));
    // Reload shows Ctrl+R and still answers Ctrl+Alt+R.
    const MenuItem& shown = menus[2].items[1];
    // Together these checks pin the swap: the main key has lost option, and the single alternative
    // now has it. The size is asserted first because the following line indexes the list.
    EXPECT_FALSE(shown.option);
    ASSERT_EQ(shown.alsoAnswers.size(), 1u);
    EXPECT_TRUE(shown.alsoAnswers[0].option);
    EXPECT_EQ(menus[4].items[0].key, '?');
    EXPECT_EQ(platform::gtk::menuPlace(menus, MenuRole::Quit), "File › Quit Tarnwick");
    // A role with no row left in the menus gives an empty string rather than a path.
    EXPECT_EQ(platform::gtk::menuPlace(menus, MenuRole::Hide), "");
    // Without a way to show them, no shortcuts item.
    EXPECT_EQ(platform::gtk::linuxMenus(given).back().items.front().title, "Check for Updates…");
}

MenuItem item(std::string title, char key, std::function<void()> action, bool option = false) {
    MenuItem m;
    m.title = std::move(title);
    m.key = key;
    m.option = option;
    m.action = std::move(action);
    return m;
}

// Leaves the action unset, so whatever the item does has to come from its StandardAction.
MenuItem standardItem(std::string title, char key, StandardAction standard) {
    MenuItem m;
    m.title = std::move(title);
    m.key = key;
    m.standard = standard;
    return m;
}

// Builds the menu, a window around a web view, and shows it, with the menu set before or
// after the window exists.
class MenuTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The inner lambda keeps its own copy of the word, because the parameter is gone once
        // record returns, long before the item is chosen.
        auto record = [this](std::string word) { return [this, word] { chosen.push_back(word); }; };
        MenuItem reload = item("Reload", 'r', record("reload"), true);
        reload.alsoAnswers.push_back({'r', true, false});
        MenuItem settings = item("Settings…", ',', record("settings"));
        settings.role = platform::MenuRole::Settings;
        // Search and Shifted differ only in the case of their key, k against K, so they must come
        // out as Ctrl+K and Ctrl+Shift+K. Other tests depend on positions in this model: the About
        // test edits the first item of the first menu.
        menus = {
            {"Tarnwick",
             {standardItem("About Tarnwick", 0, StandardAction::About),
              MenuItem::separatorItem(), settings, MenuItem::separatorItem(), standardItem("Hide Tarnwick", 'h', StandardAction::Hide),
              standardItem("Quit Tarnwick", 'q', StandardAction::Quit)}},
            {"File",
             {item("New Task", 'n', record("new-ticket")), MenuItem::separatorItem(),
              standardItem("Close Window", 'w', StandardAction::CloseWindow)}},
            {"Edit",
             {standardItem("Select All", 'a', StandardAction::SelectAll),
              item("Search", 'k', record("search")), item("Shifted", 'K', record("shifted"))}},
            {"View", {item("Now", '1', record("now")), reload}},
            {"Window", {standardItem("Minimize", 'm', StandardAction::Minimize), standardItem("Zoom", 0, StandardAction::Zoom)}},
        };
        // The parameter decides which side of the window's creation setMainMenu falls on. Both
        // orders must lead to the same bar, and the window is presented only after both steps.
        bool menuFirst = GetParam();
        if (menuFirst) ui.setMainMenu(menus);
        view = ui.createWebView({});
        platform::WindowOptions options{"Tarnwick", {900, 600}, {}, ""};
        window = ui.createWindow(options, *view);
        if (!menuFirst) ui.setMainMenu(menus);
        window->present();
        // Allocations, focus and GdkWindows are only meaningful once the widget is mapped, so no
        // test body starts before that. If the wait fails, the fatal assertion makes GoogleTest
        // skip the body.
        ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(webWidget()); }));
    }
    // The window goes before the view it was built around, and both go while ui is still alive.
    // Draining afterwards lets events queued by the teardown run here rather than in the next
    // test.
    void TearDown() override {
        window.reset();
        view.reset();
        drainEvents();
    }

    // The downcast is unchecked and holds because the view was created by UiGtk.
    GtkWidget* webWidget() { return static_cast<platform::gtk::WebViewGtk&>(*view).widget(); }
    GtkWindow* gtkWindow() { return ui.mainWindow()->window(); }
    // Activates the accelerator through the groups attached to the window instead of sending a key
    // event, so keyboard focus plays no part. The result is false when no accelerator took the
    // key.
    bool press(guint keyval, unsigned modifiers) {
        return gtk_accel_groups_activate(G_OBJECT(gtkWindow()), keyval,
                                         GdkModifierType(modifiers));
    }

    platform::gtk::UiGtk ui;
    std::vector<Menu> menus;
    std::unique_ptr<platform::WebView> view;
    std::unique_ptr<platform::Window> window;
    std::vector<std::string> chosen;
};

TEST_P(MenuTest, KeysChooseTheirItems) {
    struct Press {
        guint keyval;
        unsigned modifiers;
        const char* chosen;  // nullptr: no item answers
    };
    // Reload appears twice because both of its keys must choose it. The later rows guard against
    // loose matching: a bare n, Alt+1 and Ctrl+Alt+N resemble real keys but differ in their
    // modifiers, and must not be answered.
    const std::vector<Press> presses = {
        {GDK_KEY_comma, kCtrl, "settings"},   {GDK_KEY_n, kCtrl, "new-ticket"},
        {GDK_KEY_k, kCtrl, "search"},         {GDK_KEY_k, kCtrl | kShift, "shifted"},
        {GDK_KEY_1, kCtrl, "now"},            {GDK_KEY_r, kCtrl | kAlt, "reload"},
        {GDK_KEY_r, kCtrl, "reload"},         {GDK_KEY_n, 0, nullptr},
        {GDK_KEY_1, kAlt, nullptr},           {GDK_KEY_n, kCtrl | kAlt, nullptr},
        // Hiding has no item on Linux: closing the window puts it away.
        {GDK_KEY_h, kCtrl, nullptr},
    };
    for (const Press& p : presses) {
        // Without this, words from earlier presses would pile up and the comparison with a single
        // word would fail.
        chosen.clear();
        bool answered = press(p.keyval, p.modifiers);
        std::string what = gdk_keyval_name(p.keyval) + std::string(" ") + std::to_string(p.modifiers);
        if (p.chosen) {
            EXPECT_TRUE(answered) << what;
            // Comparing the whole list also catches an action that runs twice for one press, or a
            // second item answering the same key.
            EXPECT_EQ(chosen, std::vector<std::string>{p.chosen}) << what;
        } else {
            EXPECT_FALSE(answered) << what;
            EXPECT_TRUE(chosen.empty()) << what;
        }
    }
}

TEST_P(MenuTest, MenuBarSitsAboveTheContentWithoutShrinkingIt) {
    GtkAllocation web;
    gtk_widget_get_allocation(webWidget(), &web);
    GtkWidget* box = gtk_widget_get_parent(webWidget());
    // The automatic cleanup frees the list only; the widgets in it still belong to the box.
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(box));
    ASSERT_EQ(g_list_length(children), 2u);
    GtkWidget* bar = GTK_WIDGET(children->data);
    ASSERT_TRUE(GTK_IS_MENU_BAR(bar));
    GtkAllocation barBox;
    gtk_widget_get_allocation(bar, &barBox);
    // The bar's bottom edge may touch the top of the page but not pass it. With a bar at y 0 and
    // 30 pixels high, for example, the page would have to start at 30 or lower.
    EXPECT_LE(barBox.y + barBox.height, web.y);
    // The exact content size is checked only in the menu-first order; in the other order the test
    // checks just the stacking.
    if (GetParam()) {
        // Set before the window was first shown, the bar adds to the window instead.
        EXPECT_EQ(window->contentSize().width, 900);
        EXPECT_EQ(window->contentSize().height, 600);
    }
}

// Ctrl+W hides the window and does not destroy it, which is why the same object can be presented
// again.
TEST_P(MenuTest, CloseWindowHidesIt) {
    ASSERT_TRUE(press(GDK_KEY_w, kCtrl));
    EXPECT_FALSE(window->visible());
    window->present();
    EXPECT_TRUE(window->visible());
}

TEST_P(MenuTest, SelectAllActsOnThePage) {
    auto& web = static_cast<platform::gtk::WebViewGtk&>(*view);
    ASSERT_TRUE(loadHtmlAndWait(web, "<body contenteditable>alpha beta</body>"));
    // Select All has to land in the page, so the web view takes the focus before the key is
    // pressed.
    gtk_widget_grab_focus(webWidget());
    ASSERT_TRUE(press(GDK_KEY_a, kCtrl));
    std::string selected;
    // The selection is made by the page, not by the time press returns, so the script is asked
    // again until it reports some text. The last answer stays in selected for the comparison
    // below.
    ASSERT_TRUE(spinUntil([&] {
        selected = callAndWait(web, "return String(getSelection())");
        return !selected.empty();
    }));
    EXPECT_EQ(selected, "alpha beta");
}

TEST_P(MenuTest, MenusAnswerAltAndTheirLetter) {
    GtkWidget* box = gtk_widget_get_parent(webWidget());
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(box));
    GtkWidget* bar = GTK_WIDGET(children->data);
    ASSERT_TRUE(GTK_IS_MENU_BAR(bar));
    std::vector<std::string> labels;
    g_autoptr(GList) tops = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* l = tops; l; l = l->next) labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
    EXPECT_EQ(labels, (std::vector<std::string>{"_File", "_Edit", "_View", "_Window", "_Help"}));
    // Alt+F is the File menu's; Alt+Q is nobody's.
    EXPECT_TRUE(gtk_window_mnemonic_activate(gtkWindow(), GDK_KEY_f, GdkModifierType(kAlt)));
    // The submenu opens through the main loop, so the test waits for it to be mapped. Item 0 is
    // File, as the label check above has established.
    ASSERT_TRUE(spinUntil([&] {
        GtkWidget* file = gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(tops, 0)));
        return gtk_widget_get_mapped(file);
    }));
    // Closes the open menu so that the next mnemonic is tried against a bar at rest. The Q of Quit
    // belongs to the inside of File and must not be reachable from there.
    gtk_menu_shell_cancel(GTK_MENU_SHELL(bar));
    EXPECT_FALSE(gtk_window_mnemonic_activate(gtkWindow(), GDK_KEY_q, GdkModifierType(kAlt)));
}

TEST_P(MenuTest, AboutShowsIconVersionDescriptionLicenceAndCopiesTheDetails) {
    // This is a reference into the fixture's own model. The changes reach the UI only through the
    // second setMainMenu call, since SetUp already passed the model on without them.
    MenuItem& about = menus[0].items[0];
    about.aboutName = "Tarnwick";
    about.aboutVersion = "1.4.2";
    about.aboutDescription = "One line";
    about.aboutLicense = "All rights reserved.";
    // Stands in for the doctor: whatever it prints is what is copied.
    about.aboutDetailsCommand = {"/bin/echo", "display: fine <x>"};
    ui.setMainMenu(menus);
    ui.perform(StandardAction::About);
    ASSERT_NE(ui.aboutDialog(), nullptr);
    GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(ui.aboutDialog());
    EXPECT_STREQ(gtk_about_dialog_get_program_name(dialog), "Tarnwick");
    EXPECT_STREQ(gtk_about_dialog_get_version(dialog), "1.4.2");
    EXPECT_STREQ(gtk_about_dialog_get_comments(dialog), "One line");
    EXPECT_STREQ(gtk_about_dialog_get_license(dialog), "All rights reserved.");
    EXPECT_STREQ(gtk_about_dialog_get_logo_icon_name(dialog), platform::gtk::UiGtk::kApplicationIcon);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), gtkWindow());

    GtkWidget* copy = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), platform::gtk::UiGtk::kCopyDetailsResponse);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(copy)), "Copy Details");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Puts a known text on the clipboard so the wait below can tell when the copy has replaced it.
    gtk_clipboard_set_text(clipboard, "before", -1);
    gtk_button_clicked(GTK_BUTTON(copy));
    std::string copied;
    EXPECT_TRUE(spinUntil([&] {
        // The returned string belongs to the caller and is null when the clipboard holds no text.
        // Null is turned into an empty string, which also ends the wait, and the comparison
        // afterwards then fails.
        g_autofree char* text = gtk_clipboard_wait_for_text(clipboard);
        copied = text ? text : "";
        return copied != "before";
    }));
    // The first line is the name and version, and the command's output follows unchanged,
    // including the newline echo adds. The angle brackets must survive as plain text.
    EXPECT_EQ(copied, "Tarnwick 1.4.2\ndisplay: fine <x>\n");
    // The button says so for a moment, then reads as before.
    EXPECT_TRUE(spinUntil([&] { return std::string(gtk_button_get_label(GTK_BUTTON(copy))) == "Copied"; }));
    // This wait proves something only after the one before it, because the button already read
    // "Copy Details" before the click.
    EXPECT_TRUE(spinUntil([&] { return std::string(gtk_button_get_label(GTK_BUTTON(copy))) == "Copy Details"; }));
    // The panel stays open for another look.
    EXPECT_TRUE(gtk_widget_get_visible(ui.aboutDialog()));
}

// The bar's rows with the keys their labels show, "-" for a separator, one line a menu.
std::vector<std::string> barRows(GtkWidget* bar) {
    std::vector<std::string> rows;
    g_autoptr(GList) tops = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* t = tops; t; t = t->next) {
        std::string line = gtk_menu_item_get_label(GTK_MENU_ITEM(t->data)) + std::string(":");
        g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))));
        for (GList* i = items; i; i = i->next) {
            if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) {
                line += " -";
                continue;
            }
            line += std::string(" ") + gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
            // The key the label shows: the item's visible accelerator.
            g_autoptr(GList) closures = gtk_widget_list_accel_closures(GTK_WIDGET(i->data));
            for (GList* c = closures; c; c = c->next) {
                auto* closure = static_cast<GClosure*>(c->data);
                GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
                // The lambda captures nothing, so it can convert to the C callback type; the
                // closure sought travels through the user data pointer instead.
                GtkAccelKey* key = group ? gtk_accel_group_find(group, [](GtkAccelKey*, GClosure* found, gpointer wanted) -> gboolean {
                    return found == wanted;
                }, closure) : nullptr;
                // Hidden keys are left out. Reload also answers Ctrl+Alt+R, yet its row must read
                // only "[Ctrl+R]".
                if (!key || !(key->accel_flags & GTK_ACCEL_VISIBLE)) continue;
                g_autofree char* name = gtk_accelerator_get_label(key->accel_key, key->accel_mods);
                line += std::string("[") + name + "]";
            }
        }
        rows.push_back(line);
    }
    return rows;
}

// Relies on the bar being the first child of the box that holds the web view. The pointer outlives
// the list because the box owns the bar.
GtkWidget* barOf(GtkWidget* web) {
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(web)));
    return GTK_WIDGET(children->data);
}

// What the menu bar holds, as a user reads it: Quit last in File, Settings in Edit, no Hide,
// Help's items; and the shortcuts window, reached by Ctrl+?, lists exactly the keys the bar's
// rows show, under the same menus.
TEST_P(MenuTest, TheBarAndTheShortcutsWindowAgree) {
    // Mnemonics and keys are checked in one go. In Edit, Search takes the S, so Shifted falls back
    // to h and Settings to e, while Select All is marked at its customary A.
    EXPECT_EQ(barRows(barOf(webWidget())),
              (std::vector<std::string>{
                  "_File: _New Task[Ctrl+N] - _Close Window[Ctrl+W] - _Quit Tarnwick[Ctrl+Q]",
                  "_Edit: Select _All[Ctrl+A] _Search[Ctrl+K] S_hifted[Shift+Ctrl+K] - S_ettings…[Ctrl+,]",
                  "_View: _Now[Ctrl+1] _Reload[Ctrl+R]",
                  "_Window: _Minimize[Ctrl+M] M_aximize",
                  "_Help: _Keyboard Shortcuts[Ctrl+?] - _About Tarnwick",
              }));

    // The shortcuts window does not exist until it is first asked for, so finding it after the key
    // press shows that the key created it.
    ASSERT_EQ(ui.shortcutsWindow(), nullptr);
    ASSERT_TRUE(press(GDK_KEY_question, kCtrl));
    ASSERT_NE(ui.shortcutsWindow(), nullptr);
    EXPECT_TRUE(GTK_IS_SHORTCUTS_WINDOW(ui.shortcutsWindow()));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(ui.shortcutsWindow())), gtkWindow());
    // Its groups and shortcuts, read back from the widgets, against the model the bar was
    // built from.
    std::vector<std::string> listed;
    // Walks the widget tree depth first, handing the title of the nearest group down to the
    // shortcuts inside it. It is a std::function because the lambda calls itself by name, which a
    // plain auto variable would not allow.
    std::function<void(GtkWidget*, const std::string&)> walk = [&](GtkWidget* w, const std::string& group) {
        if (GTK_IS_SHORTCUTS_SHORTCUT(w)) {
            g_autofree char* title = nullptr;
            g_autofree char* accelerator = nullptr;
            // g_object_get hands back newly allocated strings, so both are freed automatically at
            // the end of the block.
            g_object_get(w, "title", &title, "accelerator", &accelerator, nullptr);
            listed.push_back(group + ": " + title + " = " + accelerator);
            return;
        }
        std::string inner = group;
        if (GTK_IS_SHORTCUTS_GROUP(w)) {
            g_autofree char* title = nullptr;
            g_object_get(w, "title", &title, nullptr);
            inner = title;
        }
        if (GTK_IS_CONTAINER(w)) {
            g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(w));
            for (GList* c = children; c; c = c->next) walk(GTK_WIDGET(c->data), inner);
        }
    };
    walk(ui.shortcutsWindow(), "");
    std::vector<std::string> expected;
    for (const Menu& m : ui.shownMenus()) {
        for (const MenuItem& i : m.items) {
            const std::string names = platform::gtk::acceleratorNames(i);
            // Separators and rows without a key, such as About, have nothing to list. Order
            // matters in the comparison: the window must follow the menus from top to bottom.
            if (!i.separator && !names.empty()) expected.push_back(m.title + ": " + i.title + " = " + names);
        }
    }
    EXPECT_EQ(listed, expected);
    // Reload lists both of its keys.
    const auto reload = std::find_if(listed.begin(), listed.end(), [](const std::string& l) { return l.rfind("View: Reload = ", 0) == 0; });
    ASSERT_NE(reload, listed.end());
    // Counts keys by counting spaces. "View: Reload = " has three, and a fourth separates two
    // accelerator names; with a single key the count would be 3.
    EXPECT_EQ(std::count(reload->begin(), reload->end(), ' '), 4) << *reload;
}

TEST_P(MenuTest, MaximizeReadsRestoreWhileTheWindowIsMaximised) {
    std::vector<std::string> rows = barRows(barOf(webWidget()));
    ASSERT_EQ(rows[3], "_Window: _Minimize[Ctrl+M] M_aximize");
    // The test display has no window manager to maximise windows, so the window hears of it
    // as it would from one.
    auto tell = [&](GdkWindowState state) {
        GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
        // gdk_event_free drops a reference on the event's window, so the event needs one of its
        // own. Without the extra reference the real window would lose one it still needs.
        event->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(gtkWindow()))));
        event->window_state.changed_mask = GDK_WINDOW_STATE_MAXIMIZED;
        event->window_state.new_window_state = state;
        // The event is handled before this call returns, so the labels can be read straight
        // afterwards without spinning the loop.
        gtk_main_do_event(event);
        gdk_event_free(event);
    };
    tell(GDK_WINDOW_STATE_MAXIMIZED);
    // The mnemonic is worked out again along with the name: Maximize has to use its a because
    // Minimize holds the M, while Restore is free to use its R.
    EXPECT_EQ(barRows(barOf(webWidget()))[3], "_Window: _Minimize[Ctrl+M] _Restore");
    // A state of 0 with the maximised bit marked as changed tells the window it is no longer
    // maximised, and the label must go back.
    tell(GdkWindowState(0));
    EXPECT_EQ(barRows(barOf(webWidget()))[3], "_Window: _Minimize[Ctrl+M] M_aximize");
}

INSTANTIATE_TEST_SUITE_P(Order, MenuTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "MenuBeforeWindow" : "MenuAfterWindow";
                         });

}  // namespace
}  // namespace tarnwick::test
