#include "platform/gtk/gtk_tray.h"

#include <unistd.h>

#include "platform/gtk/gtk_card.h"
#include "platform/gtk/gtk_status_item.h"
#include "platform/gtk/gtk_web_view.h"

namespace tarnwick::platform::gtk {

std::string bundleIconDir() {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    g_autofree char* macos = g_path_get_dirname(self);
    g_autofree char* contents = g_path_get_dirname(macos);
    return std::string(contents) + "/Icons";
}

TrayGtk::TrayGtk(std::string iconDir, GDBusConnection* bus) : iconDir_(std::move(iconDir)) {
    if (bus) bus_ = GObjectPtr<GDBusConnection>::retain(bus);
}

TrayGtk::~TrayGtk() = default;

std::unique_ptr<StatusItem> TrayGtk::createStatusItem(const StatusItemOptions& options) {
    return std::make_unique<StatusItemGtk>(options, iconDir_, bus_.get());
}

std::unique_ptr<Card> TrayGtk::createCard(const CardOptions& options, WebView& content) {
    auto* web = dynamic_cast<WebViewGtk*>(&content);
    if (!web) return nullptr;
    return std::make_unique<CardGtk>(options, *web);
}

NotificationCentre& TrayGtk::notifications() {
    if (!notifications_) {
        // The server wants the picture as a URI (or a theme name); a bundle without it gets
        // the server's own.
        std::string icon;
        const std::string file = iconDir_ + "/tarnwick-tray-48.png";
        if (!iconDir_.empty() && g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) {
            g_autofree char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
            if (uri) icon = uri;
        }
        notifications_ = std::make_unique<NotificationCentreGtk>(bus_.get(), icon);
    }
    return *notifications_;
}

}  // namespace tarnwick::platform::gtk
