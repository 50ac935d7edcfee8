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

// The bundle's template for `unit`: Contents/Library/systemd/<unit>, found from where the
// desktop module (Contents/Frameworks) was loaded.
std::string bundledUnitTemplate(const std::string& unit);

// The folder systemd reads the user's own units from: $XDG_CONFIG_HOME/systemd/user.
std::string userUnitFolder();

class LoginServiceSystemd final : public LoginService {
public:
    // `unit` is the unit's full name, for example "org.example.App.service"; `unitTemplate`
    // the bundle's template for it; `unitFolder` where the filled-in unit is written.
    LoginServiceSystemd(std::string unit, std::string unitTemplate, std::string unitFolder = userUnitFolder());

    ServiceStatus status() override;
    void registerService(std::function<void(std::optional<std::string> error)> done) override;
    void unregisterService(std::function<void(std::optional<std::string> error)> done) override;
    void openSettings() override;
    void setDefinition(const ServiceDefinition& definition) override { definition_ = definition; }
    void refreshRegistration(std::function<void(std::optional<std::string> error)> done) override;

    const std::string& unit() const { return unit_; }

    // Where the filled-in unit goes.
    std::string unitPath() const;

private:
    // The unit as it should read now, or the reason it cannot be made.
    std::optional<std::string> render(std::string* error) const;
    bool managerPresent() const;

    std::string unit_;
    std::string template_;
    std::string folder_;
    ServiceDefinition definition_;
};

}  // namespace tarnwick::platform::gtk
