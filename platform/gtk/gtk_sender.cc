#include "platform/gtk/gtk_sender.h"

#include <dlfcn.h>

#include <memory>
#include <set>
#include <cstdint>
#include <utility>

#include "platform/gtk/sender_messages.h"

namespace tarnwick::platform::gtk {

namespace {

struct Setup {
    std::string folder;
    bool folderChosen = false;
    bool connected = false;
    std::set<std::string> names;
    // The guard on the server's port: the port (0 for none), whether requests may go there
    // now, and the views whose page processes must hear of each change.
    std::uint16_t guardedPort = 0;
    bool allowed = false;
    std::set<WebKitWebView*> views;
};

Setup& setup() {
    static Setup s;
    return s;
}

std::string moduleFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&prepareSenderExtension), &info) == 0 || !info.dli_fname) return {};
    g_autofree char* folder = g_path_get_dirname(info.dli_fname);
    g_autofree char* extensions = g_build_filename(folder, sender::kFolder, nullptr);
    return extensions;
}

// Every web process WebKit starts gets the names known by then; the main view's is known
// before the first one starts.
void onInitialize(WebKitWebContext* context, gpointer) {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (const auto& name : setup().names) g_variant_builder_add(&names, "s", name.c_str());
    // A page process started after a crash or for another site begins in the state in force
    // now, so none starts out allowing what the lease no longer allows.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(asqb)", &names, setup().guardedPort, setup().allowed ? TRUE : FALSE));
}

// The page's promise, held until the core answers. A message dropped unanswered still
// settles the promise, so the page never waits for ever.
struct PendingPost {
    WebKitUserMessage* message;
    bool answered = false;

    explicit PendingPost(WebKitUserMessage* m) : message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
    ~PendingPost() {
        if (!answered) send(true, "", "not allowed");
        g_object_unref(message);
    }
    PendingPost(const PendingPost&) = delete;
    PendingPost& operator=(const PendingPost&) = delete;

    void answer(const ScriptReply& r) {
        if (answered) return;
        answered = true;
        if (r.error) {
            send(true, "", r.error->c_str());
        } else {
            send(false, r.valueJson ? r.valueJson->c_str() : "", "");
        }
    }

    void send(bool isError, const char* json, const char* error) {
        WebKitUserMessage* reply =
            webkit_user_message_new(sender::kReply, g_variant_new(sender::kReplyType, isError, json, error));
        webkit_user_message_send_reply(message, reply);
    }
};

// Answers of the page processes to one switch of the guard; `done` runs once all are in.
struct GuardSwitch {
    std::size_t waiting = 0;
    std::function<void()> done;

    void answered() {
        if (--waiting == 0 && done) std::exchange(done, nullptr)();
    }
};

void onGuardAnswer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<std::shared_ptr<GuardSwitch>*>(data);
    g_autoptr(GError) error = nullptr;
    // A view whose page has no process yet has nothing to switch: its process will start
    // in the state in force, from the initialisation data.
    g_autoptr(WebKitUserMessage) reply =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
    (*pending)->answered();
    delete pending;
}

}  // namespace

void setGuardedPort(std::uint16_t port) { setup().guardedPort = port; }

void guardView(WebKitWebView* view) { setup().views.insert(view); }

void unguardView(WebKitWebView* view) { setup().views.erase(view); }

void allowGuardedRequests(bool allowed, std::function<void()> done) {
    Setup& s = setup();
    s.allowed = allowed;
    if (s.guardedPort == 0 || s.views.empty()) {
        if (done) done();
        return;
    }
    auto pending = std::make_shared<GuardSwitch>();
    pending->waiting = s.views.size();
    pending->done = std::move(done);
    for (WebKitWebView* view : s.views) {
        WebKitUserMessage* message =
            webkit_user_message_new(sender::kGuard, g_variant_new(sender::kGuardType, allowed ? TRUE : FALSE));
        webkit_web_view_send_message_to_page(view, message, nullptr, onGuardAnswer,
                                             new std::shared_ptr<GuardSwitch>(pending));
    }
}

void setSenderExtensionFolder(std::string folder) {
    setup().folder = std::move(folder);
    setup().folderChosen = true;
}

void prepareSenderExtension(const std::string& handlerName) {
    Setup& s = setup();
    if (!handlerName.empty()) s.names.insert(handlerName);
    if (s.connected) return;
    s.connected = true;
    const std::string folder = s.folderChosen ? s.folder : moduleFolder();
    WebKitWebContext* context = webkit_web_context_get_default();
    // Without the folder (a test build, a damaged bundle) no post is vouched for, and the
    // core refuses every message: the safe way to fail.
    if (!folder.empty() && g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
        webkit_web_context_set_web_extensions_directory(context, folder.c_str());
    }
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(onInitialize), nullptr);
}

bool takeVouchedPost(WebKitUserMessage* message,
                     const std::function<void(ScriptMessage, ReplyFunction)>& handler) {
    if (g_strcmp0(webkit_user_message_get_name(message), sender::kPost) != 0) return false;
    auto pending = std::make_shared<PendingPost>(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!handler || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(sender::kPostType))) {
        return true;  // answered "not allowed" as `pending` goes
    }
    const char* json = nullptr;
    const char* uri = nullptr;
    g_variant_get(parameters, "(&s&s)", &json, &uri);
    ScriptMessage post;
    post.bodyJson = json;
    if (uri && *uri) post.senderUrl = std::string(uri);
    auto call = handler;
    call(std::move(post), [pending](ScriptReply r) { pending->answer(r); });
    return true;
}

}  // namespace tarnwick::platform::gtk
