#include "platform/gtk/gtk_login_service.h"

#include <memory>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_log.h"
#include "platform/gtk/gtk_object.h"

namespace tarnwick::platform::gtk {

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr int kQueryTimeoutMs = 5000;
// The user manager runs from login on; a bus that has none must not try to start one for
// us (on a bus without systemd that attempt is a process spawned and failed on every ask).
constexpr GDBusCallFlags kCallFlags = G_DBUS_CALL_FLAGS_NO_AUTO_START;
constexpr int kChangeTimeoutMs = 30000;

bool remoteErrorIs(const GError* error, const char* name) {
    if (!error || !g_dbus_error_is_remote_error(error)) return false;
    g_autofree char* remote = g_dbus_error_get_remote_error(error);
    return remote && g_str_equal(remote, name);
}

GDBusConnection* sessionBus(GError** error) {
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
}

using Done = std::function<void(std::optional<std::string>)>;

// Calls `done` from the main loop, never from inside the call that asked for the change.
void finishLater(Done done, std::optional<std::string> error) {
    using Finish = std::function<void()>;
    auto* finish = new Finish([done = std::move(done), error = std::move(error)] { done(error); });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Finish*>(data))();
            return G_SOURCE_REMOVE;
        },
        finish, freeHeld<Finish>);
}

struct Step {
    Step(std::string m, GVariant* p, bool missingUnitIsFine = false)
        : method(std::move(m)), parameters(p ? g_variant_ref_sink(p) : nullptr),
          missingUnitIsFine(missingUnitIsFine) {}
    Step(Step&& other) noexcept
        : method(std::move(other.method)),
          parameters(std::exchange(other.parameters, nullptr)),
          missingUnitIsFine(other.missingUnitIsFine) {}
    Step(const Step&) = delete;
    ~Step() {
        if (parameters) g_variant_unref(parameters);
    }

    std::string method;
    GVariant* parameters;
    bool missingUnitIsFine;
};

// Runs manager calls one after the other; the first failure ends the run with its text.
struct Steps {
    GObjectPtr<GDBusConnection> bus;
    std::vector<Step> steps;
    size_t next = 0;
    Done done;

    static void run(std::unique_ptr<Steps> self) {
        if (self->next == self->steps.size()) {
            self->done(std::nullopt);
            return;
        }
        const Step& step = self->steps[self->next];
        GDBusConnection* bus = self->bus.get();
        g_dbus_connection_call(bus, kSystemd, kManagerPath, kManager, step.method.c_str(),
                               step.parameters, nullptr, kCallFlags,
                               kChangeTimeoutMs, nullptr, completed, self.release());
    }

    static void completed(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Steps> self(static_cast<Steps*>(data));
        g_autoptr(GError) error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        const Step& step = self->steps[self->next];
        if (error && !(step.missingUnitIsFine &&
                       remoteErrorIs(error, "org.freedesktop.systemd1.NoSuchUnit"))) {
            g_dbus_error_strip_remote_error(error);
            self->done(std::string(error->message));
            return;
        }
        ++self->next;
        run(std::move(self));
    }
};

GVariant* unitList(const std::string& unit) {
    const char* files[] = {unit.c_str(), nullptr};
    return g_variant_new_strv(files, -1);
}

void runSteps(std::vector<Step> steps, Done done) {
    g_autoptr(GError) error = nullptr;
    GDBusConnection* bus = sessionBus(&error);
    if (!bus) {
        finishLater(std::move(done), std::string(error->message));
        return;
    }
    auto run = std::make_unique<Steps>();
    run->bus = GObjectPtr<GDBusConnection>::adopt(bus);
    run->steps = std::move(steps);
    run->done = std::move(done);
    Steps::run(std::move(run));
}

}  // namespace

ServiceStatus statusFromUnitFileState(const std::string& state) {
    if (state == "enabled") return ServiceStatus::Enabled;
    if (state == "masked") return ServiceStatus::RequiresApproval;
    return ServiceStatus::NotRegistered;
}

ServiceStatus statusFromQueryError(const GError* error) {
    static const char* const kAbsent[] = {
        "org.freedesktop.systemd1.NoSuchUnit",
        "org.freedesktop.DBus.Error.FileNotFound",
        "org.freedesktop.DBus.Error.ServiceUnknown",
        "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.UnknownObject",
        "org.freedesktop.DBus.Error.UnknownMethod",
    };
    for (const char* name : kAbsent) {
        if (remoteErrorIs(error, name)) return ServiceStatus::NotFound;
    }
    // The bus knows systemd's name but could not start it: a session without systemd.
    if (error && g_dbus_error_is_remote_error(error)) {
        g_autofree char* remote = g_dbus_error_get_remote_error(error);
        if (remote && g_str_has_prefix(remote, "org.freedesktop.DBus.Error.Spawn.")) {
            return ServiceStatus::NotFound;
        }
    }
    // No bus at all, or a connection that went away.
    if (error && !g_dbus_error_is_remote_error(error)) return ServiceStatus::NotFound;
    return ServiceStatus::NotRegistered;
}

LoginServiceSystemd::LoginServiceSystemd(std::string unit) : unit_(std::move(unit)) {}

ServiceStatus LoginServiceSystemd::status() {
    g_autoptr(GError) error = nullptr;
    GObjectPtr<GDBusConnection> bus = GObjectPtr<GDBusConnection>::adopt(sessionBus(&error));
    if (!bus) return statusFromQueryError(error);
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), kSystemd, kManagerPath, kManager, "GetUnitFileState",
        g_variant_new("(s)", unit_.c_str()), G_VARIANT_TYPE("(s)"), kCallFlags,
        kQueryTimeoutMs, nullptr, &error);
    if (!reply) return statusFromQueryError(error);
    const char* state = nullptr;
    g_variant_get(reply, "(&s)", &state);
    ServiceStatus status = statusFromUnitFileState(state ? state : "");
    g_variant_unref(reply);
    return status;
}

void LoginServiceSystemd::registerService(Done done) {
    // As systemctl enable --now does: link the unit, let systemd read it, start it.
    std::vector<Step> steps;
    steps.push_back({"EnableUnitFiles", g_variant_new("(@asbb)", unitList(unit_), FALSE, FALSE)});
    steps.push_back({"Reload", nullptr});
    steps.push_back({"StartUnit", g_variant_new("(ss)", unit_.c_str(), "replace")});
    runSteps(std::move(steps), std::move(done));
}

void LoginServiceSystemd::unregisterService(Done done) {
    std::vector<Step> steps;
    steps.push_back({"StopUnit", g_variant_new("(ss)", unit_.c_str(), "replace"), true});
    steps.push_back({"DisableUnitFiles", g_variant_new("(@asb)", unitList(unit_), FALSE)});
    steps.push_back({"Reload", nullptr});
    runSteps(std::move(steps), std::move(done));
}

void LoginServiceSystemd::openSettings() {
    // Desktops have no common page for user services; systemctl --user is where they live.
    logLine("background services are managed with systemctl --user");
}

}  // namespace tarnwick::platform::gtk
