/*
 * Shows file panels and message boxes, reveals items in the file manager and opens addresses,
 * answering through `done` callbacks instead of blocking on the user. A panel goes to the portal
 * first; if the answer says it is unavailable, the same `done` moves on to a GTK dialog. Paths
 * from either route pass choiceFromNames before the caller sees them. Launches of default programs
 * share one function, which applies the variables stored by setChildVariable, so those have to be
 * set before the launch they should affect.
 */
#include "platform/gtk/gtk_workspace.h"

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <utility>

#include "platform/gtk/gtk_file_portal.h"
#include "platform/gtk/gtk_object.h"

namespace tarnwick::platform::gtk {

namespace {

// The map separates two cases: an entry holding a string sets the variable in the child, and an
// entry holding nullopt removes it. An empty string is thus a set variable, not a removed one.
std::map<std::string, std::optional<std::string>>& childVariables() {
    static std::map<std::string, std::optional<std::string>> variables;
    return variables;
}

}  // namespace

// A later call for the same name replaces the earlier one. Passing nullopt does not drop the
// entry: it records that children must start without the variable.
void setChildVariable(const std::string& name, std::optional<std::string> value) {
    childVariables()[name] = std::move(value);
}

// A name absent from the map reaches the child as this process has it. Only the launch context is
// changed, not this process's own environment.
void launchDefaultForUri(const char* uri) {
    g_autoptr(GAppLaunchContext) context = g_app_launch_context_new();
    for (const auto& [name, value] : childVariables()) {
        if (value) {
            g_app_launch_context_setenv(context, name.c_str(), value->c_str());
        } else {
            g_app_launch_context_unsetenv(context, name.c_str());
        }
    }
    g_app_info_launch_default_for_uri_async(uri, context, nullptr, nullptr, nullptr);
}

namespace {

using Done = std::function<void(std::optional<std::vector<std::string>>)>;

// Travels as the signal's raw user data, so no smart pointer owns it between connecting and the
// response, where onOpenResponse takes it back. `chooser` is the reference that creating the
// dialog returned.
struct OpenRequest {
    GtkFileChooserNative* chooser;
    Done done;
};

void onOpenResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<OpenRequest> request(static_cast<OpenRequest*>(data));
    std::optional<std::vector<std::string>> chosen;
    // Other responses, closing the dialog included, leave `chosen` as nullopt, which means
    // cancelled.
    if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> names;
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f; f = f->next) names.emplace_back(static_cast<char*>(f->data));
        g_slist_free_full(files, g_free);
        chosen = choiceFromNames(names);
    }
    // Let go of the panel before answering: the answer may open the next one.
    g_signal_handlers_disconnect_by_data(dialog, data);
    g_object_unref(request->chooser);
    request->done(std::move(chosen));
}

GtkWindow* activeWindow() {
    GApplication* app = g_application_get_default();
    if (!app || !GTK_IS_APPLICATION(app)) return nullptr;
    return gtk_application_get_active_window(GTK_APPLICATION(app));
}

struct RevealRequest {
    std::string path;
};

// When no file manager takes the request, the folder that holds the item is opened, but
// only an existing folder: whatever else the path names is never opened.
void openParentFolder(const std::string& path) {
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autoptr(GFile) parent = g_file_get_parent(file);
    if (!parent) return;
    // Links are followed, so a link to a folder counts as a folder; a missing parent gives another
    // type and ends here.
    if (g_file_query_file_type(parent, G_FILE_QUERY_INFO_NONE, nullptr) != G_FILE_TYPE_DIRECTORY) return;
    g_autofree char* uri = g_file_get_uri(parent);
    launchDefaultForUri(uri);
}

void onShowItems(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
    g_autoptr(GError) error = nullptr;
    // Null covers a missing service, a refusal and a timeout alike, and each leads to the parent
    // folder. The reply's content is not used, only the fact that one came.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    openParentFolder(request->path);
}

}  // namespace

std::optional<std::vector<std::string>> choiceFromNames(const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    for (const auto& name : names) {
        // Passing the length makes a NUL inside a name count as invalid too. One bad name discards
        // the good ones: a valid "/a" next to an invalid name gives nullopt, not a list with "/a".
        if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return std::nullopt;
    }
    return names;
}

