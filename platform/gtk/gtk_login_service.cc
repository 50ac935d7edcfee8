#include "platform/gtk/gtk_login_service.h"
#include "platform/gtk/gtk_workspace.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/gtk/backend.h"
#include "platform/gtk/gtk_log.h"
#include "platform/gtk/gtk_object.h"
#include "platform/gtk/gtk_service_unit.h"

namespace tarnwick::platform::gtk {

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr int kQueryTimeoutMs = 5000;
// The user manager runs from login on; a bus that has none must not try to start one for
// us (on a bus without systemd that attempt is a process spawned and failed on every ask).
constexpr GDBusCallFlags kCallFlags = G_DBUS_CALL_FLAGS_NO_AUTO_START;
constexpr int kChangeTimeoutMs = 30000;
// How long a start, restart or stop job of ours may take before it counts as failed. The
// unit's own start time-out is far longer; a server that takes this long is of no use to
// the window waiting for it.
constexpr guint kJobSeconds = 15;

bool remoteErrorIs(const GError* error, const char* name) {
    if (!error || !g_dbus_error_is_remote_error(error)) return false;
    g_autofree char* remote = g_dbus_error_get_remote_error(error);
    return remote && g_str_equal(remote, name);
}

std::string errorText(const GError* error) {
    g_autoptr(GError) copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    return copy->message;
}

GDBusConnection* sessionBus(GError** error) {
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
}

using Done = std::function<void(std::optional<std::string>)>;

// Runs `f` from the main loop, never from inside the call that asked for it.
void later(std::function<void()> f) { glibLoop().post(std::move(f)); }

void finishLater(Done done, std::optional<std::string> error) {
    later([done = std::move(done), error = std::move(error)] { done(error); });
}

using Reply = std::function<void(GVariant* reply, const GError* error)>;

void call(GDBusConnection* bus, const std::string& path, const char* interface, const char* method,
          GVariant* parameters, Reply reply) {
    g_dbus_connection_call(
        bus, kSystemd, path.c_str(), interface, method, parameters, nullptr, kCallFlags, kChangeTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
            g_autoptr(GError) error = nullptr;
            GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            (*reply)(value, error);
            if (value) g_variant_unref(value);
        },
        new Reply(std::move(reply)));
}

using Parameters = std::shared_ptr<GVariant>;

Parameters hold(GVariant* v) {
    if (!v) return nullptr;
    return Parameters(g_variant_ref_sink(v), g_variant_unref);
}

// One step of a change: it calls `next` once, with the error that ends the change or
// nothing to go on.
using Step = std::function<void(Done next)>;

void runFrom(std::shared_ptr<std::vector<Step>> steps, std::size_t at, Done done) {
    if (at == steps->size()) {
        done(std::nullopt);
        return;
    }
    (*steps)[at]([steps, at, done = std::move(done)](std::optional<std::string> error) mutable {
        if (error) {
            done(std::move(error));
            return;
        }
        runFrom(steps, at + 1, std::move(done));
    });
}

void runSteps(std::vector<Step> steps, Done done) {
    auto held = std::make_shared<std::vector<Step>>(std::move(steps));
    later([held, done = std::move(done)]() mutable { runFrom(held, 0, std::move(done)); });
}

GVariant* unitList(const std::string& unit) {
    const char* files[] = {unit.c_str(), nullptr};
    return g_variant_new_strv(files, -1);
}

// What lies at the unit's path. Only a file of ours is rewritten or removed; every other
// kind is the user's, and left exactly as it is.
enum class UnitFile {
    Missing,
    Ours,
    Mask,   // a link to /dev/null, as systemctl mask makes
    Link,   // a link elsewhere, as systemctl link makes
    Empty,  // systemd reads an empty unit file as masked
    Users,  // a unit (or anything else) that Tarnwick did not write
};

struct FoundUnit {
    UnitFile kind = UnitFile::Missing;
    std::string linkTarget;
};

// Far beyond any unit of ours; a larger file is not one.
constexpr gsize kUnitFileLimit = 64 * 1024;

