/*
 * Cancels page requests and refuses WebSocket constructions aimed at the guarded port while access
 * is not allowed. startRequestGuard fills one process-wide Guard, then connects the signals
 * through which new pages get their request and message handlers and new window objects get the
 * wrapped constructor. Both checks read the Guard at the moment of the call, so a message that
 * flips it also takes effect in documents already loaded, with nothing to reinstall.
 */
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
    // FALSE leaves a message of another name to other handlers.
    if (g_strcmp0(webkit_user_message_get_name(message), sender::kGuard) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(sender::kGuardType))) {
        // g_variant_get stores a "b" as a gboolean, which is an int, so a C++ bool must not be
        // passed here.
        gboolean allowed = FALSE;
        g_variant_get(parameters, "(b)", &allowed);
        guard().allowed = allowed;
    }
    // Answered after the switch: the UI process loads the server's pages only then.
    webkit_user_message_send_reply(message, webkit_user_message_new(sender::kGuard, nullptr));
    return TRUE;
}

// A WebSocket's handshake is no request `send-request` sees. Each document gets, before any
// of its scripts runs, a WebSocket constructor that asks the guard first and otherwise is the
// engine's own (same prototype and constants), so what the page keeps of it asks too.
constexpr const char* kSocketGuard =
    "(function (blocked) {\n"
    "  \"use strict\";\n"
    "  const Original = WebSocket, U = URL, E = DOMException;\n"
    "  const Guarded = function WebSocket(url, protocols) {\n"
    "    if (blocked(String(new U(url, location.href)))) throw new E(\"not allowed\", \"SecurityError\");\n"
    "    return protocols === undefined ? new Original(url) : new Original(url, protocols);\n"
    "  };\n"
    "  Guarded.prototype = Original.prototype;\n"
    "  Object.setPrototypeOf(Guarded, Original);\n"
    "  Object.defineProperty(window, \"WebSocket\", { value: Guarded, writable: true, configurable: true });\n"
    "})";

// Gets the absolute URL, since the script resolves it against location.href first. Port 0 needs no
// test here, because startRequestGuard then never connects the handler that installs this.
gboolean socketBlocked(const char* uri, gpointer) {
    const Guard& g = guard();
    return !g.allowed && uri && isGuardedAddress(uri, g.port) ? TRUE : FALSE;
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context) return;
    // Evaluating the text only yields the function; the call below runs it, with the check as an
    // argument, so the check never becomes a global of the page.
    g_autoptr(JSCValue) install = jsc_context_evaluate(context, kSocketGuard, -1);
    if (install && jsc_value_is_function(install)) {
        g_autoptr(JSCValue) blocked = jsc_value_new_function(context, nullptr, G_CALLBACK(socketBlocked), nullptr,
                                                             nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
        g_autoptr(JSCValue) done = jsc_value_function_call(install, JSC_TYPE_VALUE, blocked, G_TYPE_NONE);
    }
    // An exception from the install must not stay pending in the context the page's own scripts
    // will use.
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(onPageMessage), nullptr);
}

}  // namespace

// Call before any page exists, as page-created does not fire for earlier ones.
void startRequestGuard(WebKitWebExtension* extension, std::uint16_t port, bool allowed) {
    guard().port = port;
    guard().allowed = allowed;
    if (port == 0) return;
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                     nullptr);
}

}  // namespace tarnwick::platform::gtk
