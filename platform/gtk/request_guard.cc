#include "platform/gtk/request_guard.h"

#include <arpa/inet.h>

#include <string>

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

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool isLoopbackV4(const unsigned char* a) {
    // 0.0.0.0 as a destination is this machine too.
    return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

bool isLoopbackHost(std::string host) {
    for (auto& c : host) c = static_cast<char>(g_ascii_tolower(c));
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "localhost" || endsWith(host, ".localhost")) return true;
    unsigned char v4[4];
    if (inet_pton(AF_INET, host.c_str(), v4) == 1) return isLoopbackV4(v4);
    unsigned char v6[16];
    if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
    bool zeroFirst10 = true;
    for (int i = 0; i < 10; ++i) zeroFirst10 = zeroFirst10 && v6[i] == 0;
    if (!zeroFirst10) return false;
    // ::1 and ::
    if (v6[10] == 0 && v6[11] == 0 && v6[12] == 0 && v6[13] == 0 && v6[14] == 0 && (v6[15] == 1 || v6[15] == 0)) {
        return true;
    }
    // ::ffff:a.b.c.d
    return v6[10] == 0xff && v6[11] == 0xff && isLoopbackV4(v6 + 12);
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

bool isGuardedAddress(std::string_view uri, std::uint16_t port) {
    const std::string text(uri);
    g_autoptr(GUri) parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    // What cannot be parsed as an address with a host goes nowhere on the network.
    if (!parsed || !g_uri_get_host(parsed)) return false;
    int target = g_uri_get_port(parsed);
    if (target < 0) {
        const char* scheme = g_uri_get_scheme(parsed);
        target = g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "wss") == 0 ? 443 : 80;
    }
    return target == port && isLoopbackHost(g_uri_get_host(parsed));
}

void startRequestGuard(WebKitWebExtension* extension, std::uint16_t port, bool allowed) {
    guard().port = port;
    guard().allowed = allowed;
    if (port == 0) return;
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}

}  // namespace tarnwick::platform::gtk
