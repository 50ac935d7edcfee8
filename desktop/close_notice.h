#pragma once
// What closing the main window says the first time: the window only hides, and a user who
// has not been told does not know where Tarnwick went or how to end it.

#include <string>

namespace tarnwick {

struct CloseNotice {
    std::string title;
    std::string body;
};

// The mark under which the window's saved state remembers that the notice was given.
inline constexpr const char* closeNoticeMark = "closeNoticeGiven";

// `trayShown`: a tray host shows the item, so the user can find Tarnwick there. `quitKey`
// is the Quit item's key as the platform writes it, `quitPlace` where its menus hold it
// ("File › Quit Tarnwick"; empty where the platform does not say).
CloseNotice closeNotice(bool trayShown, const std::string& quitKey, const std::string& quitPlace = {});

}  // namespace tarnwick