FoundUnit unitFileAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {UnitFile::Missing, {}};
    if (S_ISLNK(st.st_mode)) {
        g_autofree char* target = g_file_read_link(path.c_str(), nullptr);
        const std::string to = target ? target : "";
        return {to == "/dev/null" ? UnitFile::Mask : UnitFile::Link, to};
    }
    if (!S_ISREG(st.st_mode)) return {UnitFile::Users, {}};
    if (st.st_size == 0) return {UnitFile::Empty, {}};
    if (static_cast<gsize>(st.st_size) > kUnitFileLimit) return {UnitFile::Users, {}};
    g_autofree char* text = nullptr;
    gsize length = 0;
    // A file that cannot be read cannot be shown to be ours.
    if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return {UnitFile::Users, {}};
    return {isOurUnit(std::string_view(text, length)) ? UnitFile::Ours : UnitFile::Users, {}};
}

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

// ---- The manager's view of the unit --------------------------------------------------------

struct LoginServiceSystemd::Watch : std::enable_shared_from_this<LoginServiceSystemd::Watch> {
    explicit Watch(std::string u) : unit(std::move(u)), path(unitObjectPath(unit)) {}
    ~Watch() {
        if (!bus) return;
        if (jobRemovedId) g_dbus_connection_signal_unsubscribe(bus.get(), jobRemovedId);
        if (changedId) g_dbus_connection_signal_unsubscribe(bus.get(), changedId);
        for (auto& [job, waiter] : waiting) {
            if (waiter.timeout) g_source_remove(waiter.timeout);
        }
    }

    const std::string unit;
    const std::string path;
    GObjectPtr<GDBusConnection> bus;
    guint jobRemovedId = 0;
    guint changedId = 0;
    // The manager sends job and unit signals only to clients that asked for them.
    bool subscribed = false;

    struct Waiter {
        std::function<void(std::optional<std::string> result)> ended;
        guint timeout = 0;
    };
    // Jobs of ours not ended yet, by job path; and ended jobs whose path the caller has not
    // learnt yet (the signal may in principle overtake the call's reply).
    std::map<std::string, Waiter> waiting;
    std::map<std::string, std::string> endedEarly;

    // The run since our last start or restart. Reports asked for before that start's job
    // ended are dropped, so a failure of an earlier run never counts against this one.
    bool watching = false;
    unsigned generation = 0;
    UnitRun run;
    int refreshesInFlight = 0;

    // Connects to the session bus and listens to the manager, once.
    bool connect(std::string* error);
    void jobRemoved(const std::string& job, const std::string& result);
    void awaitJob(const std::string& job, std::function<void(std::optional<std::string>)> ended);
    // Reads the unit's state afresh; `then` once both interfaces have answered.
    void refresh(std::function<void()> then = {});
};

namespace {

using WeakWatch = std::weak_ptr<LoginServiceSystemd::Watch>;

void onJobRemoved(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                  gpointer data) {
    auto watch = static_cast<WeakWatch*>(data)->lock();
    if (!watch) return;
    guint32 id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    g_variant_get(parameters, "(u&o&s&s)", &id, &job, &unit, &result);
    if (watch->unit == unit) watch->jobRemoved(job, result);
}

void onUnitChanged(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer data) {
    auto watch = static_cast<WeakWatch*>(data)->lock();
    if (watch && watch->watching) watch->refresh();
}

}  // namespace

bool LoginServiceSystemd::Watch::connect(std::string* error) {
    if (bus) return true;
    g_autoptr(GError) failure = nullptr;
    GDBusConnection* connection = sessionBus(&failure);
    if (!connection) {
        *error = failure->message;
        return false;
    }
    bus = GObjectPtr<GDBusConnection>::adopt(connection);
    // Listening starts before any job is asked for, so no job's end can be missed.
    jobRemovedId = g_dbus_connection_signal_subscribe(
        connection, kSystemd, kManager, "JobRemoved", kManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onJobRemoved,
        new WeakWatch(weak_from_this()), freeHeld<WeakWatch>);
    return true;
}

