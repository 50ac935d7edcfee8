/*
 * Translates WebKitGTK signal arguments into plain structs for the core's handlers and carries
 * their answers back to WebKit. Navigation and response decisions are settled before the signal
 * handler returns, so they need no extra reference. Dialogs and file choosers may be answered
 * later, so each takes a reference that its reply callback releases. A missing handler yields
 * FALSE, which leaves the request to WebKit's default handling, except in the new-view path, which
 * has no such fallback.
 */
#include "platform/gtk/gtk_navigation.h"

#include <libsoup/soup.h>

namespace tarnwick::platform::gtk {

namespace {

// Shared by policy decisions and new-view requests, so both describe a navigation alike. A null or
// empty URI leaves `url` as default-constructed; otherwise the text is copied, since WebKit owns
// the original.
NavigationAction actionOf(WebKitNavigationAction* action) {
    NavigationAction out;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && *uri) out.url = std::string(uri);
    out.userGesture = webkit_navigation_action_is_user_gesture(action);
    out.backForward = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
    return out;
}

void apply(WebKitPolicyDecision* decision, NavigationPolicy policy) {
    switch (policy) {
    case NavigationPolicy::Allow: webkit_policy_decision_use(decision); break;
    case NavigationPolicy::Cancel: webkit_policy_decision_ignore(decision); break;
    case NavigationPolicy::Download: webkit_policy_decision_download(decision); break;
    }
}

}  // namespace

gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      const NavigationHandlers& handlers) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        if (!handlers.action) return FALSE;
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        auto action = actionOf(webkit_navigation_policy_decision_get_navigation_action(navigation));
        // The local copy keeps the callable alive even if running it replaces the one in
        // `handlers`. The other handlers here are copied for the same reason.
        auto handler = handlers.action;
        apply(decision, handler(action));
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // Let it through to "create", which asks the core once for every kind of request.
        if (!handlers.newWindow) return FALSE;
        webkit_policy_decision_use(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        if (!handlers.response) return FALSE;
        auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(r);
        NavigationResponse out;
        // Headers exist only for HTTP responses.
        if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
            if (const char* value = soup_message_headers_get_one(headers, "Content-Disposition")) {
                out.contentDisposition = std::string(value);
            }
        }
        const char* type = webkit_uri_response_get_mime_type(response);
        // A response without a MIME type counts as not showable, and the null test also keeps null
        // out of the WebKit call.
        out.canShowMimeType = type && webkit_web_view_can_show_mime_type(view, type);
        auto handler = handlers.response;
        apply(decision, handler(out));
        return TRUE;
    }
    default:
        return FALSE;
    }
}

GtkWidget* createNothing(WebKitNavigationAction* action, const NavigationHandlers& handlers) {
    if (handlers.newWindow) {
        auto handler = handlers.newWindow;
        handler(actionOf(action));
    }
    // Null tells WebKit that no view was made, so the page's request opens nothing by itself;
    // whatever should happen is up to the handler.
    return nullptr;
}

gboolean runScriptDialog(WebKitScriptDialog* dialog, const DialogHandlers& handlers) {
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    const char* text = webkit_script_dialog_get_message(dialog);
    const std::string message = text ? text : "";
    if (type == WEBKIT_SCRIPT_DIALOG_ALERT && handlers.alert) {
        // Keeps the dialog alive after this function returns. The callback gives the reference
        // back, so it must run exactly once.
        webkit_script_dialog_ref(dialog);
        auto handler = handlers.alert;
        handler(message, [dialog] {
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
        });
        return TRUE;
    }
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM && handlers.confirm) {
        webkit_script_dialog_ref(dialog);
        auto handler = handlers.confirm;
        handler(message, [dialog](bool ok) {
            // The answer has to be set before closing, because closing is what lets the waiting
            // script continue with the result.
            webkit_script_dialog_confirm_set_confirmed(dialog, ok);
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
        });
        return TRUE;
    }
    // Reached by prompts, by other dialog kinds, and by alerts or confirms without a handler.
    return FALSE;
}

gboolean runFileChooser(WebKitFileChooserRequest* request, const DialogHandlers& handlers) {
    if (!handlers.chooseFiles) return FALSE;
    g_object_ref(request);
    auto handler = handlers.chooseFiles;
    handler(webkit_file_chooser_request_get_select_multiple(request),
            [request](std::optional<std::vector<std::string>> paths) {
                if (paths && !paths->empty()) {
                    // The pointers borrow from `paths`, which outlives the call. WebKit expects a
                    // null-terminated array, so two chosen files give three entries.
                    std::vector<const char*> names;
                    for (const auto& p : *paths) names.push_back(p.c_str());
                    names.push_back(nullptr);
                    webkit_file_chooser_request_select_files(request, names.data());
                } else {
                    // No value and an empty list both mean nothing was chosen; cancelling still
                    // completes the request, so the page can ask again.
                    webkit_file_chooser_request_cancel(request);
                }
                g_object_unref(request);
            });
    return TRUE;
}

}  // namespace tarnwick::platform::gtk
