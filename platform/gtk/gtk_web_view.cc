#include "platform/gtk/gtk_web_view.h"

#include <cairo.h>
#include <malloc.h>

#include <utility>

#include "platform/gtk/gtk_object.h"
#include "platform/gtk/gtk_downloads.h"
#include "platform/gtk/gtk_navigation.h"
#include "platform/gtk/gtk_sender.h"

namespace tarnwick::platform::gtk {

namespace {

// An empty document is loaded as soon as the view exists, so that WebKit starts its web
// process while the window is still being built; the first real page then does not wait
// for it. It is loaded as HTML, which leaves no entry in the history: an address load
// would, and Back on the first server page would then show a blank page. Loads asked for
// meanwhile wait for the warm-up's end, so every load event belongs to the one load WebKit
// has been given (WebKit's own address of a load cannot tell them apart: it names the
// latest request as soon as that is made).
// A page asked for before the warm-up's document has begun to load (the launch's loader,
// asked for moments after the view is made, while the web process is still starting) takes
// its place instead: WebKit drops the pending document for it and reports the page's load
// alone, and the page is on screen a whole load sooner.
// Should WebKit never report the warm-up's end, waiting loads go ahead after this.
constexpr guint kWarmUpLimitMs = 10000;

}  // namespace

struct WebViewGtk::State {
    GObjectPtr<WebKitUserContentManager> contentManager;
    GObjectPtr<GtkWidget> widget;
    // Cancelled when the view goes, so WebKit drops work nobody will collect.
    GObjectPtr<GCancellable> cancellable;
    std::string handlerName;

    std::function<void()> navigationFinished;
    std::function<void(ScriptMessage, ReplyFunction)> messageHandler;
    std::function<void(WebProcessEnd)> webProcessEnded;
    NavigationHandlers navigation;
    DownloadHandler downloads;
    DownloadEndedHandler downloadsEnded;
    DialogHandlers dialogs;
    std::unique_ptr<DownloadWatch> downloadWatch;

    guint loadTimer = 0;
    // The time-limited load has begun; a finish or failure before that belongs to the load
    // it replaced and must not disarm the new limit.
    bool limitedLoadStarted = false;
    // The limit ran out before WebKit had begun the load (a web process still starting):
    // a stop then is lost, so it waits for the start.
    bool stopWhenStarted = false;
    bool loadFailed = false;
    bool warmingUp = false;
    // WebKit has reported the warm-up's document beginning to load.
    bool warmUpBegun = false;
    // A load of ours has been asked for; until then the view shows only the warm-up.
    bool loadAsked = false;
    guint warmUpTimer = 0;
    std::function<void()> afterWarmUp;  // the latest load asked for during the warm-up

    WebKitWebView* view() const { return WEBKIT_WEB_VIEW(widget.get()); }

    void endWarmUp() {
        if (!warmingUp) return;
        warmingUp = false;
        if (warmUpTimer) g_source_remove(std::exchange(warmUpTimer, 0));
        if (auto load = std::exchange(afterWarmUp, nullptr)) load();
    }

    // Ends a warm-up whose document has not begun to load, for a load that replaces it.
    bool replaceWarmUp() {
        if (!warmingUp || warmUpBegun) return false;
        warmingUp = false;
        if (warmUpTimer) g_source_remove(std::exchange(warmUpTimer, 0));
        afterWarmUp = nullptr;
        return true;
    }

    // Runs `load` now, or once the warm-up is over.
    void whenWarm(std::function<void()> load) {
        loadAsked = true;
        if (warmingUp) {
            afterWarmUp = std::move(load);
        } else {
            load();
        }
    }