void LoginServiceSystemd::Watch::jobRemoved(const std::string& job, const std::string& result) {
    auto it = waiting.find(job);
    if (it == waiting.end()) {
        endedEarly[job] = result;
        return;
    }
    Waiter waiter = std::move(it->second);
    waiting.erase(it);
    if (waiter.timeout) g_source_remove(waiter.timeout);
    waiter.ended(result);
}

void LoginServiceSystemd::Watch::awaitJob(const std::string& job,
                                          std::function<void(std::optional<std::string>)> ended) {
    if (auto it = endedEarly.find(job); it != endedEarly.end()) {
        const std::string result = it->second;
        endedEarly.clear();
        later([ended = std::move(ended), result] { ended(result); });
        return;
    }
    endedEarly.clear();
    struct Expiry {
        WeakWatch watch;
        std::string job;
    };
    Waiter& waiter = waiting[job];
    waiter.ended = std::move(ended);
    waiter.timeout = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kJobSeconds,
        [](gpointer data) -> gboolean {
            auto* expiry = static_cast<Expiry*>(data);
            auto watch = expiry->watch.lock();
            if (!watch) return G_SOURCE_REMOVE;
            auto it = watch->waiting.find(expiry->job);
            if (it == watch->waiting.end()) return G_SOURCE_REMOVE;
            Waiter w = std::move(it->second);
            watch->waiting.erase(it);
            w.ended(std::nullopt);
            return G_SOURCE_REMOVE;
        },
        new Expiry{weak_from_this(), job}, freeHeld<Expiry>);
}


void LoginServiceSystemd::Watch::refresh(std::function<void()> then) {
    if (!bus) {
        if (then) then();
        return;
    }
    // A refresh already under way answers soon enough for a check between probes.
    if (!then && refreshesInFlight > 0) return;
    ++refreshesInFlight;
    // One property at a time: systemd cannot send the whole Service interface when the
    // command line holds bytes that are not UTF-8, and fails the lot.
    struct Property {
        const char* interface;
        const char* name;
        void (*store)(UnitRun&, GVariant*);
    };
    static const Property properties[] = {
        {kUnitInterface, "ActiveState",
         [](UnitRun& r, GVariant* v) { r.activeState = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : ""; }},
        {kUnitInterface, "SubState",
         [](UnitRun& r, GVariant* v) { r.subState = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : ""; }},
        {kServiceInterface, "NRestarts",
         [](UnitRun& r, GVariant* v) { if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) r.restarts = g_variant_get_uint32(v); }},
        {kServiceInterface, "Result",
         [](UnitRun& r, GVariant* v) { r.result = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : ""; }},
        {kServiceInterface, "ExecMainCode",
         [](UnitRun& r, GVariant* v) { if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) r.execMainCode = g_variant_get_int32(v); }},
        {kServiceInterface, "ExecMainStatus",
         [](UnitRun& r, GVariant* v) { if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) r.execMainStatus = g_variant_get_int32(v); }},
    };
    auto pending = std::make_shared<std::size_t>(std::size(properties));
    WeakWatch weak = weak_from_this();
    const unsigned asked = generation;
    for (const Property& p : properties) {
        call(bus.get(), path, kProperties, "Get", g_variant_new("(ss)", p.interface, p.name),
             [weak, asked, pending, then, store = p.store](GVariant* reply, const GError*) {
                 auto watch = weak.lock();
                 if (!watch) return;
                 if (reply && asked == watch->generation) {
                     g_autoptr(GVariant) boxed = g_variant_get_child_value(reply, 0);
                     g_autoptr(GVariant) value = g_variant_get_variant(boxed);
                     store(watch->run, value);
                 }
                 if (--*pending > 0) return;
                 --watch->refreshesInFlight;
                 if (then) then();
             });
    }
}

