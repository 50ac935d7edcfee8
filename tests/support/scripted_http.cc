/*
 * Settles each request inside get() but hands the callback to platform::loop(), so a test has to
 * run the loop before it sees a result. A reply is found first, then bent to the request's own
 * limits, the time limit before the body limit, and only then queued. The script and the records
 * share one mutex, because get() and the scripting calls may come from different threads.
 */
#include "tests/support/scripted_http.h"

#include "platform/loop.h"

namespace tarnwick::test {

using platform::HttpRequest;
using platform::HttpResponse;

// Instances nest like a stack: each keeps the client it replaced, so they must be destroyed in
// reverse order, or the last one would reinstall a client that is already gone.
ScriptedHttp::ScriptedHttp() { previous_ = platform::installHttp(this); }

ScriptedHttp::~ScriptedHttp() { platform::installHttp(previous_); }

void ScriptedHttp::get(HttpRequest request, std::function<void(HttpResponse)> done) {
    std::optional<Reply> reply;
    Handler handler;
    {
        // Recorded before the handler is asked, so a handler that calls count() already finds this
        // request included.
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
        handler = handler_;
    }
    // The handler runs unlocked, so it may script further answers or read the record.
    if (handler) reply = handler(request);
    if (!reply) {
        std::lock_guard lock(mutex_);
        // The reply is copied, so one scripted answer serves repeated requests for its URL.
        if (auto it = table_.find(request.url); it != table_.end()) reply = it->second;
    }
    if (!reply) reply.emplace(refused());
    {
        std::lock_guard lock(mutex_);
        // Taken from the scripted reply before the limits apply; only TransportFailure counts as
        // refused.
        refusedLast_[request.url] = reply->response.outcome == platform::HttpResponse::Outcome::TransportFailure;
    }

    auto delay = reply->latency;
    auto response = std::move(reply->response);
    // Equality counts as too late: with a 500 ms limit, a latency of 499 ms delivers and 500 ms
    // times out.
    if (delay >= request.timeout) {
        delay = request.timeout;
        response = timedOut();
    }
    // As a client that stops reading at the limit: nothing of the body comes back.
    if (request.maxBodyBytes > 0 && response.isResponse() && response.body.size() > request.maxBodyBytes) {
        response.outcome = platform::HttpResponse::Outcome::TooLarge;
        response.body.clear();
    }
    // Mutable so that the response can be moved out, which makes this good for one call.
    auto deliver = [done = std::move(done), response = std::move(response)]() mutable {
        done(std::move(response));
    };
    if (delay.count() > 0) {
        platform::loop().schedule(delay, std::move(deliver));
    } else {
        platform::loop().post(std::move(deliver));
    }
}

void ScriptedHttp::answer(const std::string& url, HttpResponse response,
                          std::chrono::milliseconds latency) {
    std::lock_guard lock(mutex_);
    // Reply has no default constructor, so operator[] would not compile here; a later answer for
    // the same URL replaces the earlier one.
    table_.insert_or_assign(url, Reply{std::move(response), latency});
}

void ScriptedHttp::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void ScriptedHttp::forget() {
    std::lock_guard lock(mutex_);
    table_.clear();
    handler_ = nullptr;
    seen_.clear();
}

std::vector<HttpRequest> ScriptedHttp::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

int ScriptedHttp::count(std::string_view url) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& r : seen_) {
        if (r.url == url) ++n;
    }
    return n;
}

int ScriptedHttp::total() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(seen_.size());
}

HttpResponse ScriptedHttp::status(int code, std::string body) {
    HttpResponse r;
    r.outcome = HttpResponse::Outcome::Response;
    r.status = code;
    r.body = std::move(body);
    return r;
}

HttpResponse ScriptedHttp::refused() {
    HttpResponse r;
    r.outcome = HttpResponse::Outcome::TransportFailure;
    return r;
}

HttpResponse ScriptedHttp::timedOut() {
    HttpResponse r;
    r.outcome = HttpResponse::Outcome::TimedOut;
    return r;
}

HttpResponse ScriptedHttp::notHttp() {
    HttpResponse r;
    r.outcome = HttpResponse::Outcome::NotHttp;
    return r;
}

}  // namespace tarnwick::test
