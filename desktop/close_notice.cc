#include "desktop/close_notice.h"

#include "desktop/app.h"
#include "menubar/menu_bar.h"
#include "platform/tray.h"

namespace tarnwick {

CloseNotice closeNotice(bool trayShown, const std::string& quitKey, const std::string& quitPlace) {
    // How to quit from the window, as its menus say it.
    const std::string inWindow = quitPlace.empty() ? "press " + quitKey : "choose " + quitPlace + " (" + quitKey + ")";
    if (trayShown) {
        return {"Tarnwick is still running",
                "Tarnwick keeps running in the tray. To quit it, choose Quit Tarnwick in the tray "
                "icon's menu, or " + inWindow + " in its window."};
    }
    // Without a tray there is nothing to click: the way back is to start it again.
    return {"Tarnwick is still running",
            "Tarnwick keeps running in the background. Start Tarnwick again to bring its window "
            "back; to quit it, " + inWindow + " there."};
}

void App::windowClosed() {
    if (window->remembered(closeNoticeMark)) return;
    window->remember(closeNoticeMark);
    const bool trayShown = menuBar && menuBar->item && menuBar->item->hosted();
    const CloseNotice notice = closeNotice(trayShown, platform::ui().shortcutText('q', true, false),
                                           platform::ui().menuPlace(platform::MenuRole::Quit));
    // A notification where a server answers; otherwise a small window of our own, which
    // waits for nobody.
    platform::Tray* tray = platform::ui().tray();
    if (tray && tray->notifications().capabilities()) {
        platform::Notification n;
        n.identifier = "close-notice";
        n.title = notice.title;
        n.body = notice.body;
        // Nothing to answer: a click on it needs no response.
        n.defaultAction = false;
        n.category = "close-notice";
        tray->notifications().post(n);
        return;
    }
    platform::ui().showNotice(notice.title, notice.body);
}

}  // namespace tarnwick