namespace {

using WatchPtr = std::shared_ptr<LoginServiceSystemd::Watch>;

// A manager call; the errors named in `fine` end nothing.
Step managerStep(WatchPtr watch, const char* method, GVariant* parameters, std::vector<const char*> fine = {}) {
    Parameters held = hold(parameters);
    return [watch, method, held, fine](Done next) {
        call(watch->bus.get(), kManagerPath, kManager, method, held.get(),
             [next, fine](GVariant*, const GError* error) {
                 if (!error) return next(std::nullopt);
                 for (const char* name : fine) {
                     if (std::string_view(name) == "*" || remoteErrorIs(error, name)) return next(std::nullopt);
                 }
                 next(errorText(error));
             });
    };
}

Step subscribeStep(WatchPtr watch) {
    return [watch](Done next) {
        if (watch->subscribed) return next(std::nullopt);
        call(watch->bus.get(), kManagerPath, kManager, "Subscribe", nullptr, [watch, next](GVariant*, const GError* error) {
            // Another part of this process may have subscribed the connection already.
            if (error && !remoteErrorIs(error, "org.freedesktop.systemd1.AlreadySubscribed")) {
                return next(errorText(error));
            }
            watch->subscribed = true;
            if (!watch->changedId) {
                watch->changedId = g_dbus_connection_signal_subscribe(
                    watch->bus.get(), kSystemd, kProperties, "PropertiesChanged", watch->path.c_str(), nullptr,
                    G_DBUS_SIGNAL_FLAGS_NONE, onUnitChanged, new WeakWatch(watch), freeHeld<WeakWatch>);
            }
            next(std::nullopt);
        });
    };
}

enum class Job { Start, Restart, Stop };

// Asks for a job and waits for the manager to end it, matched by the job's path. A start or
// restart begins a new watched run; its job's result is the first thing that run reports.
Step jobStep(WatchPtr watch, Job kind) {
    return [watch, kind](Done next) {
        const char* method = kind == Job::Start ? "StartUnit" : kind == Job::Restart ? "RestartUnit" : "StopUnit";
        if (kind != Job::Stop) {
            watch->watching = true;
            ++watch->generation;
            watch->run = {};
        } else {
            watch->watching = false;
        }
        call(watch->bus.get(), kManagerPath, kManager, method, g_variant_new("(ss)", watch->unit.c_str(), "replace"),
             [watch, kind, method, next](GVariant* reply, const GError* error) {
                 if (error) {
                     // Nothing to stop is what a stop wants.
                     if (kind == Job::Stop && remoteErrorIs(error, "org.freedesktop.systemd1.NoSuchUnit")) {
                         return next(std::nullopt);
                     }
                     if (kind != Job::Stop) watch->run.jobResult = "failed";
                     return next(errorText(error));
                 }
                 const char* job = nullptr;
                 g_variant_get(reply, "(&o)", &job);
                 watch->awaitJob(job, [watch, kind, method, next](std::optional<std::string> result) {
                     const std::string ended = result.value_or("timeout");
                     std::optional<std::string> failure;
                     if (!result) {
                         failure = std::string(method) + " did not end within " + std::to_string(kJobSeconds) + " seconds";
                     } else if (*result != "done") {
                         failure = std::string(method) + " ended with result \"" + *result + "\"";
                     }
                     if (kind == Job::Stop) return next(failure);
                     // The run's state as it stands once the job has ended, before anyone asks.
                     ++watch->generation;
                     watch->run = {};
                     watch->run.jobResult = ended;
                     watch->refresh([next, failure] { next(failure); });
                 });
             });
    };
}

Step localStep(std::function<std::optional<std::string>()> f) {
    return [f = std::move(f)](Done next) { next(f()); };
}

}  // namespace

// ---- Free helpers ----------------------------------------------------------------------------

ServiceStatus statusFromUnitFileState(const std::string& state) {
    if (state == "enabled") return ServiceStatus::Enabled;
    if (state == "masked" || state == "masked-runtime") return ServiceStatus::RequiresApproval;
    return ServiceStatus::NotRegistered;
}

