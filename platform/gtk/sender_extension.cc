// The web-process extension that names the frame behind every script message.
//
// WebKitGTK hands a script message to the UI process without saying which frame posted
// it, and every frame of a page, whatever its origin, can reach a handler. The UI process
// must therefore learn the sender from someone the page cannot impersonate. That is this
// extension: it runs inside the web process, beside the page, but outside its reach.
//
// When a frame's window object is set up (before any script of that document runs), the
// extension gives the frame's own handler object, window.webkit.messageHandlers.<name>, a
// postMessage of its own, fixed on the object so no script can replace it. That function
// takes the posted value to a native callback bound to this frame and this document. The
// callback reads the frame's document address itself, with webkit_frame_get_uri, and sends
// both to the UI process over WebKit's extension messaging (webkit_web_page_send_message_
// to_view), which pages have no way to use. Its reply settles the page's promise.
//
// So the address that reaches the UI process is never a value the page supplied. A page
// that digs out WebKit's original postMessage (from the prototype) posts through the old
// route, which carries no sender, and the UI process refuses what it cannot attribute. A
// function kept from a document that has since been replaced names no sender either: the
// frame's current document is no longer the one it was made for.
//
// The page sees the same object as before: the same handler, a postMessage that returns a
// promise of the reply, rejected with an Error whose message is the error text.
#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <set>
#include <string>

#include "platform/gtk/request_guard.h"
#include "platform/gtk/sender_messages.h"

namespace {

namespace sender = tarnwick::platform::gtk::sender;

std::set<std::string>& handlerNames() {
    static std::set<std::string> names;
    return names;
}

// Evaluated once per frame and world setup, before the document's scripts: it keeps its
// own references to Promise, Error and JSON.parse, so a page that replaces them later
// changes nothing here. A reply that is not JSON settles the promise with undefined rather
// than leaving it pending.
constexpr const char* kInstall =
    "(function (handler, send) {\n"
    "  \"use strict\";\n"
    "  const P = Promise, E = Error, parse = JSON.parse;\n"
    "  const postMessage = function postMessage(body) {\n"
    "    return new P((resolve, reject) => {\n"
    "      const settle = (json) => {\n"
    "        let value;\n"
    "        try { value = json === \"\" ? undefined : parse(json); } catch (e) { value = undefined; }\n"
    "        resolve(value);\n"
    "      };\n"
    "      send(body, settle,\n"
    "           (text) => reject(new E(text)));\n"
    "    });\n"
    "  };\n"
    "  Object.defineProperty(handler, \"postMessage\", { value: postMessage });\n"
    "})";

// What the native callback of one frame's postMessage knows. The page is held weakly; the
// frame strongly, since WebKit drops a frame's wrapper object when nobody holds it. The
// document is not held at all: the function lives in its heap, and a reference from here
// would keep it for ever.
struct Binding {
    GWeakRef page;
    WebKitFrame* frame;

    Binding(WebKitWebPage* p, WebKitFrame* f) : frame(WEBKIT_FRAME(g_object_ref(f))) { g_weak_ref_init(&page, p); }
    ~Binding() {
        g_weak_ref_clear(&page);
        g_object_unref(frame);
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    // The address of the document this binding was made for, or "" when the frame shows
    // another document now. Called from inside the function, where the current context is
    // the one of the document the function belongs to; WebKit hands out one context object
    // per document while it is in use, so the frame's context is that same object exactly
    // when the frame still shows that document.
    std::string senderUri() const {
        JSCContext* calling = jsc_context_get_current();
        g_autoptr(JSCContext) now = webkit_frame_get_js_context(frame);
        if (!calling || now != calling) return {};
        const char* uri = webkit_frame_get_uri(frame);
        return uri ? uri : "";
    }
};

// The page's promise, until the UI process answers.
struct Pending {
    JSCValue* resolve;
    JSCValue* reject;

