#include "platform/gtk/gtk_file_portal.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "platform/gtk/backend.h"
#include "platform/gtk/gtk_object.h"

namespace tarnwick::platform::gtk {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// OpenFile's "directory" option came with version 3.
constexpr guint32 kLeastVersion = 3;
// Long enough for the bus to start the portal and its backend; a portal that takes longer
// than this to say which version it is would leave the user waiting for nothing at all.
constexpr int kVersionTimeoutMs = 10000;
// The panel stays open as long as the user wants; the call itself only opens it.
constexpr int kCallTimeoutMs = 30000;

struct Call {
    PortalPanel panel;
    std::function<void(PortalAnswer)> done;
    GObjectPtr<GDBusConnection> bus;
    GObjectPtr<GtkWindow> parent;
    std::string handle;  // the parent as the portal names it, or empty
    std::string token;
    std::string requestPath;
    guint response = 0;
    // The portal's unique name while it runs: only it may answer.
    guint nameWatch = 0;
    std::string owner;
    bool asked = false;
    bool answered = false;
#ifdef GDK_WINDOWING_WAYLAND
    GObjectPtr<GdkWindow> exported;
#endif

    ~Call() {
        if (response) g_dbus_connection_signal_unsubscribe(bus.get(), response);
        if (nameWatch) g_bus_unwatch_name(nameWatch);
#ifdef GDK_WINDOWING_WAYLAND
        if (exported) gdk_wayland_window_unexport_handle(exported.get());
#endif
    }

    void finish(PortalAnswer answer) {
        if (answered) return;
        answered = true;
        if (response) g_dbus_connection_signal_unsubscribe(bus.get(), std::exchange(response, 0));
        if (nameWatch) g_bus_unwatch_name(std::exchange(nameWatch, 0));
        auto d = std::move(done);
        d(std::move(answer));
    }
};

using CallPtr = std::shared_ptr<Call>;

void unavailable(const CallPtr& call) { call->finish({.unavailable = true, .paths = std::nullopt}); }

// Calls `f` later from the main loop: every answer is given after showPortalPanel returned.
void later(std::function<void()> f) { glibLoop().post(std::move(f)); }

void onResponse(GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* parameters,
                gpointer data) {
    CallPtr call = *static_cast<CallPtr*>(data);
    // Any peer on the bus can send us a signal; only the portal's choice counts.
    if (call->owner.empty() || g_strcmp0(sender, call->owner.c_str()) != 0) return;
    guint32 code = 2;
    g_autoptr(GVariant) results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    PortalAnswer answer;
    // 0 is a choice; 1 the user cancelled; 2 the panel ended some other way.
    if (code == 0) {
        g_autofree const char** uris = nullptr;
        if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris) {
            std::vector<std::string> list;
            for (const char** u = uris; *u; ++u) list.emplace_back(*u);
            answer.paths = pathsFromUris(list);
        }
    }
    call->finish(std::move(answer));
}

void subscribe(const CallPtr& call, const std::string& path) {
    if (call->response) g_dbus_connection_signal_unsubscribe(call->bus.get(), std::exchange(call->response, 0));
    call->requestPath = path;
    call->response = g_dbus_connection_signal_subscribe(
        call->bus.get(), kPortal, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        onResponse, new CallPtr(call), freeHeld<CallPtr>);
}

GVariant* options(const Call& call) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(call.token.c_str()));
    g_variant_builder_add(&b, "{sv}", "modal", g_variant_new_boolean(TRUE));
    const PortalPanel& p = call.panel;
    if (!p.acceptLabel.empty()) g_variant_builder_add(&b, "{sv}", "accept_label", g_variant_new_string(p.acceptLabel.c_str()));
    if (p.save) {
        if (!p.currentName.empty() && g_utf8_validate(p.currentName.c_str(), -1, nullptr)) {
            g_variant_builder_add(&b, "{sv}", "current_name", g_variant_new_string(p.currentName.c_str()));
        }
        // A file name, not text: sent as bytes with their closing NUL.
        if (!p.currentFolder.empty()) {
            g_variant_builder_add(&b, "{sv}", "current_folder", g_variant_new_bytestring(p.currentFolder.c_str()));
        }
    } else {
        g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(p.multiple));
        if (p.directory) g_variant_builder_add(&b, "{sv}", "directory", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
}

