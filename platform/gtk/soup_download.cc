// The updater's downloads with libsoup's blocking API. Each get() makes a session of its own
// on the calling thread, so the helper's main thread and a desktop worker thread never share
// one; the proxy comes from the system's settings through GIO's default resolver.
#include <libsoup/soup.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/download.h"

namespace tarnwick::platform {

namespace {

// Owned takes over a reference the caller already holds and drops it once; it never adds one.
template <typename T>
struct Unref {
    void operator()(T* p) const { if (p) g_object_unref(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref<T>>;

// A GUri is not a GObject and has its own reference count, so it needs its own deleter.
struct UriUnref {
    void operator()(GUri* u) const { if (u) g_uri_unref(u); }
};
using OwnedUri = std::unique_ptr<GUri, UriUnref>;

// Counts requests, the first included: with 10, nine redirects are followed and a tenth is an
// error.
constexpr int maxRedirects = 10;
// Seconds without a byte moving before a connection is given up.
constexpr guint ioTimeout = 60;

// Copies the text out before freeing the error that owns it. The caller's pointer dangles
// afterwards, so it must not be used again.
std::string takeMessage(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// get() blocks its thread while cancel() may come from another; the two share only the
// cancellable. Nothing resets it, so once cancelled, later downloads on the same object fail too.
class SoupDownloader final : public Downloader {
public:
    SoupDownloader() : cancellable_(g_cancellable_new()) {}

    // Returns nothing on success, otherwise the reason as text. A failure can come after chunk has
    // already taken part of the body, so only an empty result means the data is complete.
    std::optional<std::string> get(const std::string& url,
                                   const std::function<std::optional<std::string>(const std::string&)>& allow,
                                   const std::function<bool(std::string_view)>& chunk) override {
        Owned<SoupSession> session(soup_session_new_with_options(
            "timeout", ioTimeout, "user-agent", "Tarnwick-Updater", nullptr));
        soup_session_set_proxy_resolver(session.get(), g_proxy_resolver_get_default());

        std::string current = url;
        for (int hop = 0;; ++hop) {
            if (auto refused = allow(current)) return refused;
            OwnedUri uri(g_uri_parse(current.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
            if (!uri) return "not a web address: " + current;
            Owned<SoupMessage> message(soup_message_new_from_uri(SOUP_METHOD_GET, uri.get()));
            if (!message) return "not a web address: " + current;
            // Redirects are followed here, one by one, so each target is judged first.
            soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);

            GError* error = nullptr;
            Owned<GInputStream> body(soup_session_send(session.get(), message.get(), cancellable_.get(), &error));
            if (!body) return cancelled() ? std::string("cancelled") : takeMessage(error);

            const guint status = soup_message_get_status(message.get());
            if (SOUP_STATUS_IS_REDIRECTION(status)) {
                // This text belongs to the message's headers, so it is used up before the round
                // ends and frees the message.
                const char* location =
                    soup_message_headers_get_one(soup_message_get_response_headers(message.get()), "Location");
                g_input_stream_close(body.get(), nullptr, nullptr);
                if (!location) return "a redirect without a target from " + current;
                if (hop + 1 >= maxRedirects) return "too many redirects from " + url;
                // Location may be relative: "/new/pkg" keeps the scheme and host of the address
                // that sent it.
                OwnedUri next(g_uri_parse_relative(uri.get(), location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
                if (!next) return "a redirect to something that is not a web address";
                char* text = g_uri_to_string(next.get());
                // The resolved address goes back to the top of the loop, so allow() judges the
                // full target and not the raw header.
                current = text;
                g_free(text);
                continue;
            }
            // Only 200 passes, so an error page's body never reaches chunk.
            if (status != SOUP_STATUS_OK) {
                g_input_stream_close(body.get(), nullptr, nullptr);
                return "the server answered " + std::to_string(status) + " for " + current;
            }

            // One buffer serves every read, so the view handed to chunk is valid only during that
            // call.
            std::vector<char> buffer(256 * 1024);
            while (true) {
                // A read may return fewer bytes than asked for; only 0 means the end of the body,
                // and a negative count is an error.
                const gssize n = g_input_stream_read(body.get(), buffer.data(), buffer.size(), cancellable_.get(), &error);
                if (n < 0) return cancelled() ? std::string("cancelled") : takeMessage(error);
                if (n == 0) break;
                if (!chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
                    g_input_stream_close(body.get(), nullptr, nullptr);
                    return "stopped";
                }
            }
            g_input_stream_close(body.get(), nullptr, nullptr);
            return std::nullopt;
        }
    }

    void cancel() override { g_cancellable_cancel(cancellable_.get()); }

private:
    bool cancelled() const { return g_cancellable_is_cancelled(cancellable_.get()); }

    Owned<GCancellable> cancellable_;
};

}  // namespace

std::unique_ptr<Downloader> makeDownloader() { return std::make_unique<SoupDownloader>(); }

}  // namespace tarnwick::platform
