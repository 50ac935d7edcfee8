#include "platform/gtk/gtk_sender.h"

#include <dlfcn.h>

#include <memory>
#include <set>
#include <utility>

#include "platform/gtk/sender_messages.h"

namespace tarnwick::platform::gtk {

namespace {

struct Setup {
    std::string folder;
    bool folderChosen = false;
    bool connected = false;
    std::set<std::string> names;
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
    g_variant_builder_init(&names, G_VARIANT_TYPE(sender::kInitType));
    for (const auto& name : setup().names) g_variant_builder_add(&names, "s", name.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_builder_end(&names));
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

}  // namespace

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