bool runFailed(const UnitRun& run) {
    return (!run.jobResult.empty() && run.jobResult != "done") || run.subState == "auto-restart" ||
           run.restarts > 0 || run.activeState == "failed";
}

std::string describeRun(const UnitRun& run) {
    return "Result=" + (run.result.empty() ? std::string("unknown") : run.result) +
           " ExecMainCode=" + std::to_string(run.execMainCode) + " ExecMainStatus=" +
           std::to_string(run.execMainStatus) + " NRestarts=" + std::to_string(run.restarts) +
           " ActiveState=" + (run.activeState.empty() ? std::string("unknown") : run.activeState) +
           " SubState=" + (run.subState.empty() ? std::string("unknown") : run.subState) +
           " job=" + (run.jobResult.empty() ? std::string("none") : run.jobResult);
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

// ---- The service ------------------------------------------------------------------------------

LoginServiceSystemd::LoginServiceSystemd(std::string unit, std::string unitTemplate, std::string unitFolder)
    : unit_(std::move(unit)), template_(std::move(unitTemplate)), folder_(std::move(unitFolder)),
      watch_(std::make_shared<Watch>(unit_)) {}

LoginServiceSystemd::~LoginServiceSystemd() = default;
LoginServiceSystemd::LoginServiceSystemd(LoginServiceSystemd&&) noexcept = default;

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
    if (!unit) {
        *error = "the service cannot be written as a systemd unit for the program at " + definition_.program +
                 " (or the template at " + template_ + " lacks a line to fill in)";
    }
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

bool LoginServiceSystemd::masked() { return status() == ServiceStatus::RequiresApproval; }

std::string LoginServiceSystemd::unitFileState() const {
    g_autoptr(GError) error = nullptr;
    GObjectPtr<GDBusConnection> bus = GObjectPtr<GDBusConnection>::adopt(sessionBus(&error));
    if (!bus) return {};
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), kSystemd, kManagerPath, kManager, "GetUnitFileState",
                                                  g_variant_new("(s)", unit_.c_str()), G_VARIANT_TYPE("(s)"),
                                                  kCallFlags, kQueryTimeoutMs, nullptr, nullptr);
    if (!reply) return {};
    const char* state = nullptr;
    g_variant_get(reply, "(&s)", &state);
    std::string out = state ? state : "";
    g_variant_unref(reply);
    return out;
}

std::pair<std::string, std::string> LoginServiceSystemd::whatStandsInTheWay() const {
    const std::string path = unitPath();
    const auto found = unitFileAt(path);
    const std::string unmask = "\"systemctl --user unmask " + unit_ + "\"";
    switch (found.kind) {
    case UnitFile::Mask: return {"the unit " + unit_ + " is masked", unmask + " lets Tarnwick switch it on"};
    case UnitFile::Link:
        return {path + " is a link to " + found.linkTarget + ", a unit of the user's",
                "\"systemctl --user disable " + unit_ + "\" (or removing the link) lets Tarnwick write its own"};
    case UnitFile::Empty:
        return {path + " is empty, which systemd reads as a mask", "removing the file lets Tarnwick switch it on"};
    case UnitFile::Users:
        return {path + " holds a unit Tarnwick did not write", "Tarnwick leaves it alone; renaming or removing it lets Tarnwick write its own"};
    case UnitFile::Missing:
    case UnitFile::Ours: break;
    }
    if (unitFileState() == "masked-runtime") {
        return {"the unit " + unit_ + " is masked until the next login",
                "\"systemctl --user unmask --runtime " + unit_ + "\" lets Tarnwick switch it on"};
    }
    return {"the unit " + unit_ + " is masked", unmask + " lets Tarnwick switch it on"};
}

