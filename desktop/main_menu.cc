/*
 * Builds the main menu as plain data, and the script that carries a menu command into the page.
 * Small helpers make the rows: one names a standard action, another holds a callback copied out of
 * the handlers, so the caller's MenuHandlers need not outlive the call. A command row hands its
 * fixed word to the command handler, and commandEventScript turns such a word into a page event.
 */
#include "desktop/main_menu.h"

#include <filesystem>

#include "launcher/environment.h"

namespace tarnwick {

namespace {

using platform::Menu;
using platform::MenuItem;
using platform::StandardAction;

MenuItem standard(std::string title, StandardAction action, char key = 0, platform::MenuRole role = platform::MenuRole::None) {
    MenuItem item;
    item.title = std::move(title);
    item.standard = action;
    item.key = key;
    item.role = role;
    return item;
}

// Takes and returns the row by value, so a row made by callback() or command(), which set no role,
// can be given one in the same expression.
MenuItem withRole(MenuItem item, platform::MenuRole role) {
    item.role = role;
    return item;
}

MenuItem callback(std::string title, char key, std::function<void()> action) {
    MenuItem item;
    item.title = std::move(title);
    item.key = key;
    item.action = std::move(action);
    return item;
}

// The lambda owns copies of the handler and the word. Capturing `h` by reference would leave it
// dangling when the row is chosen, long after mainMenu has returned.
MenuItem command(const MenuHandlers& h, std::string title, char key, std::string word) {
    return callback(std::move(title), key, [run = h.command, word = std::move(word)] { run(word); });
}

}  // namespace

std::vector<Menu> mainMenu(const MenuHandlers& h, bool withUpdater) {
    std::vector<Menu> menus;

    Menu app{"Tarnwick", {}};
    // The doctor's path below is derived from the resources folder: /x/Resources gives
    // /x/MacOS/tarnwick-doctor. A trailing slash there would break this, as parent_path() would
    // then drop only the slash.
    MenuItem about = standard("About Tarnwick", StandardAction::About, 0, platform::MenuRole::About);
    about.aboutName = "Tarnwick";
    about.aboutVersion = record().appVersion;
    about.aboutDescription = "The local server's board in a window of its own";
    about.aboutLicense =
        "Copyright 2026 The Tarnwick developers. All rights reserved.\n"
        "This program may be installed and used as distributed; it may not be redistributed "
        "in modified form without the permission of the copyright holders.";
    // The doctor beside the executable says what this desktop offers and lacks, which is
    // what a bug report needs.
    about.aboutDetailsCommand = {
        (std::filesystem::path(record().resources).parent_path() / "MacOS" / "tarnwick-doctor").string()};
    app.items.push_back(std::move(about));
    if (withUpdater) {
        app.items.push_back(withRole(callback("Check for Updates\u2026", 0, h.checkForUpdates), platform::MenuRole::CheckForUpdates));
    }
    // Stands outside the branch, so About is set apart from Settings with or without the update
    // row.
    app.items.push_back(MenuItem::separatorItem());
    app.items.push_back(withRole(command(h, "Settings\u2026", ',', "settings"), platform::MenuRole::Settings));
    app.items.push_back(MenuItem::separatorItem());
    app.items.push_back(standard("Hide Tarnwick", StandardAction::Hide, 'h', platform::MenuRole::Hide));
    app.items.push_back(standard("Quit Tarnwick", StandardAction::Quit, 'q', platform::MenuRole::Quit));
    menus.push_back(std::move(app));

    menus.push_back(Menu{"File",
                         {
                             command(h, "New Task", 'n', "new-ticket"),
                             MenuItem::separatorItem(),
                             standard("Close Window", StandardAction::CloseWindow, 'w'),
                         }});

    // Undo and Redo differ only in the case of their key, 'z' and 'Z'.
    menus.push_back(Menu{"Edit",
                         {
                             standard("Undo", StandardAction::Undo, 'z'),
                             standard("Redo", StandardAction::Redo, 'Z'),
                             MenuItem::separatorItem(),
                             standard("Cut", StandardAction::Cut, 'x'),
                             standard("Copy", StandardAction::Copy, 'c'),
                             standard("Paste", StandardAction::Paste, 'v'),
                             standard("Select All", StandardAction::SelectAll, 'a'),
                             MenuItem::separatorItem(),
                             command(h, "Search", 'k', "search"),
                         }});

    MenuItem reload = callback("Reload", 'r', h.reload);
    reload.option = true;
    // The status pages tell the user to press the primary modifier with R alone.
    reload.alsoAnswers.push_back({'r', true, false});
    // Titles and words are separate: "Work" sends "board" and "Review" sends "usage". A title can
    // be reworded freely, while a changed word must change in the page too.
    menus.push_back(Menu{"View",
                         {
                             command(h, "Now", '1', "now"),
                             command(h, "Work", '2', "board"),
                             command(h, "Review", '3', "usage"),
                             MenuItem::separatorItem(),
                             std::move(reload),
                         }});

    Menu window{"Window",
                {
                    standard("Minimize", StandardAction::Minimize, 'm'),
                    standard("Zoom", StandardAction::Zoom),
                }};
    window.windowsMenu = true;
    menus.push_back(std::move(window));

    return menus;
}

// For "search" the script ends in detail: 'search'. A new word must hold no quote, backslash or
// line break, since it would break the string literal.
std::string commandEventScript(const std::string& word) {
    // The words are fixed identifiers of the menu table, so they go in unescaped.
    return "window.dispatchEvent(new CustomEvent('tarnwick:command', { detail: '" + word + "' }))";
}

}  // namespace tarnwick