    void cancelTimer() {
        if (loadTimer) g_source_remove(std::exchange(loadTimer, 0));
        limitedLoadStarted = false;
        stopWhenStarted = false;
    }
};

namespace {

using WeakState = std::weak_ptr<WebViewGtk::State>;

// The page's pending promise. WebKit keeps the message alive only while we hold the reply.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    GObjectPtr<JSCContext> context;
    bool answered = false;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(GObjectPtr<JSCContext>::retain(c)) {}
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const ScriptReply& r) {
        // The page's promise settles once; a second answer would be a bug in the caller, and
        // WebKit must not see it.
        if (answered) return;
        answered = true;
        if (r.error) {
            webkit_script_message_reply_return_error_message(reply, r.error->c_str());
            return;
        }
        JSCValue* value = nullptr;
        if (r.valueJson) {
            value = jsc_value_new_from_json(context.get(), r.valueJson->c_str());
            // Text that is not JSON leaves an exception behind; the page then gets undefined
            // rather than a half-built value.
            if (jsc_context_get_exception(context.get())) {
                jsc_context_clear_exception(context.get());
                if (value) g_object_unref(value);
                value = nullptr;
            }
        }
        if (!value) value = jsc_value_new_undefined(context.get());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

std::string jsonOf(JSCValue* value) {
    if (!value) return "null";
    g_autofree char* json = jsc_value_to_json(value, 0);
    if (!json) {
        // undefined, a function, or a value JSON cannot hold (a cycle throws).
        JSCContext* context = jsc_value_get_context(value);
        if (context && jsc_context_get_exception(context)) jsc_context_clear_exception(context);
        return "null";
    }
    return json;
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
    auto* state = static_cast<WebViewGtk::State*>(data);
    if (!state->messageHandler) return FALSE;
    ScriptMessage message;
    message.bodyJson = jsonOf(value);
    // WebKitGTK 2.50 does not say which frame posted the message, and every frame of the
    // page can reach the handler, so the sender stays unnamed and the core refuses it.
    // Posts reach us named only through the sender extension (onUserMessage); this route
    // is left to a page that digs out WebKit's own postMessage.
    message.senderUrl = std::nullopt;
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    auto handler = state->messageHandler;
    handler(std::move(message), [pending](ScriptReply r) { pending->answer(r); });
    return TRUE;
}

// Posts that the web-process extension vouched for: these name their sending frame.
gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* state = static_cast<WebViewGtk::State*>(data);
    if (state->handlerName.empty()) return FALSE;
    return takeVouchedPost(message, state->messageHandler) ? TRUE : FALSE;
}

gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
    return decidePolicy(view, decision, type, static_cast<WebViewGtk::State*>(data)->navigation);
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    return createNothing(action, static_cast<WebViewGtk::State*>(data)->navigation);
}

gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    return runScriptDialog(dialog, static_cast<WebViewGtk::State*>(data)->dialogs);
}

gboolean onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    return runFileChooser(request, static_cast<WebViewGtk::State*>(data)->dialogs);
}

// What this process allocated and freed on the way to the first server page (the probes'
// requests and answers, the loader and status pages, the token file, parsing) stays with
// glibc's allocator, about 1 MiB that the window would carry for the rest of the run.
// Once the first page from a server has loaded it is handed back, once per process, when
// the loop is idle: malloc_trim walks the heap in about a millisecond. The web process
// does the same in its own extension.
gboolean trimHeap(gpointer) {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
}

void trimOnceAfterTheFirstServerPage(WebKitWebView* view) {
    static bool trimmed = false;
    if (trimmed) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !(g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"))) return;
    trimmed = true;
    g_idle_add_full(G_PRIORITY_LOW, trimHeap, nullptr, nullptr);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<WebViewGtk::State*>(data);
    if (state->warmingUp) {
        state->warmUpBegun = true;
        if (event == WEBKIT_LOAD_FINISHED) state->endWarmUp();
        return;
    }
    if (event == WEBKIT_LOAD_STARTED) {
        state->loadFailed = false;
        if (state->stopWhenStarted) {
            state->stopWhenStarted = false;
            webkit_web_view_stop_loading(state->view());
            return;
        }
        if (state->loadTimer) state->limitedLoadStarted = true;
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (state->limitedLoadStarted) state->cancelTimer();
    // WebKit also reports a failed load as finished; only a load that completed counts.
    if (state->loadFailed) return;
    trimOnceAfterTheFirstServerPage(state->view());
    if (!state->navigationFinished) return;
    auto handler = state->navigationFinished;
    handler();  // may destroy the view: nothing of `state` is touched after this
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) {
    auto* state = static_cast<WebViewGtk::State*>(data);
    if (state->warmingUp) {
        state->warmUpBegun = true;
        return TRUE;
    }
    state->loadFailed = true;
    if (state->limitedLoadStarted) state->cancelTimer();
    // Keep what was showing instead of WebKit's own error page: the decisions about
    // failed loads are the core's, and it does not ask for that page.
    return TRUE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* state = static_cast<WebViewGtk::State*>(data);
    if (!state->webProcessEnded) return;
    WebProcessEnd end = WebProcessEnd::Crashed;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) end = WebProcessEnd::MemoryLimit;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) end = WebProcessEnd::EndedByUs;
    auto handler = state->webProcessEnded;
    handler(end);
}

gboolean onWarmUpLimit(gpointer data) {
    auto state = static_cast<WeakState*>(data)->lock();
    if (!state) return G_SOURCE_REMOVE;
    state->warmUpTimer = 0;
    state->endWarmUp();
    return G_SOURCE_REMOVE;
}

gboolean onTimeLimit(gpointer data) {
    auto state = static_cast<WeakState*>(data)->lock();
    if (!state) return G_SOURCE_REMOVE;
    state->loadTimer = 0;
    if (!state->limitedLoadStarted) {
        state->stopWhenStarted = true;
        return G_SOURCE_REMOVE;
    }
    state->limitedLoadStarted = false;
    webkit_web_view_stop_loading(state->view());
    return G_SOURCE_REMOVE;
}

