#pragma once
// Short HTTP requests to the local server. On Linux: one shared libsoup session driven by
// the main context, with no cache and no proxy. Only 127.0.0.1 is ever asked, on every
// platform: a URL whose host is anything else fails as a transport failure without a byte
// sent. That includes "localhost" and "::1" (localhost may resolve to ::1, where another user
// of the machine can listen on the same port) and the rest of 127.0.0.0/8. A redirect comes
// back as the answer it is instead of being followed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/task.h"

namespace tarnwick::platform {

struct HttpRequest {
    std::string url;
    std::chrono::milliseconds timeout{2000};
    // Extra request headers, for example an authorisation header; probes send none.
    std::vector<std::pair<std::string, std::string>> headers;
    // The most body bytes to read; a longer body is dropped unread past this point and the
    // answer is TooLarge. 0 for no limit.
    std::size_t maxBodyBytes = 0;
};

struct HttpResponse {
    enum class Outcome {
        Response,          // an HTTP answer; `status` and `body` are set
        TransportFailure,  // refused, reset, closed before an answer, any client error
        TimedOut,          // the time limit ran out first
        NotHttp,           // something answered, but not with HTTP
        TooLarge,          // the body passed the request's maxBodyBytes; `body` is empty
    };
    Outcome outcome = Outcome::TransportFailure;
    int status = 0;
    std::string body;

    bool isResponse() const { return outcome == Outcome::Response; }
};

class Http {
public:
    virtual ~Http() = default;
    // Sends a GET; `done` is called exactly once, on the main thread, later. May be called
    // from any thread.
    virtual void get(HttpRequest request, std::function<void(HttpResponse)> done) = 0;
};

Http& http();
Http* installHttp(Http* http);  // hands back the client installed before

// co_await fetch({...}) from a main-thread task.
inline auto fetch(HttpRequest request) {
    return fromCallback<HttpResponse>([request = std::move(request)](auto done) mutable {
        http().get(std::move(request), std::move(done));
    });
}

}  // namespace tarnwick::platform
