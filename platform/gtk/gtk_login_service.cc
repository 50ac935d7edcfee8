#include "platform/gtk/gtk_login_service.h"

#include <dlfcn.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_log.h"
#include "platform/gtk/gtk_object.h"
#include "platform/gtk/gtk_service_unit.h"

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

std::string bundledUnitTemplate(const std::string& unit) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&bundledUnitTemplate), &info) == 0 || !info.dli_fname) return {};
    g_autofree char* frameworks = g_path_get_dirname(info.dli_fname);
    g_autofree char* path = g_build_filename(frameworks, "..", "Library", "systemd", unit.c_str(), nullptr);
    return path;
}

std::string userUnitFolder() {
    g_autofree char* folder = g_build_filename(g_get_user_config_dir(), "systemd", "user", nullptr);
    return folder;
}

LoginServiceSystemd::LoginServiceSystemd(std::string unit, std::string unitTemplate, std::string unitFolder)
    : unit_(std::move(unit)), template_(std::move(unitTemplate)), folder_(std::move(unitFolder)) {}

std::string LoginServiceSystemd::unitPath() const {
    g_autofree char* path = g_build_filename(folder_.c_str(), unit_.c_str(), nullptr);
    return path;
}

std::optional<std::string> LoginServiceSystemd::render(std::string* error) const {
    g_autofree char* text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(template_.c_str(), &text, &length, nullptr)) {
        *error = "the bundle has no service unit template at " + template_;
        return std::nullopt;
    }
    auto unit = renderUnit(std::string_view(text, length), definition_);
    if (!unit) *error = "the service unit template at " + template_ + " cannot be filled in";
    return unit;
}

bool LoginServiceSystemd::managerPresent() const {
    g_autoptr(GError) error = nullptr;
    GObjectPtr<GDBusConnection> bus = GObjectPtr<GDBusConnection>::adopt(sessionBus(&error));
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kSystemd), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kQueryTimeoutMs, nullptr,
        nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

namespace {

// Written beside the unit and renamed over it, so systemd never reads half a file.
std::optional<std::string> writeUnit(const std::string& folder, const std::string& path, const std::string& text) {
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) return "cannot create " + folder + ": " + g_strerror(errno);
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
        return std::string(error->message);
    }
    return std::nullopt;
}

constexpr const char* kNoManager = "no systemd user manager runs on the session bus";

}  // namespace

ServiceStatus LoginServiceSystemd::status() {
    // Without its template the bundle has no service to offer, whatever systemd knows.
    if (!g_file_test(template_.c_str(), G_FILE_TEST_IS_REGULAR)) return ServiceStatus::NotFound;
    g_autoptr(GError) error = nullptr;
    GObjectPtr<GDBusConnection> bus = GObjectPtr<GDBusConnection>::adopt(sessionBus(&error));
    if (!bus) return ServiceStatus::NotRegistered;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), kSystemd, kManagerPath, kManager, "GetUnitFileState",
        g_variant_new("(s)", unit_.c_str()), G_VARIANT_TYPE("(s)"), kCallFlags,
        kQueryTimeoutMs, nullptr, &error);
    // A unit never written, and a bus with no user manager, are both simply not registered.
    if (!reply) return ServiceStatus::NotRegistered;
    const char* state = nullptr;
    g_variant_get(reply, "(&s)", &state);
    ServiceStatus status = statusFromUnitFileState(state ? state : "");
    g_variant_unref(reply);
    return status;
}

void LoginServiceSystemd::registerService(Done done) {
    std::string error;
    const auto unit = render(&error);
    if (!unit) {
        finishLater(std::move(done), error);
        return;
    }
    // Checked before anything is written: with no manager the file would only lie about.
    if (!managerPresent()) {
        finishLater(std::move(done), std::string(kNoManager));
        return;
    }
    if (auto failed = writeUnit(folder_, unitPath(), *unit)) {
        finishLater(std::move(done), *failed);
        return;
    }
    // As systemctl --user enable --now does: link the unit, let systemd read it, start it.
    std::vector<Step> steps;
    steps.push_back({"EnableUnitFiles", g_variant_new("(@asbb)", unitList(unit_), FALSE, FALSE)});
    steps.push_back({"Reload", nullptr});
    steps.push_back({"StartUnit", g_variant_new("(ss)", unit_.c_str(), "replace")});
    runSteps(std::move(steps), std::move(done));
}

void LoginServiceSystemd::unregisterService(Done done) {
    if (!managerPresent()) {
        finishLater(std::move(done), std::string(kNoManager));
        return;
    }
    std::vector<Step> steps;
    steps.push_back({"StopUnit", g_variant_new("(ss)", unit_.c_str(), "replace"), true});
    steps.push_back({"DisableUnitFiles", g_variant_new("(@asb)", unitList(unit_), FALSE)});
    steps.push_back({"Reload", nullptr});
    runSteps(std::move(steps), std::move(done));
}

void LoginServiceSystemd::refreshRegistration(Done done) {
    const std::string path = unitPath();
    g_autofree char* current = nullptr;
    gsize length = 0;
    // Never registered from here: nothing to bring up to date.
    if (!g_file_get_contents(path.c_str(), &current, &length, nullptr)) {
        finishLater(std::move(done), std::nullopt);
        return;
    }
    std::string error;
    const auto unit = render(&error);
    if (!unit || std::string_view(current, length) == *unit) {
        finishLater(std::move(done), std::nullopt);
        return;
    }
    if (auto failed = writeUnit(folder_, path, *unit)) {
        finishLater(std::move(done), *failed);
        return;
    }
    // Only a unit that is switched on is restarted; a stopped one starts with its new
    // contents whenever it is started.
    std::vector<Step> steps;
    steps.push_back({"Reload", nullptr});
    if (status() == ServiceStatus::Enabled) {
        steps.push_back({"RestartUnit", g_variant_new("(ss)", unit_.c_str(), "replace")});
    }
    runSteps(std::move(steps), std::move(done));
}

void LoginServiceSystemd::openSettings() {
    // Desktops have no common page for background apps; the folder that holds the user's
    // own units is where this one lives.
    const std::string folder = folder_;
    g_mkdir_with_parents(folder.c_str(), 0755);
    g_autoptr(GFile) file = g_file_new_for_path(folder.c_str());
    g_autofree char* uri = g_file_get_uri(file);
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tarnwick::platform::gtk