template <typename Done>
struct Pending {
    WeakState owner;
    Done done;
};

void onAsyncFunction(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending<std::function<void(std::string)>>> pending(
        static_cast<Pending<std::function<void(std::string)>>*>(data));
    g_autoptr(GError) error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(source), result, &error);
    GObjectPtr<JSCValue> held = GObjectPtr<JSCValue>::adopt(value);
    // A view that has gone took its callers' interest with it.
    if (pending->owner.expired()) return;
    std::string text;
    if (value) {
        g_autofree char* s = jsc_value_to_string(value);
        text = s ? s : "";
    } else {
        text = error ? error->message : "unknown error";
    }
    pending->done(std::move(text));
}

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

struct SnapshotRequest {
    WeakState owner;
    std::string path;
    std::function<void(bool)> done;
};

void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (request->owner.expired()) {
        if (surface) cairo_surface_destroy(surface);
        return;
    }
    if (!surface) {
        request->done(false);
        return;
    }
    std::string png;
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, appendPng, &png);
    cairo_surface_destroy(surface);
    // Written to a temporary file and renamed, so a failed write never leaves half a PNG
    // where the caller looks for one.
    bool ok = status == CAIRO_STATUS_SUCCESS && !png.empty() &&
              g_file_set_contents(request->path.c_str(), png.data(),
                                  static_cast<gssize>(png.size()), nullptr);
    request->done(ok);
}

const char* editingCommand(StandardAction action) {
    switch (action) {
        case StandardAction::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
        case StandardAction::Redo: return WEBKIT_EDITING_COMMAND_REDO;
        case StandardAction::Cut: return WEBKIT_EDITING_COMMAND_CUT;
        case StandardAction::Copy: return WEBKIT_EDITING_COMMAND_COPY;
        case StandardAction::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
        case StandardAction::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
        default: return nullptr;
    }
}

}  // namespace

WebViewGtk::WebViewGtk(const WebViewOptions& options) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    s.contentManager =
        GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    WebKitUserContentManager* ucm = s.contentManager.get();

    if (!options.userScript.empty()) {
        WebKitUserScript* script = webkit_user_script_new(
            options.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }
    if (!options.messageHandler.empty()) {
        s.handlerName = options.messageHandler;
        // Connected first: a message that arrives between registering and connecting would
        // find nobody to answer it.
        std::string signal = "script-message-with-reply-received::" + s.handlerName;
        g_signal_connect(ucm, signal.c_str(), G_CALLBACK(onScriptMessage), &s);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            ucm, s.handlerName.c_str(), nullptr);
    }

    // Before the view: its warm-up starts the web process, which reads the extension then.
    prepareSenderExtension(options.messageHandler);
    // A related view shares the other's web process (and so its context and cookies), but
    // the content manager given here stays its own: none of the other's scripts or
    // handlers reach it.
    auto* related = dynamic_cast<WebViewGtk*>(options.relatedTo);
    s.widget = GObjectPtr<GtkWidget>::retain(GTK_WIDGET(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view(),
                               "user-content-manager", ucm, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr)));
    WebKitSettings* settings = webkit_web_view_get_settings(s.view());
    webkit_settings_set_enable_developer_extras(settings, options.developerExtras);
    // Set before the warm-up load below, which is the view's first.
    if (options.acceleration == AccelerationPolicy::Never) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (options.transparent) {
        GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(s.view(), &clear);
    }
    guardView(s.view());
    g_signal_connect(s.widget.get(), "load-changed", G_CALLBACK(onLoadChanged), &s);
    g_signal_connect(s.widget.get(), "load-failed", G_CALLBACK(onLoadFailed), &s);
    g_signal_connect(s.widget.get(), "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &s);
    g_signal_connect(s.widget.get(), "user-message-received", G_CALLBACK(onUserMessage), &s);
    g_signal_connect(s.widget.get(), "decide-policy", G_CALLBACK(onDecidePolicy), &s);
    g_signal_connect(s.widget.get(), "create", G_CALLBACK(onCreate), &s);
    g_signal_connect(s.widget.get(), "script-dialog", G_CALLBACK(onScriptDialog), &s);
    g_signal_connect(s.widget.get(), "run-file-chooser", G_CALLBACK(onFileChooser), &s);

    s.warmingUp = true;
    s.warmUpTimer = g_timeout_add_full(G_PRIORITY_DEFAULT, kWarmUpLimitMs, onWarmUpLimit,
                                       new WeakState(state_), freeHeld<WeakState>);
    webkit_web_view_load_html(s.view(), "", nullptr);
}

