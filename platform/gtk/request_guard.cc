#include "platform/gtk/request_guard.h"

#include "platform/gtk/guarded_address.h"
#include "platform/gtk/sender_messages.h"

namespace tarnwick::platform::gtk {

namespace {

namespace sender = tarnwick::platform::gtk::sender;

struct Guard {
    std::uint16_t port = 0;
    bool allowed = false;
};

Guard& guard() {
    static Guard g;
    return g;
}

gboolean onSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const Guard& g = guard();
    if (g.port == 0 || g.allowed) return FALSE;
    const char* uri = webkit_uri_request_get_uri(request);
    // TRUE cancels the request before it leaves the process.
    return uri && isGuardedAddress(uri, g.port) ? TRUE : FALSE;
}

gboolean onPageMessage(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), sender::kGuard) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(sender::kGuardType))) {
        gboolean allowed = FALSE;
        g_variant_get(parameters, "(b)", &allowed);
        guard().allowed = allowed;
    }
    // Answered after the switch: the UI process loads the server's pages only then.
    webkit_user_message_send_reply(message, webkit_user_message_new(sender::kGuard, nullptr));
    return TRUE;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(onPageMessage), nullptr);
}

}  // namespace

void startRequestGuard(WebKitWebExtension* extension, std::uint16_t port, bool allowed) {
    guard().port = port;
    guard().allowed = allowed;
    if (port == 0) return;
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}

}  // namespace tarnwick::platform::gtk
