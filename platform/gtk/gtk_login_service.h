#pragma once
// The background login service as a systemd user unit, driven over the session bus.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/gtk/gtk_service_unit.h"
#include "platform/ui.h"

namespace tarnwick::platform::gtk {

// What systemd's unit file state means for a login item: enabled is enabled, masked needs
// the user to act, anything else is not registered.
ServiceStatus statusFromUnitFileState(const std::string& state);

// The object path systemd gives a unit: its name with every byte but letters and digits
// written as "_" and two hexadecimal digits.

// What the manager reports about one run of the service.
struct UnitRun {
    std::string jobResult;    // how our start or restart job ended ("done", "failed", ...)
    std::string activeState;  // "active", "activating", "failed", ...
    std::string subState;     // "running", "auto-restart", ...
    unsigned restarts = 0;    // NRestarts
    std::string result;       // Result: "success", "exit-code", "start-limit-hit", ...
    int execMainCode = 0;     // how the main process ended: 1 exited, 2 killed, 3 dumped core
    int execMainStatus = 0;   // its exit status or signal
};

// Whether `run` is a service that cannot run: its job did not end "done", or the manager is
// restarting it, has restarted it, or has failed it.
bool runFailed(const UnitRun& run);
// `run` in the manager's own property names, for a log line.
std::string describeRun(const UnitRun& run);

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
    ~LoginServiceSystemd() override;
    LoginServiceSystemd(LoginServiceSystemd&&) noexcept;

    ServiceStatus status() override;
    void registerService(std::function<void(std::optional<std::string> error)> done) override;
    void unregisterService(std::function<void(std::optional<std::string> error)> done) override;
    void openSettings() override;
    void setDefinition(const ServiceDefinition& definition) override { definition_ = definition; }
    void refreshRegistration(std::function<void(ServiceRefresh)> done) override;
    bool failing() override;
    std::string lastRun() override;
    std::string approvalHint() override;
    std::optional<std::string> notRunning() override;
    bool holdsProcess(std::int64_t pid) override;

    const std::string& unit() const { return unit_; }

    // Where the filled-in unit goes.
    std::string unitPath() const;

    // The manager's bus state for this unit: job waits, the run being watched.
    struct Watch;

private:
    // The unit as it should read now, or the reason it cannot be made.
    std::optional<std::string> render(std::string* error) const;
    bool managerPresent() const;
    // The user masked the unit or put their own at its path: systemd says so, or the file
    // at the path is not one of ours.
    bool masked();
    // The manager's word on the unit file ("enabled", "masked-runtime", ...); empty when it
    // cannot be asked.
    std::string unitFileState() const;
    // Why the service needs the user to act, and what they can do, for a service masked().
    std::pair<std::string, std::string> whatStandsInTheWay() const;

    std::string unit_;
    std::string template_;
    std::string folder_;
    ServiceDefinition definition_;
    std::shared_ptr<Watch> watch_;
};

}  // namespace tarnwick::platform::gtk