ServiceStatus LoginServiceSystemd::status() {
    // Without its template the bundle has no service to offer, whatever systemd knows.
    if (!g_file_test(template_.c_str(), G_FILE_TEST_IS_REGULAR)) return ServiceStatus::NotFound;
    // Whatever the user put where our unit goes (a mask, a link, an empty file, a unit of
    // their own) stands until they change it.
    const auto found = unitFileAt(unitPath()).kind;
    if (found != UnitFile::Missing && found != UnitFile::Ours) return ServiceStatus::RequiresApproval;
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
    // The user's mask, or a unit of theirs at our path, is never written over.
    if (masked()) {
        finishLater(std::move(done), whatStandsInTheWay().first);
        return;
    }
    if (!watch_->connect(&error)) {
        finishLater(std::move(done), error);
        return;
    }
    if (auto failed = writeUnit(folder_, unitPath(), *unit)) {
        finishLater(std::move(done), *failed);
        return;
    }
    // As systemctl --user enable --now does (link the unit, let systemd read it, start it),
    // and then until the start has really ended.
    std::vector<Step> steps;
    steps.push_back(subscribeStep(watch_));
    steps.push_back(managerStep(watch_, "EnableUnitFiles", g_variant_new("(@asbb)", unitList(unit_), FALSE, FALSE)));
    steps.push_back(managerStep(watch_, "Reload", nullptr));
    steps.push_back(jobStep(watch_, Job::Start));
    runSteps(std::move(steps), std::move(done));
}

void LoginServiceSystemd::unregisterService(Done done) {
    if (!managerPresent()) {
        finishLater(std::move(done), std::string(kNoManager));
        return;
    }
    std::string error;
    if (!watch_->connect(&error)) {
        finishLater(std::move(done), error);
        return;
    }
    const std::string path = unitPath();
    const auto found = unitFileAt(path).kind;
    // A unit of the user's under our name is theirs to run: nothing of it is touched.
    if (found == UnitFile::Link || found == UnitFile::Users) {
        finishLater(std::move(done), std::nullopt);
        return;
    }
    const bool userMasked = masked();
    std::vector<Step> steps;
    steps.push_back(subscribeStep(watch_));
    steps.push_back(jobStep(watch_, Job::Stop));
    // A masked unit stays exactly as the user left it.
    if (!userMasked) {
        // A unit never written has nothing to disable.
        steps.push_back(managerStep(watch_, "DisableUnitFiles", g_variant_new("(@asb)", unitList(unit_), FALSE),
                                    {"org.freedesktop.systemd1.NoSuchUnit"}));
        // Our file goes, so that nothing of ours stands in the way of the user's own
        // choices (systemctl mask refuses while it exists).
        steps.push_back(localStep([path]() -> std::optional<std::string> {
            if (unitFileAt(path).kind == UnitFile::Ours && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
                return "cannot remove " + path + ": " + g_strerror(errno);
            }
            return std::nullopt;
        }));
        // A failed run would otherwise be listed among the failed units until the next login.
        steps.push_back(managerStep(watch_, "ResetFailedUnit", g_variant_new("(s)", unit_.c_str()), {"*"}));
        steps.push_back(managerStep(watch_, "Reload", nullptr));
    }
    runSteps(std::move(steps), std::move(done));
}

void LoginServiceSystemd::refreshRegistration(std::function<void(ServiceRefresh)> done) {
    const std::string path = unitPath();
    auto nothing = [done](std::optional<std::string> error) { later([done, error] { done({error, false}); }); };
    // Never registered from here, the user's own, or masked by the user: nothing to bring
    // up to date.
    if (unitFileAt(path).kind != UnitFile::Ours || masked()) return nothing(std::nullopt);
    g_autofree char* current = nullptr;
    gsize length = 0;
    g_autoptr(GError) readError = nullptr;
    // Either failure leaves the service exactly as it was, and says why.
    if (!g_file_get_contents(path.c_str(), &current, &length, &readError)) {
        return nothing("cannot read " + path + ": " + readError->message + "; the service is left as it is");
    }
    std::string error;
    const auto unit = render(&error);
    if (!unit) return nothing(error + "; the service is left as it is");
    if (std::string_view(current, length) == *unit) return nothing(std::nullopt);
    if (!watch_->connect(&error)) return nothing(error);
    if (auto failed = writeUnit(folder_, path, *unit)) return nothing(*failed);
    // Only a unit that is switched on is restarted; a stopped one starts with its new
    // contents whenever it is started.
    const bool restart = status() == ServiceStatus::Enabled;
    std::vector<Step> steps;
    steps.push_back(subscribeStep(watch_));
    steps.push_back(managerStep(watch_, "Reload", nullptr));
    if (restart) steps.push_back(jobStep(watch_, Job::Restart));
    runSteps(std::move(steps), [done, restart](std::optional<std::string> error) { done({error, restart}); });
}

