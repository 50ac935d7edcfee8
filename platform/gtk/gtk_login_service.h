#pragma once
// The background login service as a systemd user unit, driven over the session bus.

#include <gio/gio.h>

#include <optional>
#include <string>

#include "platform/ui.h"

namespace tarnwick::platform::gtk {

// What systemd's unit file state means for a login item: enabled is enabled, masked needs
// the user to act, anything else is not registered.
ServiceStatus statusFromUnitFileState(const std::string& state);

// A failed state query: a missing unit file, a missing systemd and a missing bus all mean
// there is no such service.
ServiceStatus statusFromQueryError(const GError* error);

class LoginServiceSystemd final : public LoginService {
public:
    // `unit` is the unit's full name, for example "org.example.App.service".
    explicit LoginServiceSystemd(std::string unit);

    ServiceStatus status() override;
    void registerService(std::function<void(std::optional<std::string> error)> done) override;
    void unregisterService(std::function<void(std::optional<std::string> error)> done) override;
    void openSettings() override;

    const std::string& unit() const { return unit_; }

private:
    std::string unit_;
};

}  // namespace tarnwick::platform::gtk
