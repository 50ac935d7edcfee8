#pragma once
// The main menu as data: five menus whose rows are either actions the platform performs
// itself or callbacks into the App. Built once at launch and never changed.

#include <functional>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace tarnwick {

struct MenuHandlers {
    // A command word for the page ("settings", "new-ticket", "search", "now", "board",
    // "usage").
    std::function<void(const std::string& word)> command;
    std::function<void()> reload;
    // Only called when the menu was built with the update item.
    std::function<void()> checkForUpdates;
};

// "Tarnwick", "File", "Edit", "View" and "Window", in that order. "Check for Updates…" is
// the application menu's second row exactly when `withUpdater` is true.
std::vector<platform::Menu> mainMenu(const MenuHandlers& handlers, bool withUpdater);

// The script that raises the desktop command event in the page.
std::string commandEventScript(const std::string& word);

}  // namespace tarnwick