bool LoginServiceSystemd::failing() {
    if (!watch_->watching) return false;
    const bool failed = runFailed(watch_->run);
    // The answer is what the manager last said; the next check sees what it says now.
    if (!failed) watch_->refresh();
    return failed;
}

std::string LoginServiceSystemd::lastRun() { return describeRun(watch_->run); }

namespace {

// One property of the unit's object, asked now; null when the manager does not answer.
GVariant* unitProperty(GDBusConnection* bus, const std::string& path, const char* interface, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, kSystemd, path.c_str(), kProperties, "Get",
                                                  g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                  kCallFlags, kQueryTimeoutMs, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::string stringProperty(GDBusConnection* bus, const std::string& path, const char* interface, const char* name) {
    g_autoptr(GVariant) v = unitProperty(bus, path, interface, name);
    return v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
}

}  // namespace

std::optional<std::string> LoginServiceSystemd::notRunning() {
    g_autoptr(GError) error = nullptr;
    GObjectPtr<GDBusConnection> bus = GObjectPtr<GDBusConnection>::adopt(sessionBus(&error));
    if (!bus) return std::string("the session bus cannot be reached: ") + error->message;
    const std::string& path = watch_->path;
    const std::string active = stringProperty(bus.get(), path, kUnitInterface, "ActiveState");
    const std::string sub = stringProperty(bus.get(), path, kUnitInterface, "SubState");
    g_autoptr(GVariant) restarts = unitProperty(bus.get(), path, kServiceInterface, "NRestarts");
    const unsigned n = restarts && g_variant_is_of_type(restarts, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(restarts) : 0;
    if (active == "active" && sub == "running" && n == 0) return std::nullopt;
    return "ActiveState=" + (active.empty() ? std::string("unknown") : active) +
           " SubState=" + (sub.empty() ? std::string("unknown") : sub) + " NRestarts=" + std::to_string(n);
}

bool LoginServiceSystemd::holdsProcess(std::int64_t pid) {
    if (pid <= 0 || pid > G_MAXUINT32) return false;
    g_autoptr(GError) error = nullptr;
    GObjectPtr<GDBusConnection> bus = GObjectPtr<GDBusConnection>::adopt(sessionBus(&error));
    if (!bus) return false;
    // The unit whose control group holds the process: the tool and the server it runs stay
    // in the unit's group whatever they exec or spawn.
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), kSystemd, kManagerPath, kManager, "GetUnitByPID",
                                                  g_variant_new("(u)", static_cast<guint32>(pid)), G_VARIANT_TYPE("(o)"),
                                                  kCallFlags, kQueryTimeoutMs, nullptr, nullptr);
    if (!reply) return false;
    const char* unitPath = nullptr;
    g_variant_get(reply, "(&o)", &unitPath);
    const bool ours = unitPath && watch_->path == unitPath;
    g_variant_unref(reply);
    return ours;
}

std::string LoginServiceSystemd::approvalHint() {
    const auto [found, remedy] = whatStandsInTheWay();
    return found + "; " + remedy;
}

void LoginServiceSystemd::openSettings() {
    // Desktops have no common page for background apps; the folder that holds the user's
    // own units is where this one lives.
    const std::string folder = folder_;
    g_mkdir_with_parents(folder.c_str(), 0755);
    g_autoptr(GFile) file = g_file_new_for_path(folder.c_str());
    g_autofree char* uri = g_file_get_uri(file);
    launchDefaultForUri(uri);
}

}  // namespace tarnwick::platform::gtk
