#pragma once
// The tray pieces on Linux, handed to the core: the StatusNotifierItem, the card window and
// the notification centre.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/gtk/gtk_notifications.h"
#include "platform/gtk/gtk_object.h"
#include "platform/tray.h"

namespace tarnwick::platform::gtk {

// Where the running bundle keeps its pictures: Contents/Icons beside Contents/MacOS.
std::string bundleIconDir();

// The application icon as a notification should name it: by its name where `theme` (the
// icon theme as the notification server, another program, finds it: the system's folders,
// not our bundle's) has it, as the package installs it; otherwise the bundle's own file in
// `iconDir`, as a file URI; "" when there is neither.
std::string notificationIcon(GtkIconTheme* theme, const std::string& iconDir);

class TrayGtk final : public Tray {
public:
    // `bus` null: the session bus.
    explicit TrayGtk(std::string iconDir, GDBusConnection* bus = nullptr);
    ~TrayGtk() override;

    std::unique_ptr<StatusItem> createStatusItem(const StatusItemOptions& options) override;
    std::unique_ptr<Card> createCard(const CardOptions& options, WebView& content) override;
    NotificationCentre& notifications() override;

private:
    std::string iconDir_;
    GObjectPtr<GDBusConnection> bus_;
    std::unique_ptr<NotificationCentreGtk> notifications_;
};

}  // namespace tarnwick::platform::gtk
