#include "platform/gtk/soup_http.h"

#include <libsoup/soup.h>

#include <memory>
#include <string_view>

#include "platform/gtk/glib_loop.h"

namespace tarnwick::platform::gtk {

namespace {

using Outcome = HttpResponse::Outcome;

template <typename T>
struct GObjectUnref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GUriUnref {
    void operator()(GUri* u) const { g_uri_unref(u); }
};

// This client only ever talks to the machine itself: a URL naming another host (a typo,
// or a redirect target a listener chose) is refused before anything is sent.
bool isLoopback(GUri* uri) {
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    if (!scheme || !host || std::string_view(scheme) != "http") return false;
    const std::string_view h(host);
    return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

Outcome classify(const GError* error, bool timedOut) {
    if (timedOut || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return Outcome::TimedOut;
    // Bytes came back, but they were not an HTTP answer.
    if (g_error_matches(error, SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_PARSING) ||
        g_error_matches(error, SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_ENCODING)) {
        return Outcome::NotHttp;
    }
    return Outcome::TransportFailure;
}

struct Pending {
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GCancellable> cancellable;
    GSource* timer = nullptr;
    bool timedOut = false;
    std::function<void(HttpResponse)> done;

    ~Pending() {
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
    }
};

gboolean onTimeLimit(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    pending->timedOut = true;
    g_cancellable_cancel(pending->cancellable.get());
    return G_SOURCE_REMOVE;
}

void onFinished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);

    HttpResponse response;
    if (bytes) {
        response.outcome = Outcome::Response;
        response.status = static_cast<int>(soup_message_get_status(pending->message.get()));
        gsize size = 0;
        const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (p && size) response.body.assign(p, size);
        g_bytes_unref(bytes);
    } else {
        response.outcome = classify(error, pending->timedOut);
        g_clear_error(&error);
    }
    auto done = std::move(pending->done);
    pending.reset();  // stops the time limit before anything else runs
    done(std::move(response));
}

}  // namespace

SoupHttp::SoupHttp(GlibLoop& loop) : loop_(loop) {}

SoupHttp::~SoupHttp() {
    if (session_) {
        soup_session_abort(session_);
        g_object_unref(session_);
    }
}

void SoupHttp::get(HttpRequest request, std::function<void(HttpResponse)> done) {
    // The session and its sockets belong to the main context; requests made elsewhere start
    // there, and answers come back there.
    if (!loop_.onMainThread()) {
        loop_.post([this, request = std::move(request), done = std::move(done)]() mutable {
            start(std::move(request), std::move(done));
        });
        return;
    }
    start(std::move(request), std::move(done));
}

void SoupHttp::start(HttpRequest request, std::function<void(HttpResponse)> done) {
    auto failLater = [this, &done](Outcome outcome) {
        loop_.post([done = std::move(done), outcome] {
            HttpResponse r;
            r.outcome = outcome;
            done(std::move(r));
        });
    };

    std::unique_ptr<GUri, GUriUnref> uri(g_uri_parse(request.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
    if (!uri || !isLoopback(uri.get())) return failLater(Outcome::TransportFailure);

    if (!session_) {
        // Several pollers and probes may be in flight at once; libsoup's default of two
        // connections per host would queue them behind a server that is slow to answer.
        session_ = soup_session_new_with_options("max-conns-per-host", 6, nullptr);
        // Loopback only: no system proxy may see these requests. A session has no cache
        // unless one is added, so every request reaches the server.
        soup_session_set_proxy_resolver(session_, nullptr);
    }

    auto pending = std::make_unique<Pending>();
    pending->message.reset(soup_message_new_from_uri(SOUP_METHOD_GET, uri.get()));
    if (!pending->message) return failLater(Outcome::TransportFailure);
    // A redirect is the listener's answer, not a reason to go elsewhere.
    soup_message_add_flags(pending->message.get(), SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(pending->message.get());
    for (const auto& [name, value] : request.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    pending->cancellable.reset(g_cancellable_new());
    pending->done = std::move(done);

    auto ms = request.timeout.count() > 0 ? request.timeout.count() : 0;
    if (ms > G_MAXUINT) ms = G_MAXUINT;
    pending->timer = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(pending->timer, onTimeLimit, pending.get(), nullptr);
    g_source_attach(pending->timer, nullptr);

    SoupMessage* message = pending->message.get();
    GCancellable* cancellable = pending->cancellable.get();
    soup_session_send_and_read_async(session_, message, G_PRIORITY_DEFAULT, cancellable,
                                     onFinished, pending.release());
}

}  // namespace tarnwick::platform::gtk