WebViewGtk::~WebViewGtk() {
    State& s = *state_;
    s.cancelTimer();
    if (s.warmUpTimer) g_source_remove(std::exchange(s.warmUpTimer, 0));
    g_cancellable_cancel(s.cancellable.get());
    unguardView(s.view());
    g_signal_handlers_disconnect_by_data(s.widget.get(), &s);
    g_signal_handlers_disconnect_by_data(s.contentManager.get(), &s);
    if (!s.handlerName.empty()) {
        webkit_user_content_manager_unregister_script_message_handler(
            s.contentManager.get(), s.handlerName.c_str());
    }
}

GtkWidget* WebViewGtk::widget() const { return state_->widget.get(); }
WebKitWebView* WebViewGtk::view() const { return state_->view(); }

void WebViewGtk::loadHtml(const std::string& html) {
    State* s = state_.get();
    auto load = [s, html] {
        s->cancelTimer();
        webkit_web_view_load_html(s->view(), html.c_str(), nullptr);
    };
    // Only HTML pages replace the warm-up: they have no time limit, so should WebKit still
    // report the dropped document (its process had begun it unseen), nothing is lost, and
    // the page's own start clears what the report left.
    if (s->replaceWarmUp()) {
        s->loadAsked = true;
        load();
        return;
    }
    s->whenWarm(std::move(load));
}

void WebViewGtk::loadUrl(const std::string& url, std::chrono::milliseconds timeLimit) {
    State* s = state_.get();
    WeakState weak = state_;
    s->whenWarm([s, weak, url, timeLimit] {
        s->cancelTimer();
        auto ms = timeLimit.count() > 0 ? static_cast<guint>(timeLimit.count()) : 0u;
        s->loadTimer = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, onTimeLimit, new WeakState(weak),
                                          freeHeld<WeakState>);
        webkit_web_view_load_uri(s->view(), url.c_str());
    });
}

void WebViewGtk::reload() {
    // Nothing of ours is showing yet during the warm-up, so there is nothing to reload.
    if (!state_->warmingUp) webkit_web_view_reload(view());
}

std::string WebViewGtk::currentUrl() const {
    const char* uri = webkit_web_view_get_uri(view());
    if (!uri || !state_->loadAsked || state_->warmingUp) return "";
    return uri;
}

AccelerationPolicy WebViewGtk::acceleration() const {
    // The view's own settings, so the answer is what the engine was told, not a second guess.
    WebKitSettings* settings = webkit_web_view_get_settings(view());
    return webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
               ? AccelerationPolicy::Never
               : AccelerationPolicy::EngineDefault;
}

void WebViewGtk::evaluateScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(view(), script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebViewGtk::callAsyncFunction(const std::string& body,
                                   std::function<void(std::string text)> done) {
    auto* pending = new Pending<std::function<void(std::string)>>{state_, std::move(done)};
    webkit_web_view_call_async_javascript_function(
        view(), body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        state_->cancellable.get(), onAsyncFunction, pending);
}

void WebViewGtk::snapshotPng(const std::string& path, std::function<void(bool ok)> done) {
    auto* request = new SnapshotRequest{state_, path, std::move(done)};
    webkit_web_view_get_snapshot(view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, state_->cancellable.get(),
                                 onSnapshot, request);
}

void WebViewGtk::endPageProcess() { webkit_web_view_terminate_web_process(state_->view()); }

void WebViewGtk::performEditing(StandardAction action) {
    if (const char* command = editingCommand(action)) {
        webkit_web_view_execute_editing_command(view(), command);
    }
}

void WebViewGtk::setNavigationFinished(std::function<void()> handler) {
    state_->navigationFinished = std::move(handler);
}

void WebViewGtk::setWebProcessEnded(std::function<void(WebProcessEnd)> handler) {
    state_->webProcessEnded = std::move(handler);
}

void WebViewGtk::setMessageHandler(std::function<void(ScriptMessage, ReplyFunction)> handler) {
    state_->messageHandler = std::move(handler);
}

void WebViewGtk::setNavigationHandlers(NavigationHandlers handlers) { state_->navigation = std::move(handlers); }

void WebViewGtk::setDialogHandlers(DialogHandlers handlers) { state_->dialogs = std::move(handlers); }

void WebViewGtk::setDownloadHandler(DownloadHandler handler) {
    state_->downloads = std::move(handler);
    if (!state_->downloadWatch) {
        state_->downloadWatch = std::make_unique<DownloadWatch>(view(), &state_->downloads, &state_->downloadsEnded);
    }
}

void WebViewGtk::setDownloadEndedHandler(DownloadEndedHandler handler) {
    state_->downloadsEnded = std::move(handler);
}

}  // namespace tarnwick::platform::gtk