    Pending(JSCValue* ok, JSCValue* fail)
        : resolve(JSC_VALUE(g_object_ref(ok))), reject(JSC_VALUE(g_object_ref(fail))) {}
    ~Pending() {
        g_object_unref(resolve);
        g_object_unref(reject);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    void fail(const char* text) {
        g_autoptr(JSCValue) r = jsc_value_function_call(reject, G_TYPE_STRING, text, G_TYPE_NONE);
    }
    void succeed(const char* json) {
        g_autoptr(JSCValue) r = jsc_value_function_call(resolve, G_TYPE_STRING, json, G_TYPE_NONE);
    }
};

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(WebKitUserMessage) reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(sender::kReplyType))) {
        // A view that does not take these messages has no handler for the page either.
        pending->fail("not allowed");
        return;
    }
    gboolean isError = FALSE;
    const char* json = nullptr;
    const char* text = nullptr;
    g_variant_get(parameters, "(b&s&s)", &isError, &json, &text);
    if (isError) {
        pending->fail(text);
    } else {
        pending->succeed(json);
    }
}

void send(JSCValue* body, JSCValue* resolve, JSCValue* reject, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    auto pending = std::make_unique<Pending>(resolve, reject);

    g_autoptr(WebKitWebPage) page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
    if (!page) {
        pending->fail("not allowed");
        return;
    }
    std::string json = "null";
    if (g_autofree char* text = jsc_value_to_json(body, 0)) {
        json = text;
    } else if (JSCContext* context = jsc_value_get_context(body);
               context && jsc_context_get_exception(context)) {
        // A cycle or another value JSON cannot hold: posted as null, which nothing accepts.
        jsc_context_clear_exception(context);
    }
    const std::string uri = binding->senderUri();
    WebKitUserMessage* message =
        webkit_user_message_new(sender::kPost, g_variant_new(sender::kPostType, json.c_str(), uri.c_str()));
    webkit_web_page_send_message_to_view(page, message, nullptr, onReply, pending.release());
}

void freeBinding(gpointer data) { delete static_cast<Binding*>(data); }

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context) return;
    g_autoptr(JSCValue) install = nullptr;
    g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
    g_autoptr(JSCValue) webkit = jsc_value_object_get_property(global, "webkit");
    if (!webkit || !jsc_value_is_object(webkit)) return;
    g_autoptr(JSCValue) handlers = jsc_value_object_get_property(webkit, "messageHandlers");
    if (!handlers || !jsc_value_is_object(handlers)) return;
    for (const auto& name : handlerNames()) {
        // Read through the page's own objects, which is safe here: no script of this
        // document has run yet.
        g_autoptr(JSCValue) handler = jsc_value_object_get_property(handlers, name.c_str());
        if (jsc_context_get_exception(context)) {
            jsc_context_clear_exception(context);
            continue;
        }
        if (!handler || !jsc_value_is_object(handler)) continue;
        if (!install) {
            install = jsc_context_evaluate(context, kInstall, -1);
            if (!install || !jsc_value_is_function(install)) return;
        }
        g_autoptr(JSCValue) callback = jsc_value_new_function(
            context, nullptr, G_CALLBACK(send), new Binding(page, frame), freeBinding,
            G_TYPE_NONE, 3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
        g_autoptr(JSCValue) done =
            jsc_value_function_call(install, JSC_TYPE_VALUE, handler, JSC_TYPE_VALUE, callback, G_TYPE_NONE);
        if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    }
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
    auto* init = const_cast<GVariant*>(data);
    if (!init || !g_variant_is_of_type(init, G_VARIANT_TYPE(sender::kInitType))) return;
    GVariantIter* names = nullptr;
    guint16 port = 0;
    gboolean allowed = FALSE;
    g_variant_get(init, "(asqb)", &names, &port, &allowed);
    const char* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) handlerNames().insert(name);
    g_variant_iter_free(names);
    // First: a page of this process may load before the handlers below matter.
    tarnwick::platform::gtk::startRequestGuard(extension, port, allowed);
    if (handlerNames().empty()) return;
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(onWindowObjectCleared), nullptr);
}
