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

// This client only ever talks to our own server on 127.0.0.1: a URL naming another host (a
// typo, or a redirect target a listener chose) is refused before anything is sent. Not
// "localhost" or "::1" either: on ::1 another user can listen on the same port.
bool isLoopback(GUri* uri) {
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    if (!scheme || !host || std::string_view(scheme) != "http") return false;
    return std::string_view(host) == "127.0.0.1";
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
    // With a body limit the body is read in pieces, so a huge one is dropped unread instead
    // of being held whole first.
    std::size_t maxBodyBytes = 0;
    GObjectPtr<GInputStream> stream;
    std::string body;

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

// Reading in pieces of this size keeps a large body from being one allocation, and a
// piece's wait on the main loop short.
constexpr gsize kReadChunk = 64 * 1024;

void finish(std::unique_ptr<Pending> pending, HttpResponse response) {
    auto done = std::move(pending->done);
    if (pending->stream) g_input_stream_close_async(pending->stream.get(), G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
    pending.reset();  // stops the time limit before anything else runs
    done(std::move(response));
}

void readMore(std::unique_ptr<Pending> pending);

void onChunk(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    HttpResponse response;
    if (!bytes) {
        response.outcome = classify(error, pending->timedOut);
        g_clear_error(&error);
        return finish(std::move(pending), std::move(response));
    }
    gsize size = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (size == 0) {
        g_bytes_unref(bytes);
        response.outcome = Outcome::Response;
        response.status = static_cast<int>(soup_message_get_status(pending->message.get()));
        response.body = std::move(pending->body);
        return finish(std::move(pending), std::move(response));
    }
    if (pending->body.size() + size > pending->maxBodyBytes) {
        g_bytes_unref(bytes);
        g_cancellable_cancel(pending->cancellable.get());
        response.outcome = Outcome::TooLarge;
        return finish(std::move(pending), std::move(response));
    }
    pending->body.append(p, size);
    g_bytes_unref(bytes);
    readMore(std::move(pending));
}

void readMore(std::unique_ptr<Pending> pending) {
    GInputStream* stream = pending->stream.get();
    GCancellable* cancellable = pending->cancellable.get();
    g_input_stream_read_bytes_async(stream, kReadChunk, G_PRIORITY_DEFAULT, cancellable, onChunk,
                                    pending.release());
}

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (!stream) {
        HttpResponse response;
        response.outcome = classify(error, pending->timedOut);
        g_clear_error(&error);
        return finish(std::move(pending), std::move(response));
    }
    pending->stream.reset(stream);
    // A body announced as too long is refused before a byte of it is read.
    SoupMessageHeaders* headers = soup_message_get_response_headers(pending->message.get());
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<std::size_t>(soup_message_headers_get_content_length(headers)) > pending->maxBodyBytes) {
        g_cancellable_cancel(pending->cancellable.get());
        HttpResponse response;
        response.outcome = Outcome::TooLarge;
        return finish(std::move(pending), std::move(response));
    }
    readMore(std::move(pending));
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
    pending->maxBodyBytes = request.maxBodyBytes;
    if (request.maxBodyBytes > 0) {
        soup_session_send_async(session_, message, G_PRIORITY_DEFAULT, cancellable, onSent,
                                pending.release());
        return;
    }
    soup_session_send_and_read_async(session_, message, G_PRIORITY_DEFAULT, cancellable,
                                     onFinished, pending.release());
}

}  // namespace tarnwick::platform::gtk
