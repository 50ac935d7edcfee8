#include "menubar/menu_bar.h"

#include <utility>

namespace tarnwick {

MenuBar::MenuBar(std::string t, OpenMain o) : token(std::move(t)), openMain(std::move(o)) {}

std::unique_ptr<MenuBar> makeMenuBar(std::string token, OpenMain openMain) {
    return std::make_unique<MenuBar>(std::move(token), std::move(openMain));
}

}  // namespace tarnwick
