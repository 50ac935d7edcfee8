#pragma once
// The tray item: a StatusNotifierItem of our own over GDBus, registered with whatever
// org.kde.StatusNotifierWatcher the desktop runs (KDE Plasma, GNOME's AppIndicator
// extension, Xfce and the other Ayatana hosts), with a com.canonical.dbusmenu menu for
// hosts that open a menu instead of sending Activate.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/gtk_object.h"
#include "platform/tray.h"

namespace tarnwick::platform::gtk {

// Object paths the item serves; hosts read them from the registration and the Menu
// property.
inline constexpr const char* kStatusItemPath = "/StatusNotifierItem";
inline constexpr const char* kStatusMenuPath = "/MenuBar";

class StatusItemGtk final : public StatusItem {
public:
    // `iconDir` holds the item's pictures (the symbolic .svg files, a hicolor tree of them
    // and .png renderings for hosts that only draw pixels); `bus` null means the session
    // bus.
    StatusItemGtk(const StatusItemOptions& options, std::string iconDir,
                  GDBusConnection* bus = nullptr);
    ~StatusItemGtk() override;
    StatusItemGtk(const StatusItemGtk&) = delete;
    StatusItemGtk& operator=(const StatusItemGtk&) = delete;

    void setLabel(const std::string& label) override;
    void setBadge(const std::string& text) override;
    void setToolTip(const std::string& text) override;
    void setNeedsAttention(bool needsAttention) override;
    void setMenu(std::vector<StatusMenuEntry> entries) override;
    void setActivateHandler(std::function<void(const StatusItemActivation&)> handler) override;
    void setMenuHandler(std::function<void(int id, const Activation& activation)> handler) override;
    bool hosted() const override;

    // The unique name of the connection the item is served on; for tests.
    std::string busName() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::platform::gtk
