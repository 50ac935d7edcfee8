#pragma once
// The menu-bar monitor: an icon with the number of agents waiting for the user, a card with
// the server's menu-bar view, and the pollers behind them. One exists per process, from the
// first handover of the server page on; it is never replaced.

#include <functional>
#include <memory>
#include <string>

namespace tarnwick {

// Brings the main window forward and, when `path` is not empty, loads that server path
// ("?" and a query) into it with the token.
using OpenMain = std::function<void(const std::string& path)>;

class MenuBar {
public:
    MenuBar(std::string token, OpenMain openMain);
    virtual ~MenuBar() = default;
    MenuBar(const MenuBar&) = delete;
    MenuBar& operator=(const MenuBar&) = delete;

    const std::string token;
    const OpenMain openMain;
};

// The monitor for this platform. It shows nothing yet: the status item, the card and the
// pollers come later.
std::unique_ptr<MenuBar> makeMenuBar(std::string token, OpenMain openMain);

}  // namespace tarnwick