void ask(const CallPtr& call) {
    call->asked = true;
    const char* unique = g_dbus_connection_get_unique_name(call->bus.get());
    if (!unique) return unavailable(call);
    // Listening before asking: a fast portal may answer before its reply has been read.
    subscribe(call, portalRequestPath(unique, call->token));
    const std::string title = g_utf8_validate(call->panel.title.c_str(), -1, nullptr) ? call->panel.title : "";
    g_dbus_connection_call(
        call->bus.get(), kPortal, kPortalPath, kFileChooser, call->panel.save ? "SaveFile" : "OpenFile",
        g_variant_new("(ss@a{sv})", call->handle.c_str(), title.c_str(), options(*call)), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CallPtr> held(static_cast<CallPtr*>(data));
            const CallPtr& call = *held;
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (!reply) {
                // Failed before any Response: nothing was shown, so the caller's own panel is.
                if (!call->answered) unavailable(call);
                return;
            }
            const char* path = nullptr;
            g_variant_get(reply, "(&o)", &path);
            // Portals older than the handle_token option put the request elsewhere.
            if (!call->answered && call->requestPath != path) subscribe(call, path);
        },
        new CallPtr(call));
}

// The parent window as the portal knows it, then the call.
void withParent(const CallPtr& call) {
    GtkWindow* parent = call->parent.get();
    GdkWindow* window = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
    if (!window) return ask(call);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_WINDOW(window)) {
        char handle[64];
        std::snprintf(handle, sizeof handle, "x11:%lx", static_cast<unsigned long>(gdk_x11_window_get_xid(window)));
        call->handle = handle;
        return ask(call);
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_WINDOW(window)) {
        auto* held = new CallPtr(call);
        const bool exporting = gdk_wayland_window_export_handle(
            window,
            [](GdkWindow* w, const char* handle, gpointer data) {
                CallPtr call = *static_cast<CallPtr*>(data);
                call->exported = GObjectPtr<GdkWindow>::retain(w);
                if (handle) call->handle = std::string("wayland:") + handle;
                ask(call);
            },
            held, freeHeld<CallPtr>);
        // Without the compositor's export protocol the panel still opens, only unparented.
        if (!exporting) ask(call);
        return;
    }
#endif
    ask(call);
}

unsigned nextToken = 0;

}  // namespace

std::string portalRequestPath(const std::string& uniqueName, const std::string& token) {
    std::string sender = uniqueName;
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

std::optional<std::vector<std::string>> pathsFromUris(const std::vector<std::string>& uris) {
    if (uris.empty()) return std::nullopt;
    std::vector<std::string> paths;
    for (const auto& uri : uris) {
        g_autofree char* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (!path) return std::nullopt;
        paths.emplace_back(path);
    }
    return paths;
}

std::string savePanelFolder() {
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
    return g_get_home_dir();
}

void showPortalPanel(const PortalPanel& panel, GtkWindow* parent, std::function<void(PortalAnswer)> done) {
    auto call = std::make_shared<Call>();
    call->panel = panel;
    call->done = std::move(done);
    call->parent = GObjectPtr<GtkWindow>::retain(parent);
    call->token = "tarnwick" + std::to_string(::getpid()) + "_" + std::to_string(++nextToken);
    g_autoptr(GError) error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        later([call] { unavailable(call); });
        return;
    }
    call->bus = GObjectPtr<GDBusConnection>::adopt(bus);
    // Asking for the version starts the portal when the bus can, and tells whether it
    // offers the file chooser at all (it leaves the interface out without a backend).
    g_dbus_connection_call(
        bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kFileChooser, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kVersionTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CallPtr> held(static_cast<CallPtr*>(data));
            const CallPtr& call = *held;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            guint32 version = 0;
            if (reply) {
                g_autoptr(GVariant) boxed = nullptr;
                g_variant_get(reply, "(v)", &boxed);
                if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(boxed);
            }
            if (version < kLeastVersion) return unavailable(call);
            // Who the portal is, and whether it goes away while the panel is open (the
            // page would otherwise wait for an answer that never comes).
            call->nameWatch = g_bus_watch_name_on_connection_with_closures(
                call->bus.get(), kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE,
                g_cclosure_new(G_CALLBACK(+[](GDBusConnection*, const char*, const char* owner, gpointer data) {
                                   CallPtr call = *static_cast<CallPtr*>(data);
                                   const bool first = call->owner.empty();
                                   call->owner = owner;
                                   if (first && !call->answered) withParent(call);
                               }),
                               new CallPtr(call), [](gpointer data, GClosure*) { delete static_cast<CallPtr*>(data); }),
                g_cclosure_new(G_CALLBACK(+[](GDBusConnection*, const char*, gpointer data) {
                                   CallPtr call = *static_cast<CallPtr*>(data);
                                   call->owner.clear();
                                   if (call->answered) return;
                                   // Gone before it was asked: the caller's own panel. Gone
                                   // with its panel open: the user's choice is lost, a cancel.
                                   if (call->asked) {
                                       call->finish({});
                                   } else {
                                       unavailable(call);
                                   }
                               }),
                               new CallPtr(call), [](gpointer data, GClosure*) { delete static_cast<CallPtr*>(data); }));
        },
        new CallPtr(call));
}

}  // namespace tarnwick::platform::gtk
