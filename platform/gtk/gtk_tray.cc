/*
 * Builds the tray's parts from one icon folder and one optional bus connection. TrayGtk keeps both
 * and passes them to what it creates: status items and cards go to the caller as owned objects,
 * while the notification centre stays with the tray and is made on first request.
 */
#include "platform/gtk/gtk_tray.h"

#include <unistd.h>

#include "platform/gtk/gtk_card.h"
#include "platform/gtk/gtk_status_item.h"
#include "platform/gtk/gtk_web_view.h"

namespace tarnwick::platform::gtk {

std::string bundleIconDir() {
    char self[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    // Two steps up: /opt/T/Contents/MacOS/app gives /opt/T/Contents/MacOS, then /opt/T/Contents,
    // so the result is /opt/T/Contents/Icons.
    g_autofree char* macos = g_path_get_dirname(self);
    g_autofree char* contents = g_path_get_dirname(macos);
    return std::string(contents) + "/Icons";
}

namespace {
constexpr const char* kAppIconName = "org.tarnwick.Tarnwick";
}  // namespace

std::string notificationIcon(GtkIconTheme* theme, const std::string& iconDir) {
    if (theme && gtk_icon_theme_has_icon(theme, kAppIconName)) return kAppIconName;
    if (iconDir.empty()) return "";
    // Pixels first: every server reads a PNG, not every one an SVG.
    const std::string name = kAppIconName;
    for (const std::string& file : {iconDir + "/hicolor/128x128/apps/" + name + ".png",
                                    iconDir + "/hicolor/48x48/apps/" + name + ".png", iconDir + "/" + name + ".png",
                                    iconDir + "/hicolor/scalable/apps/" + name + ".svg", iconDir + "/" + name + ".svg"}) {
        if (!g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) continue;
        // A relative iconDir yields no URI, so the loop moves on and may end with "".
        g_autofree char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        if (uri) return uri;
    }
    return "";
}

TrayGtk::TrayGtk(std::string iconDir, GDBusConnection* bus) : iconDir_(std::move(iconDir)) {
    // Takes a reference of its own, so the caller keeps theirs.
    if (bus) bus_ = GObjectPtr<GDBusConnection>::retain(bus);
}

TrayGtk::~TrayGtk() = default;

std::unique_ptr<StatusItem> TrayGtk::createStatusItem(const StatusItemOptions& options) {
    return std::make_unique<StatusItemGtk>(options, iconDir_, bus_.get());
}

std::unique_ptr<Card> TrayGtk::createCard(const CardOptions& options, WebView& content) {
    // Any other WebView implementation gets a null card.
    auto* web = dynamic_cast<WebViewGtk*>(&content);
    if (!web) return nullptr;
    return std::make_unique<CardGtk>(options, *web);
}

NotificationCentre& TrayGtk::notifications() {
    // The icon is chosen once, here; later calls return the same object, which dies with the tray.
    if (!notifications_) {
        // A theme of its own, with the default search path: the one GTK gives our windows
        // may also search the bundle's folder, which the server does not know of.
        GObjectPtr<GtkIconTheme> system = GObjectPtr<GtkIconTheme>::adopt(gtk_icon_theme_new());
        notifications_ = std::make_unique<NotificationCentreGtk>(bus_.get(), notificationIcon(system.get(), iconDir_));
    }
    return *notifications_;
}

}  // namespace tarnwick::platform::gtk
