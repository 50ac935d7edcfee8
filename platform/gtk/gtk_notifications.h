#pragma once
// The notification centre on org.freedesktop.Notifications, spoken to directly over GDBus:
// GNotification would hide the server's capabilities, its ids and the activation tokens,
// and the monitor needs all three.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_object.h"
#include "platform/tray.h"

namespace tarnwick::platform::gtk {

class NotificationCentreGtk final : public NotificationCentre {
public:
    // `bus` null: the session bus, when there is one. Without a bus, posts are dropped.
    // `appIcon` is the file the server may show beside our notifications ("" for none).
    explicit NotificationCentreGtk(GDBusConnection* bus = nullptr, std::string appIcon = "");
    ~NotificationCentreGtk() override;
    NotificationCentreGtk(const NotificationCentreGtk&) = delete;
    NotificationCentreGtk& operator=(const NotificationCentreGtk&) = delete;

    std::optional<NotificationCapabilities> capabilities() const override;
    void post(const Notification& notification) override;
    void withdraw(const std::vector<std::string>& identifiers) override;
    void setResponseHandler(std::function<void(const NotificationResponse&)> handler) override;
    void setServerChangedHandler(std::function<void()> handler) override;

    // The server's id for one of ours, once Notify has answered; for tests.
    std::optional<std::uint32_t> serverId(const std::string& identifier) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The body as the server should get it: the subtitle heads it, and where the server reads
// markup every character that markup would swallow is escaped.
std::string notificationBody(const Notification& notification, bool bodyMarkup);

}  // namespace tarnwick::platform::gtk