namespace {

// GTK's own dialog, for a desktop without the file chooser portal. GtkFileChooserNative
// draws it itself, since nothing here sets GTK_USE_PORTAL.
void runGtkOpenPanel(const OpenPanel& panel, const std::string& title, Done done) {
    const bool folders = panel.chooseDirectories;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), activeWindow(), folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        folders ? "_Choose" : "_Open", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, panel.multiple);
    gtk_file_chooser_set_create_folders(fc, panel.createDirectories);
    gtk_file_chooser_set_local_only(fc, TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* request = new OpenRequest{chooser, std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(onOpenResponse), request);
    // Shown, not run: the main loop keeps turning while the user decides.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void runGtkSavePanel(const std::string& title, const std::string& suggestedName, const std::string& folder,
                     std::function<void(std::optional<std::string>)> done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), activeWindow(), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                                "_Save", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    // Choosing an existing file asks first; the file is replaced only once the download ends.
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_file_chooser_set_create_folders(fc, TRUE);
    gtk_file_chooser_set_local_only(fc, TRUE);
    // Without a folder GTK's dialog opens in the program's working folder.
    gtk_file_chooser_set_current_folder(fc, folder.c_str());
    if (!suggestedName.empty()) gtk_file_chooser_set_current_name(fc, suggestedName.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Adapts the save answer to the list form OpenRequest holds, so both dialogs share
    // onOpenResponse; the first path, if there is one, is passed on.
    auto* request = new OpenRequest{chooser, [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
        done(paths && !paths->empty() ? std::optional<std::string>(paths->front()) : std::nullopt);
    }};
    g_signal_connect(chooser, "response", G_CALLBACK(onOpenResponse), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

constexpr const char* kSaveTitle = "Save File";

}  // namespace

// The desktop's own panel through its portal wherever one runs, GTK's where none does.
void WorkspaceGtk::runOpenPanel(const OpenPanel& panel, Done done) {
    const bool folders = panel.chooseDirectories;
    const std::string title = panel.message.empty() ? (folders ? "Choose a Folder" : "Open") : panel.message;
    PortalPanel portal;
    portal.title = title;
    portal.acceptLabel = folders ? "_Choose" : "_Open";
    portal.directory = folders;
    portal.multiple = panel.multiple;
    // The lambda holds its own copies of `panel` and `title`, because the answer can come after
    // this function has returned. It is mutable so that `done` can be moved out.
    showPortalPanel(portal, activeWindow(), [panel, title, done = std::move(done)](PortalAnswer answer) mutable {
        // `done` is handed over here and must not be called below as well, hence the return.
        if (answer.unavailable) return runGtkOpenPanel(panel, title, std::move(done));
        done(answer.paths ? choiceFromNames(*answer.paths) : std::nullopt);
    });
}

void WorkspaceGtk::runSavePanel(const std::string& suggestedName, std::function<void(std::optional<std::string>)> done) {
    PortalPanel portal;
    portal.save = true;
    portal.title = kSaveTitle;
    portal.acceptLabel = "_Save";
    portal.currentName = suggestedName;
    portal.currentFolder = savePanelFolder();
    // Captures `portal` so that the GTK dialog starts with the same title, name and folder.
    showPortalPanel(portal, activeWindow(), [portal, done = std::move(done)](PortalAnswer answer) mutable {
        if (answer.unavailable) return runGtkSavePanel(portal.title, portal.currentName, portal.currentFolder, std::move(done));
        auto chosen = answer.paths ? choiceFromNames(*answer.paths) : std::nullopt;
        // A save needs exactly one path: none, or two, counts as cancelled.
        done(chosen && chosen->size() == 1 ? std::optional<std::string>(chosen->front()) : std::nullopt);
    });
}

namespace {

// A message dialog shown without a nested loop; `done` gets whether "OK" was chosen. Escape
// and the close button count as Cancel.
void runMessage(const std::string& message, bool withCancel, std::function<void(bool)> done) {
    // The message goes in through "%s", so a text such as "50% done" is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(activeWindow(), GTK_DIALOG_MODAL, withCancel ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    if (withCancel) gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    using Done = std::function<void(bool)>;
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                              // The order matters. Destroying the dialog drops this handler and
                              // the data it owns, so `done` is moved out first; the slot is
                              // emptied so that a further response finds nothing to call. The
                              // callback runs last, when the dialog is gone, and may open another.
                              auto done = std::move(*static_cast<Done*>(data));
                              *static_cast<Done*>(data) = nullptr;
                              gtk_widget_destroy(GTK_WIDGET(d));
                              if (done) done(response == GTK_RESPONSE_OK);
                          }),
                          new Done(std::move(done)), freeHeldClosure<Done>, GConnectFlags(0));
    gtk_widget_show(dialog);
}

}  // namespace

void WorkspaceGtk::runAlert(const std::string& message, std::function<void()> done) {
    runMessage(message, false, [done = std::move(done)](bool) { done(); });
}

void WorkspaceGtk::runConfirm(const std::string& message, std::function<void(bool)> done) {
    runMessage(message, true, std::move(done));
}

void WorkspaceGtk::revealPath(const std::string& path) {
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autofree char* uri = g_file_get_uri(file);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        openParentFolder(path);
        return;
    }
    const char* uris[] = {uri, nullptr};
    // An error, or no answer within 10000 ms, also reaches onShowItems, which frees the
    // RevealRequest in each case.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                           nullptr, onShowItems, new RevealRequest{path});
}

void WorkspaceGtk::openUrl(const std::string& url) {
    launchDefaultForUri(url.c_str());
}

void WorkspaceGtk::openPath(const std::string& path) {
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autofree char* uri = g_file_get_uri(file);
    if (uri) openUrl(uri);
}

}  // namespace tarnwick::platform::gtk
